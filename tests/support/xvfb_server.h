// An Xvfb server for tests, on a free display number.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/child_output.h"

extern char** environ;

namespace ov::testing {

// An Xvfb server on a free display number, stopped at the end of the test. A test that needs
// one cannot run without it: when Xvfb is not on the PATH or does not report its display in
// time, the constructor throws and the test fails, naming what is missing.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0)
      throw std::runtime_error(std::string("cannot start Xvfb: pipe: ") + std::strerror(errno));
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-noreset",     "-nolisten",
                          "tcp",  "-screen",    "0",        "1920x1080x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int failed =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (failed != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start Xvfb (" + std::string(std::strerror(failed)) +
                               "): install the xvfb package, or put Xvfb on the PATH");
    }
    std::string number;
    try {
      number = first_line(fds[0], "Xvfb", "its display number");
    } catch (...) {
      ::close(fds[0]);
      end();
      throw;
    }
    ::close(fds[0]);
    name_ = ":" + number;
  }
  ~Xvfb() { end(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& name() const { return name_; }
  // A stopped server still accepts connections (the system queues them) but answers nothing.
  void stop() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  pid_t pid_ = 0;
  std::string name_;
};

}  // namespace ov::testing
