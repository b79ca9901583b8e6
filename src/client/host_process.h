// A host program started as a child process, its standard input and output as pipes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ov {

class HostProcess {
 public:
  // Starts `program` with `args` (not counting the program name); its standard error is the
  // caller's. Throws std::system_error when it cannot be started.
  HostProcess(const std::string& program, const std::vector<std::string>& args);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Writes all of `bytes` to the host's input; false once the host stopped reading.
  bool write(const std::string& bytes);
  // Reads at most `size` bytes of the host's output; 0 at its end.
  std::size_t read_some(char* buffer, std::size_t size);
  // Closes the host's input: the end of stream a browser gives when the port closes.
  void close_input();
  // Closes the reading end of the host's output: its later writes fail, as when the browser
  // has gone. Nothing can be read after this.
  void close_output();
  // Waits at most `timeout_sec` for the host to end; its exit status, or nothing.
  std::optional<int> wait(double timeout_sec);
  // Ends the host at once (it is reaped by wait).
  void kill();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace ov
