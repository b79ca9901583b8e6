// Keeping a Linux desktop awake: the freedesktop screen-saver inhibit on the session bus when
// a desktop answers there, otherwise the X screen-saver suspend, which holds DPMS off as well.
// Both end by themselves when this process's connection closes, so a host that is killed
// leaves the display's power saving as it was.
// libdbus, Xlib and the X extensions are loaded on first use, so that a host that never opens
// an instrument never loads them.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <memory>
#include <string>

#include "base/errors.h"
#include "hosts/i1display_host/keep_awake.h"
#include "platform/dbus_linux.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

namespace {

constexpr const char* SCREEN_SAVER_SERVICE = "org.freedesktop.ScreenSaver";
constexpr const char* SCREEN_SAVER_PATH = "/org/freedesktop/ScreenSaver";
constexpr const char* INHIBIT_REASON = "measuring the display";
// The longest wait for the desktop's answer.
constexpr int BUS_TIMEOUT_MS = 1000;

struct XFunctions {
  SharedLibrary x11{"libX11.so.6"};
  SharedLibrary xss{"libXss.so.1"};
#define OV_X(lib, name) decltype(&::name) name = lib.function<decltype(::name)>(#name)
  OV_X(x11, XOpenDisplay);
  OV_X(x11, XCloseDisplay);
  OV_X(x11, XSync);
  OV_X(x11, XSetErrorHandler);
  OV_X(xss, XScreenSaverQueryExtension);
  OV_X(xss, XScreenSaverSuspend);
#undef OV_X
};

// Loaded once and kept: the libraries are not made to be unloaded. Throws SdkError when a
// library or a function is missing.
template <typename Functions>
const Functions& loaded() {
  static const Functions* functions = new Functions();
  return *functions;
}

int ignore_x_error(::Display* /*display*/, XErrorEvent* /*event*/) {
  return 0;
}

class LinuxKeepAwake final : public KeepAwake {
 public:
  explicit LinuxKeepAwake(Logger log) : log_(std::move(log)) {}
  ~LinuxKeepAwake() override { release(); }

  void hold() override {
    if (bus_ != nullptr || display_ != nullptr)
      return;
    if (inhibit_on_bus())
      return;
    suspend_x_screen_saver();
  }

  void release() override {
    uninhibit_on_bus();
    resume_x_screen_saver();
  }

 private:
  // ---- the session bus ----

  bool inhibit_on_bus() {
    const std::string address = session_bus_address();
    if (address.empty())
      return false;
    try {
      const auto& d = dbus_functions();
      DBusError error;
      d.dbus_error_init(&error);
      DBusConnection* bus = d.dbus_connection_open_private(address.c_str(), &error);
      if (bus != nullptr && !d.dbus_bus_register(bus, &error)) {
        d.dbus_connection_close(bus);
        d.dbus_connection_unref(bus);
        bus = nullptr;
      }
      if (bus == nullptr) {
        log_->debug("session bus not reached: {}", error.message ? error.message : "");
        d.dbus_error_free(&error);
        return false;
      }
      DBusMessage* call = d.dbus_message_new_method_call(SCREEN_SAVER_SERVICE, SCREEN_SAVER_PATH,
                                                         SCREEN_SAVER_SERVICE, "Inhibit");
      const std::string application = log_->name();
      const char* application_text = application.c_str();
      const char* reason = INHIBIT_REASON;
      dbus_uint32_t cookie = 0;
      bool inhibited = false;
      if (call != nullptr &&
          d.dbus_message_append_args(call, DBUS_TYPE_STRING, &application_text, DBUS_TYPE_STRING,
                                     &reason, DBUS_TYPE_INVALID)) {
        DBusMessage* reply =
            d.dbus_connection_send_with_reply_and_block(bus, call, BUS_TIMEOUT_MS, &error);
        if (reply != nullptr) {
          inhibited = d.dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &cookie,
                                              DBUS_TYPE_INVALID) != 0;
          d.dbus_message_unref(reply);
        }
      }
      if (call != nullptr)
        d.dbus_message_unref(call);
      if (!inhibited) {
        log_->debug("no screen-saver inhibit on the session bus: {}",
                    d.dbus_error_is_set(&error) ? error.message : "no answer");
        d.dbus_error_free(&error);
        d.dbus_connection_close(bus);
        d.dbus_connection_unref(bus);
        return false;
      }
      d.dbus_error_free(&error);
      // The desktop drops the inhibit when this connection closes, so it stays open.
      bus_ = bus;
      cookie_ = cookie;
      log_->info("keeping the display awake: screen-saver inhibit {} on the session bus", cookie);
      return true;
    } catch (const std::exception& e) {
      log_->debug("session bus unavailable: {}", e.what());
      return false;
    }
  }

  void uninhibit_on_bus() {
    if (bus_ == nullptr)
      return;
    const auto& d = dbus_functions();
    DBusMessage* call = d.dbus_message_new_method_call(SCREEN_SAVER_SERVICE, SCREEN_SAVER_PATH,
                                                       SCREEN_SAVER_SERVICE, "UnInhibit");
    if (call != nullptr) {
      dbus_uint32_t cookie = cookie_;
      DBusError error;
      d.dbus_error_init(&error);
      if (d.dbus_message_append_args(call, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
        if (DBusMessage* reply =
                d.dbus_connection_send_with_reply_and_block(bus_, call, BUS_TIMEOUT_MS, &error))
          d.dbus_message_unref(reply);
      }
      if (d.dbus_error_is_set(&error))
        log_->debug("screen-saver uninhibit failed: {}", error.message);
      d.dbus_error_free(&error);
      d.dbus_message_unref(call);
    }
    // Closing the connection ends the inhibit in any case.
    d.dbus_connection_close(bus_);
    d.dbus_connection_unref(bus_);
    bus_ = nullptr;
    cookie_ = 0;
  }

  // ---- X ----

  void suspend_x_screen_saver() {
    if (env_setting("DISPLAY").value_or("").empty()) {
      log_->info("nothing keeps the display awake: no screen-saver service and no X display");
      return;
    }
    try {
      const auto& x = loaded<XFunctions>();
      ::Display* display = x.XOpenDisplay(nullptr);
      if (display == nullptr) {
        log_->info("nothing keeps the display awake: the X display cannot be opened");
        return;
      }
      const auto previous = x.XSetErrorHandler(ignore_x_error);
      int event_base = 0;
      int error_base = 0;
      if (x.XScreenSaverQueryExtension(display, &event_base, &error_base) == 0) {
        x.XSetErrorHandler(previous);
        x.XCloseDisplay(display);
        log_->info("nothing keeps the display awake: the X server has no screen-saver extension");
        return;
      }
      // The server suspends the screen saver and DPMS as long as this connection stays open.
      // DPMS itself is the server's setting and is left alone: switched off here, it would stay
      // off for the whole session after a host that is killed.
      x.XScreenSaverSuspend(display, True);
      x.XSync(display, False);
      x.XSetErrorHandler(previous);
      display_ = display;
      log_->info("keeping the display awake: X screen saver and DPMS suspended");
    } catch (const std::exception& e) {
      log_->info("nothing keeps the display awake: {}", e.what());
    }
  }

  void resume_x_screen_saver() {
    if (display_ == nullptr)
      return;
    const auto& x = loaded<XFunctions>();
    const auto previous = x.XSetErrorHandler(ignore_x_error);
    int event_base = 0;
    int error_base = 0;
    if (x.XScreenSaverQueryExtension(display_, &event_base, &error_base) != 0)
      x.XScreenSaverSuspend(display_, False);
    x.XSync(display_, False);
    x.XSetErrorHandler(previous);
    x.XCloseDisplay(display_);
    display_ = nullptr;
  }

  Logger log_;
  DBusConnection* bus_ = nullptr;
  dbus_uint32_t cookie_ = 0;
  ::Display* display_ = nullptr;
};

}  // namespace

std::unique_ptr<KeepAwake> system_keep_awake(const Logger& log, Clock& /*clock*/) {
  return std::make_unique<LinuxKeepAwake>(log);
}

}  // namespace ov
