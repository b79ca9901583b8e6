// The freedesktop screen-saver inhibit on a private session bus, answered by a stand-in
// desktop service; without that service the X way is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/i1display_host/keep_awake.h"
#include "screen_saver_probe.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"

namespace ov::testing {
namespace {

using ::testing::ElementsAre;

// A session bus of the test's own.
class SessionBus {
 public:
  SessionBus() {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork",
               ("--print-address=" + fd).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      address_ += c;
    ::close(fds[0]);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Owns org.freedesktop.ScreenSaver and notes the calls it answers: "Inhibit <app> <reason>"
// (answering cookie 7) and "UnInhibit <cookie>".
class StandInDesktop {
 public:
  explicit StandInDesktop(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    bus_ = dbus_connection_open_private(address.c_str(), &error);
    if (bus_ == nullptr || !dbus_bus_register(bus_, &error) ||
        dbus_bus_request_name(bus_, "org.freedesktop.ScreenSaver", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                              &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      ADD_FAILURE() << "stand-in desktop: " << (error.message ? error.message : "no bus");
      dbus_error_free(&error);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInDesktop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  void serve() {
    while (!stop_ && dbus_connection_read_write(bus_, 50)) {
      while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
        answer(message);
        dbus_message_unref(message);
      }
    }
  }
  void answer(DBusMessage* message) {
    const char* iface = "org.freedesktop.ScreenSaver";
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(message, iface, "Inhibit")) {
      const char* app = "";
      const char* reason = "";
      dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &reason,
                            DBUS_TYPE_INVALID);
      note(std::string("Inhibit ") + app + " " + reason);
      reply = dbus_message_new_method_return(message);
      dbus_uint32_t cookie = 7;
      dbus_message_append_args(reply, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
    } else if (dbus_message_is_method_call(message, iface, "UnInhibit")) {
      dbus_uint32_t cookie = 0;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
      note("UnInhibit " + std::to_string(cookie));
      reply = dbus_message_new_method_return(message);
    }
    if (reply != nullptr) {
      dbus_connection_send(bus_, reply, nullptr);
      dbus_connection_flush(bus_);
      dbus_message_unref(reply);
    }
  }
  void note(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }

  DBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(KeepAwakeOnTheSessionBus, InhibitsWhenTheDesktopAnswersElseSuspendsX) {
  Xvfb server;
  SessionBus bus;
  if (server.name().empty() || bus.address().empty())
    GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
  ScopedEnv display("DISPLAY", server.name());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ScreenSaverProbe x(server.name());
  ASSERT_TRUE(x.connected());
  FakeClock clock;

  {
    StandInDesktop desktop(bus.address());
    auto keep = system_keep_awake(get_logger("ov-test-host"), clock);
    keep->hold();
    // The desktop keeps the display awake; the X server is left alone.
    EXPECT_TRUE(x.saver_starts_when_idle());
    keep->release();
    EXPECT_THAT(desktop.calls(),
                ElementsAre("Inhibit ov-test-host measuring the display", "UnInhibit 7"));
  }

  // Nobody answers for the screen saver on this bus: the X way.
  auto keep = system_keep_awake(get_logger("ov-test-host"), clock);
  keep->hold();
  EXPECT_FALSE(x.saver_starts_when_idle());
  keep->release();
  EXPECT_TRUE(x.saver_starts_when_idle());
}

}  // namespace
}  // namespace ov::testing
