// A session bus of the test's own (dbus-daemon), ended with the test. A test that needs one
// cannot run without it: when dbus-daemon cannot be started the constructor throws and the
// test fails, naming what is missing.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/child_output.h"

namespace ov::testing {

class SessionBus {
 public:
  SessionBus() {
    int fds[2];
    if (::pipe(fds) != 0) {
      throw std::runtime_error(std::string("cannot start dbus-daemon: pipe: ") +
                               std::strerror(errno));
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork",
               ("--print-address=" + fd).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    try {
      if (pid_ < 0)
        throw std::runtime_error(std::string("cannot start dbus-daemon: fork: ") +
                                 std::strerror(errno));
      address_ = first_line(fds[0], "dbus-daemon", "its bus address");
    } catch (...) {
      ::close(fds[0]);
      if (pid_ > 0 && end() == 127) {
        throw std::runtime_error(
            "cannot start dbus-daemon: it is not on the PATH (install the dbus-daemon package)");
      }
      throw;
    }
    ::close(fds[0]);
  }
  ~SessionBus() { end(); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  // Ends the daemon; its exit status, or -1 when it did not exit on its own.
  int end() {
    int status = 0;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
  }
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace ov::testing
