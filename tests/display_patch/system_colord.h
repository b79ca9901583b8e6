// Debian's own colord for a test, as its service runs it: /usr/libexec/colord as user colord on
// a system bus of the test's own (dbus-daemon with the configuration written here), with its
// state folder /var/lib/colord bound to a folder of the test's in a private mount namespace.
// Needs root (the tests run as root). `failure` says why it did not start; the test fails then.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/dbus_linux.h"

namespace ov::testing {

class SystemColord {
 public:
  static constexpr const char* PROGRAM = "/usr/libexec/colord";
  static constexpr const char* STATE = "/var/lib/colord";

  explicit SystemColord(const std::filesystem::path& folder) : folder_(folder) {
    namespace fs = std::filesystem;
    const passwd* user = ::getpwnam("colord");
    if (user == nullptr || !fs::is_directory(STATE) || ::access(PROGRAM, X_OK) != 0) {
      failure = "Debian's colord is not installed (apt-get install colord)";
      return;
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    fs::create_directories(folder_ / "state");
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (::chown((folder_ / "state").c_str(), uid, gid) != 0) {
      failure = "cannot give the state folder to user colord";
      return;
    }
    start_bus();
    if (address_.empty()) {
      failure = "dbus-daemon did not start a system bus";
      return;
    }
    start_colord(uid, gid);
    wait_for_name();
  }
  ~SystemColord() {
    for (const pid_t pid : {colord_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  SystemColord(const SystemColord&) = delete;
  SystemColord& operator=(const SystemColord&) = delete;

  const std::string& address() const { return address_; }
  // colord's own log (it runs with --verbose), for a failure's message.
  std::string log() const {
    std::ifstream in(folder_ / "colord.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string failure;

 private:
  void start_bus() {
    const std::filesystem::path config = folder_ / "system-bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=)" << (folder_ / "system_bus_socket").string()
                          << R"(</listen>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    const std::string config_arg = "--config-file=" + config.string();
    const std::string print = "--print-address=" + std::to_string(fds[1]);
    bus_ = ::fork();
    if (bus_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", print.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      address_ += c;
    ::close(fds[0]);
  }

  // Forked, then in the child only system calls: the private namespace, the bound state
  // folder, the user, the program.
  void start_colord(uid_t uid, gid_t gid) {
    const std::string state = (folder_ / "state").string();
    const std::string log = (folder_ / "colord.log").string();
    const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=" + address_;
    colord_ = ::fork();
    if (colord_ != 0)
      return;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const auto fail = [](const char* what) {
      ::write(2, what, std::char_traits<char>::length(what));
      ::_exit(126);
    };
    if (::unshare(CLONE_NEWNS) != 0)
      fail("unshare(CLONE_NEWNS) failed\n");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      fail("cannot make the mounts private\n");
    if (::mount(state.c_str(), STATE, nullptr, MS_BIND, nullptr) != 0)
      fail("cannot bind the state folder\n");
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      fail("cannot become user colord\n");
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // set after setuid, which clears it
    char* const env[] = {const_cast<char*>(bus.c_str()), const_cast<char*>("LANG=C.UTF-8"),
                         nullptr};
    char* const argv[] = {const_cast<char*>("colord"), const_cast<char*>("--verbose"), nullptr};
    ::execve(PROGRAM, argv, env);
    fail("cannot run /usr/libexec/colord\n");
  }

  // Until colord owns its name on the bus, or has ended, or 30 s passed.
  void wait_for_name() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ov::DbusConnection bus(address_);
    for (;;) {
      try {
        bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", {ov::DbusArg::string("org.freedesktop.ColorManager")}, 5000);
        return;
      } catch (const ov::DbusError&) {
      }
      int status = 0;
      if (::waitpid(colord_, &status, WNOHANG) == colord_) {
        colord_ = -1;
        failure = "colord ended before it took its name on the bus:\n" + log();
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        failure = "colord did not take its name on the bus within 30 s:\n" + log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path folder_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t colord_ = -1;
};

}  // namespace ov::testing
