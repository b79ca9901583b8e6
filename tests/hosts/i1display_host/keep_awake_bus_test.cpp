// The freedesktop screen-saver inhibit on a private session bus, answered by a stand-in
// desktop service; without that service the X way is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <string>
#include <vector>

#include "hosts/i1display_host/keep_awake.h"
#include "screen_saver_probe.h"
#include "support/bus_service.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"
#include "support/xvfb_server.h"

namespace ov::testing {
namespace {

using ::testing::ElementsAre;

// Owns org.freedesktop.ScreenSaver and notes the calls it answers: "Inhibit <app> <reason>"
// (answering cookie 7) and "UnInhibit <cookie>".
class StandInDesktop : public BusService {
 public:
  explicit StandInDesktop(const std::string& address)
      : BusService(address, "org.freedesktop.ScreenSaver", answer) {}

 private:
  static DBusMessage* answer(DBusMessage* message, BusService& service) {
    const char* iface = "org.freedesktop.ScreenSaver";
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(message, iface, "Inhibit")) {
      const char* app = "";
      const char* reason = "";
      dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &reason,
                            DBUS_TYPE_INVALID);
      service.note(std::string("Inhibit ") + app + " " + reason);
      reply = dbus_message_new_method_return(message);
      dbus_uint32_t cookie = 7;
      dbus_message_append_args(reply, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
    } else if (dbus_message_is_method_call(message, iface, "UnInhibit")) {
      dbus_uint32_t cookie = 0;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
      service.note("UnInhibit " + std::to_string(cookie));
      reply = dbus_message_new_method_return(message);
    }
    return reply;
  }
};

TEST(KeepAwakeOnTheSessionBus, InhibitsWhenTheDesktopAnswersElseSuspendsX) {
  Xvfb server;
  SessionBus bus;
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
