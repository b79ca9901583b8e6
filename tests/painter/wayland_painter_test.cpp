// ov-patch-window on Wayland compositors through Xwayland: full screen on the monitor asked
// for, exact pixels in its own window, no gamma ramp, and the operator's keys from XTEST where
// the compositor passes them on.
#include <gtest/gtest.h>
// clang-format off
#include "painter/x11_harness.h"
#include "support/compositors.h"
// clang-format on

#include <memory>

#include "base/json.h"

namespace {

using ov::painter::testing::PainterProcess;
using ov::testing::Compositor;
using ov::testing::CompositorKind;
using ov::testing::CompositorSetup;

struct PainterCase {
  const char* what;
  CompositorKind kind;
  const char* monitor;  // the last output
  XRectangle bounds;
  bool xtest_keys;  // weston headless has no seat: XTEST keys reach no window
};

const PainterCase PAINTER_CASES[] = {
    {"weston", CompositorKind::weston, "XWAYLAND0", {0, 0, 1024, 768}, false},
    {"mutter", CompositorKind::mutter, "XWAYLAND1", {1024, 0, 800, 600}, true},
    {"kwin", CompositorKind::kwin, "XWAYLAND1", {1024, 0, 1024, 768}, true},
};

// The viewable window named ov-patch-window, at any depth under `under`.
Window viewable_painter_window(Display* dpy, Window under) {
  Window root = None, parent = None, *children = nullptr;
  unsigned n = 0;
  Window found = None;
  if (!XQueryTree(dpy, under, &root, &parent, &children, &n))
    return None;
  for (unsigned i = 0; i < n && found == None; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable)
      continue;
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name && std::string(name) == "ov-patch-window")
      found = children[i];
    else
      found = viewable_painter_window(dpy, children[i]);
    if (name)
      XFree(name);
  }
  if (children)
    XFree(children);
  return found;
}

class PainterOnCompositor : public ::testing::TestWithParam<PainterCase> {
 protected:
  void SetUp() override {
    compositor_ = std::make_unique<Compositor>(CompositorSetup{GetParam().kind, 1});
    dpy_ = XOpenDisplay(compositor_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_)
      XCloseDisplay(dpy_);
    compositor_.reset();
  }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }

  std::unique_ptr<Compositor> compositor_;
  Display* dpy_ = nullptr;
};

TEST_P(PainterOnCompositor, FillsTheMonitorPaintsExactPixelsAndTakesTheKeys) {
  const PainterCase& c = GetParam();
  PainterProcess p(compositor_->display(), {"--display", c.monitor});
  const std::string ready = p.expect("ready ");
  const ov::Json info = ov::Json::parse(ready.substr(6));
  EXPECT_EQ(info["display_id"], c.monitor);
  // Xwayland reports a ramp it never filled and never applies: no ramp.
  EXPECT_EQ(info["gamma_table"], ov::Json::parse("[[],[],[]]"));

  // The window manager (not the painter on its own) shows the window over the monitor.
  const Window w = viewable_painter_window(dpy_, DefaultRootWindow(dpy_));
  ASSERT_NE(w, None);
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(dpy_, w, &a));
  EXPECT_FALSE(a.override_redirect);
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, c.bounds.x);
  EXPECT_EQ(y, c.bounds.y);
  EXPECT_EQ(a.width, c.bounds.width);
  EXPECT_EQ(a.height, c.bounds.height);

  p.ask("mode flat", "mode");
  p.ask("rgb 9 8 7", "painted ");
  // The root window's pixels are refused on Xwayland; the window's own are exact.
  XImage* image = XGetImage(dpy_, w, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  const unsigned long pixel = XGetPixel(image, 0, 0);
  EXPECT_EQ((pixel & image->red_mask) >> 16, 9u);
  EXPECT_EQ((pixel & image->green_mask) >> 8, 8u);
  EXPECT_EQ(pixel & image->blue_mask, 7u);
  XDestroyImage(image);

  if (c.xtest_keys) {
    key(XK_space);
    EXPECT_EQ(p.line(), "key space");
    key(XK_Escape);
    EXPECT_EQ(p.line(), "closed");
  } else {
    p.send("quit");
  }
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Compositors, PainterOnCompositor, ::testing::ValuesIn(PAINTER_CASES),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
