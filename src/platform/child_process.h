// A long-lived child process whose standard input and output are pipes to this process: the
// client's host program, a painter, a helper program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ov {

// How a child is started, besides its program and arguments.
struct ChildOptions {
  // The child's standard error goes nowhere instead of to this process's.
  bool discard_errors = false;
  // Windows: no console window opens for a console program (CREATE_NO_WINDOW).
  bool no_window = false;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (not counting the program name). Throws std::system_error
  // when it cannot be started, including a program that exists but cannot be run.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `bytes` to the child's input; false once the child stopped reading.
  bool write(const std::string& bytes);
  // Reads at most `size` bytes of the child's output; 0 at its end.
  std::size_t read_some(char* buffer, std::size_t size);
  // Closes the child's input: the end of its stream (for a host, what a browser gives when
  // the port closes).
  void close_input();
  // Closes the reading end of the child's output: its later writes fail, as when the browser
  // has gone. Nothing can be read after this.
  void close_output();
  // Waits at most `timeout_sec` for the child to end; its exit status, or nothing.
  std::optional<int> wait(double timeout_sec);
  // Ends the child at once (it is reaped by wait).
  void kill();
  // The child's process id.
  int pid() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace ov
