// A long-lived child process whose standard input and output are pipes to this process: the
// client's host program, a painter, a helper program.
//
// Every child is bound to this process's life: it does not outlive it, however this process
// ends (killed included). On Linux the child gets the parent-death signal SIGKILL (and ends
// at once when this process is already gone when it starts); on Windows every child is put
// in one job object of this process that kills its processes when the process's handle to it
// closes; on macOS, which has neither, this system's own child programs watch their parent
// (parent_watch.h).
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

// Ends every child of this process that still runs (the shutdown of a process that was
// asked to stop while a call to a child was in progress). Safe from any thread.
void end_children();

class ChildProcess {
 public:
  // Starts `program` with `args` (not counting the program name). Throws std::system_error
  // when it cannot be started, including a program that exists but cannot be run.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  enum class Written {
    all,        // every byte was written
    failed,     // the child's input is closed: it ended or closed it
    timed_out,  // the child took no more within the limit: it has been ended
  };
  // Writes all of `bytes` to the child's input, waiting at most `timeout_sec` for the child
  // to take them. A child that stopped reading is ended when the limit passes: its input
  // would otherwise hold half a message.
  Written write_within(const std::string& bytes, double timeout_sec);
  // Writes all of `bytes`, waiting as long as it takes; false once the child stopped reading.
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
