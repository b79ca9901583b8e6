// The X server's screen saver and DPMS as another client sees them: whether the saver starts
// when nobody touches the server, and whether DPMS is on (Xvfb has no DPMS).
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace ov::testing {

class ScreenSaverProbe {
 public:
  // Connects to `display` and makes its screen saver start after 1 s without input.
  explicit ScreenSaverProbe(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ == nullptr)
      return;
    XSetScreenSaver(x_, 1, 0, PreferBlanking, AllowExposures);
    int event_base = 0;
    int error_base = 0;
    has_dpms_ = DPMSQueryExtension(x_, &event_base, &error_base) != 0 && DPMSCapable(x_) != 0;
    if (has_dpms_)
      DPMSEnable(x_);
    XSync(x_, False);
  }
  ~ScreenSaverProbe() {
    if (x_ != nullptr)
      XCloseDisplay(x_);
  }
  ScreenSaverProbe(const ScreenSaverProbe&) = delete;
  ScreenSaverProbe& operator=(const ScreenSaverProbe&) = delete;

  bool connected() const { return x_ != nullptr; }

  // Resets the saver, leaves the server alone for 2.5 s and answers whether the saver started.
  bool saver_starts_when_idle() {
    XResetScreenSaver(x_);
    XSync(x_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(x_, DefaultRootWindow(x_), info);
    const bool on = info->state == ScreenSaverOn;
    XFree(info);
    return on;
  }
  // Whether DPMS is on; nothing when the server has no DPMS.
  std::optional<bool> dpms_on() {
    if (!has_dpms_)
      return std::nullopt;
    CARD16 level = 0;
    BOOL on = False;
    DPMSInfo(x_, &level, &on);
    return on != 0;
  }

 private:
  ::Display* x_;
  bool has_dpms_ = false;
};

}  // namespace ov::testing
