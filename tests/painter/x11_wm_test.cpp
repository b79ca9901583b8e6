// ov-patch-window under a window manager (openbox on Xvfb): full screen on the chosen monitor,
// exact pixels by the time it answers, the keyboard focus, and no X error on the way.
// GoogleTest comes before Xlib, whose macros (None, Bool, ...) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/keysym.h>
// clang-format on

#include <algorithm>
#include <memory>

#include "x11_harness.h"

namespace {

using namespace ov::painter::testing;
using ov::painter::longs_of;
using Codes = std::array<unsigned, 3>;

// Two monitors side by side, L (x 0..959, showing the server's output) and R (x 960..1919),
// and ALL over both of them, with openbox managing the screen.
class X11PainterManaged : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb(24);
    server_->run("xrandr --setmonitor L 960/254x1080/286+0+0 screen >/dev/null");
    server_->run("xrandr --setmonitor R 960/254x1080/286+960+0 none >/dev/null");
    server_->run("xrandr --setmonitor ALL 1920/508x1080/286+0+0 none >/dev/null");
    wm_ = new WindowManager(*server_);
  }
  static void TearDownTestSuite() {
    delete wm_;
    delete server_;
    wm_ = nullptr;
    server_ = nullptr;
  }

  // The painter's viewable window, in a frame of the window manager or on its own. Windows
  // the window manager destroys meanwhile are errors to ignore.
  static Window painter_window() {
    XSync(server_->dpy(), False);
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window w = painter_window(DefaultRootWindow(server_->dpy()));
    XSync(server_->dpy(), False);
    XSetErrorHandler(previous);
    return w;
  }
  static Window painter_window(Window under) {
    Display* dpy = server_->dpy();
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    Window found = None;
    if (!XQueryTree(dpy, under, &root, &parent, &children, &n)) {
      return None;
    }
    for (unsigned i = 0; i < n && found == None; ++i) {
      char* name = nullptr;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, children[i], &a)) {
        continue;
      }
      if (a.map_state == IsViewable && XFetchName(dpy, children[i], &name) && name &&
          std::string(name) == "ov-patch-window") {
        found = children[i];
      } else if (a.map_state == IsViewable) {
        found = painter_window(children[i]);
      }
      if (name) {
        XFree(name);
      }
    }
    if (children) {
      XFree(children);
    }
    return found;
  }
  static bool fullscreen(Window w) {
    Display* dpy = server_->dpy();
    auto states = longs_of(dpy, w, "_NET_WM_STATE", XA_ATOM);
    long want = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False));
    return std::find(states.begin(), states.end(), want) != states.end();
  }

  static Xvfb* server_;
  static WindowManager* wm_;
};
Xvfb* X11PainterManaged::server_ = nullptr;
WindowManager* X11PainterManaged::wm_ = nullptr;

// Everything is checked the moment the painter answers: its "ready" and "painted" mean the
// window is in place and its pixels are on the screen. A window manager fills one monitor of
// overlapping ones at most; for ALL the painter places its window itself.
TEST_F(X11PainterManaged, CoversExactlyTheChosenMonitorAndPaintsExactPixels) {
  struct Case {
    const char* display;
    int x, width;
    bool managed;
  } cases[] = {{"R", 960, 960, true}, {"L", 0, 960, true}, {"ALL", 0, 1920, false}};
  Xvfb& x = *server_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    // The server takes the last case's window away once it has seen that painter's connection
    // close, which can come after the process has ended: the window manager would still be
    // busy with it when the next window comes.
    const auto until = Clock::now() + DEADLINE;
    while (painter_window() != None && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(painter_window(), None);
    auto p = std::make_unique<PainterProcess>(x.name(),
                                              std::vector<std::string>{"--display", c.display});
    p->expect("ready ");
    Window w = painter_window();
    ASSERT_NE(w, None);
    XWindowAttributes a{};
    XGetWindowAttributes(x.dpy(), w, &a);
    int rx = -1, ry = -1;
    Window child = None;
    XTranslateCoordinates(x.dpy(), w, DefaultRootWindow(x.dpy()), 0, 0, &rx, &ry, &child);
    EXPECT_EQ((std::array<int, 4>{rx, ry, a.width, a.height}),
              (std::array<int, 4>{c.x, 0, c.width, 1080}));
    EXPECT_EQ(a.override_redirect, !c.managed);
    EXPECT_EQ(fullscreen(w), c.managed);
    EXPECT_EQ(x.codes(c.x + c.width / 2, 540), (Codes{0, 0, 0}));  // starts black

    p->ask("surround 10 20 30", "surround");
    p->ask("mode flat", "mode ");
    p->ask("rgb 200 100 50", "painted ");
    EXPECT_EQ(x.codes(c.x + c.width / 2, 540), (Codes{200, 100, 50}));
    EXPECT_EQ(x.codes(c.x, 0), (Codes{10, 20, 30}));  // the monitor's corners
    EXPECT_EQ(x.codes(c.x + c.width - 1, 1079), (Codes{10, 20, 30}));
    if (c.width < 1920) {  // and nothing past its edges
      int outside = c.x == 0 ? c.width : c.x - 1;
      EXPECT_NE(x.codes(outside, 0), (Codes{10, 20, 30}));
      EXPECT_NE(x.codes(outside, 1079), (Codes{10, 20, 30}));
    }
    x.key(XK_space);  // the keyboard focus is the painter's
    EXPECT_EQ(p->line(), "key space");
    p->send("quit");
    EXPECT_EQ(p->line(), std::nullopt);
    EXPECT_EQ(p->exit_status(), 0);
    p.reset();
  }
}

TEST_F(X11PainterManaged, TakesTheKeyboardAndClicks) {
  Xvfb& x = *server_;
  PainterProcess p(x.name(), {"--display", "R"});
  p.expect("ready ");
  x.pointer(1000, 100);
  x.button(true);
  x.button(false);
  EXPECT_EQ(p.line(), "key space");
  x.key(XK_space);
  EXPECT_EQ(p.line(), "key space");
  x.key(XK_Escape);
  EXPECT_EQ(p.line(), "closed");
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.exit_status(), 0);
}

}  // namespace
