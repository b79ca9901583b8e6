// The X server's screen saver as another client sees it: whether the saver starts when nobody
// touches the server.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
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
    XSync(x_, False);
  }
  ~ScreenSaverProbe() {
    if (x_ != nullptr)
      XCloseDisplay(x_);
  }
  ScreenSaverProbe(const ScreenSaverProbe&) = delete;
  ScreenSaverProbe& operator=(const ScreenSaverProbe&) = delete;

  bool connected() const { return x_ != nullptr; }

  // Resets the saver and answers whether it starts when the server is left alone: true as soon
  // as the server says it is on; false once the server has been idle well past the saver's
  // 1 s (by its own clock) with the saver still off. At most 30 s of real time either way.
  bool saver_starts_when_idle() {
    XResetScreenSaver(x_);
    XSync(x_, False);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool on = false;
    for (;;) {
      XScreenSaverQueryInfo(x_, DefaultRootWindow(x_), info);
      on = info->state == ScreenSaverOn;
      if (on || info->idle >= IDLE_PAST_TIMEOUT_MS || std::chrono::steady_clock::now() > deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XFree(info);
    return on;
  }

 private:
  // The server's idle time after which a saver that is not suspended has surely started.
  static constexpr unsigned long IDLE_PAST_TIMEOUT_MS = 1800;

  ::Display* x_;
};

}  // namespace ov::testing
