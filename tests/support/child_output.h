// The first line a test's helper server writes on a pipe (Xvfb its display number,
// dbus-daemon its address), with a deadline.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace ov::testing {

// The line up to its newline; throws, naming the program, when it ends (or closes the pipe)
// first or takes longer than the deadline, generous for a loaded machine.
inline std::string first_line(int fd, const std::string& program, const std::string& what,
                              std::chrono::seconds deadline = std::chrono::seconds(30)) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + deadline;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      throw std::runtime_error(program + " did not report " + what + " within " +
                               std::to_string(deadline.count()) + " s");
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) {
      throw std::runtime_error(program + " ended without reporting " + what +
                               " (is it installed and able to start?)");
    }
    if (c == '\n')
      break;
    line += c;
  }
  if (line.empty())
    throw std::runtime_error(program + " reported an empty " + what);
  return line;
}

}  // namespace ov::testing
