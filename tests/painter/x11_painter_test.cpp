// ov-patch-window on real X servers (Xvfb): exact pixels read by a second client, operator
// input through XTEST, monitors from RandR, error lines and exit statuses.
// GoogleTest comes before Xlib, whose macros (None, Bool, ...) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/keysym.h>
// clang-format on

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "display_patch/painter_protocol.h"
#include "painter/patch_view.h"
#include "painter/window_x11.h"
#include "x11_harness.h"

namespace {

using namespace ov::painter::testing;

ov::Json ready_info(PainterProcess& p) {
  std::string line = p.expect("ready ");
  return ov::Json::parse(line.substr(6));
}

std::array<double, 2> position_of(const std::string& line) {
  double fx = 0, fy = 0;
  EXPECT_EQ(std::sscanf(line.c_str(), "position %lf %lf", &fx, &fy), 2) << line;
  return {fx, fy};
}

using Codes = std::array<unsigned, 3>;

// A 24-bit screen split into two RandR monitors, L (x 0..959) and R (x 960..1919), 286 mm
// high, beside the server's own monitor "screen" over the whole of it.
class X11Painter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb(24);
    server_->run("xrandr --setmonitor L 960/254x1080/286+0+0 none");
    server_->run("xrandr --setmonitor R 960/254x1080/286+960+0 none");
    server_->load_identity_gamma();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static constexpr double PPMM = 1080.0 / 286.0;
  static Xvfb* server_;
};
Xvfb* X11Painter::server_ = nullptr;

TEST_F(X11Painter, PaintsExactPixelsOnAMonitorNotAtTheLeftEdge) {
  Xvfb& x = *server_;
  PainterProcess p(x.name(), {"--display", "R"});
  ov::Json info = ready_info(p);
  EXPECT_EQ(info["display_id"], "R");
  EXPECT_EQ(info["pixels"], ov::Json({960, 1080}));
  EXPECT_EQ(info["size_mm"], ov::Json({254.0, 286.0}));
  EXPECT_EQ(info["position"], ov::Json({0.5, 0.5}));
  EXPECT_EQ(x.codes(1440, 540), (Codes{0, 0, 0}));  // starts black

  p.ask("surround 10 20 30", "surround");
  EXPECT_EQ(p.ask("mode flat", "mode "), "mode flat window_bits 8 screen_bits 8 layer none");
  p.ask("rgb 200 100 50.5", "painted ");
  EXPECT_EQ(x.codes(1440, 540), (Codes{200, 100, 50}));      // the disc, 50.5 to even
  EXPECT_EQ(x.codes(961, 1), (Codes{10, 20, 30}));           // the monitor's top-left corner
  EXPECT_EQ(x.codes(1919, 1079), (Codes{10, 20, 30}));       // and its bottom-right one
  EXPECT_EQ(x.codes(1440 + 125, 540), (Codes{10, 20, 30}));  // just outside the disc

  // The 127.5 tile: 2 x 2 cells of 127 and 128 in Bayer order, anchored at the window.
  p.ask("mode dither", "mode dither");
  p.ask("rgb 127.5 127.5 127.5", "painted ");
  auto block = x.block(1440 - 16, 540 - 16, 32, 32);
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 32; ++i) {
      int wx = 480 - 16 + i, wy = 540 - 16 + j;
      unsigned want = ov::painter::BAYER[(wy % 16) / 2][(wx % 16) / 2] < 32 ? 128 : 127;
      ASSERT_EQ(block[j * 32 + i], (Codes{want, want, want})) << wx << "," << wy;
    }
  }

  // Moving the disc with its mark leaves nothing behind at the old place.
  p.ask("mark on", "mark on");
  p.ask("move 0 0", "moved");
  p.ask("rgb 255 0 0", "painted ");
  EXPECT_EQ(x.codes(961 + 20, 1 + 20), (Codes{255, 0, 0}));  // the disc, centred on the corner
  EXPECT_EQ(x.codes(1440, 540), (Codes{10, 20, 30}));        // the old centre and cross
  EXPECT_EQ(x.codes(1440 + 150, 540), (Codes{10, 20, 30}));
  EXPECT_EQ(x.codes(960, 200), (Codes{191, 26, 26}));  // the new cross's vertical arm

  p.send("quit");
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.exit_status(), 0);
}

TEST_F(X11Painter, ChoosesMonitorsAndOutputsByName) {
  Xvfb& x = *server_;
  {
    PainterProcess p(x.name(), {"--display", "L", "--pos", "0.25", "0.5"});
    ov::Json info = ready_info(p);
    EXPECT_EQ(info["display_id"], "L");
    EXPECT_EQ(info["gamma_table"], ov::Json::parse("[[],[],[]]"));  // no output, no ramp
    p.ask("mode flat", "mode");
    p.ask("rgb 9 8 7", "painted ");
    EXPECT_EQ(x.codes(240, 540), (Codes{9, 8, 7}));
    p.close_input();
    EXPECT_EQ(p.line(), std::nullopt);
    EXPECT_EQ(p.exit_status(), 0);
  }
  {
    PainterProcess p(x.name(), {"--display", "screen", "--mm", "65"});
    ov::Json info = ready_info(p);
    EXPECT_EQ(info["pixels"], ov::Json({1920, 1080}));
    EXPECT_EQ(info["patch_mm"][0].get<double>(), 65.0);
    auto red = info["gamma_table"][0];
    ASSERT_GE(red.size(), 2u);
    EXPECT_EQ(red.front(), 0.0);
    EXPECT_EQ(red.back(), 1.0);
  }
}

// A connector names the monitor of the RandR output the display inventory matched it to: only
// connected connectors, by the EDID base block, each output once.
TEST_F(X11Painter, DrmConnectorsNameTheMonitorOfTheirMatchedOutput) {
  Xvfb& x = *server_;
  // The server's output "screen" shows a 128-byte EDID.
  std::vector<unsigned char> base(128);
  for (std::size_t i = 0; i < base.size(); ++i) {
    base[i] = static_cast<unsigned char>(i * 7);
  }
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(x.dpy(), DefaultRootWindow(x.dpy()));
  ASSERT_TRUE(res && res->noutput > 0);
  XRRChangeOutputProperty(x.dpy(), res->outputs[0], XInternAtom(x.dpy(), "EDID", False), XA_INTEGER,
                          8, PropModeReplace, base.data(), static_cast<int>(base.size()));
  XRRFreeScreenResources(res);
  XSync(x.dpy(), False);

  std::vector<unsigned char> extended = base;  // the same panel with an extension block
  extended.resize(256, 0x42);
  struct Connector {
    const char* name;
    const char* status;
    std::vector<unsigned char> edid;
  };
  const Connector connectors[] = {
      {"card0-DP-1", "disconnected", base},     // stale EDID of an unplugged panel
      {"card0-DP-2", "connected\n", extended},  // equal base block: the match
      {"card0-DP-3", "connected\n", base},      // the output is taken by card0-DP-2
      {"card0-HDMI-A-1", "connected\n", std::vector<unsigned char>(128, 1)},
      {"card0-eDP-1", "connected\n", {}},
  };
  auto drm = std::filesystem::path(::testing::TempDir()) / "painter-drm";
  std::filesystem::remove_all(drm);
  for (const Connector& c : connectors) {
    std::filesystem::create_directories(drm / c.name);
    std::ofstream(drm / c.name / "status") << c.status;
    std::ofstream(drm / c.name / "edid", std::ios::binary)
        .write(reinterpret_cast<const char*>(c.edid.data()), static_cast<long>(c.edid.size()));
  }
  std::filesystem::create_directories(drm / "renderD128");  // not a connector
  std::ofstream(drm / "renderD128" / "status") << "connected\n";
  std::ofstream(drm / "renderD128" / "edid", std::ios::binary)
      .write(reinterpret_cast<const char*>(base.data()), static_cast<long>(base.size()));

  std::vector<std::string> names;
  for (const auto& s : ov::painter::x11_screens(x.dpy(), drm)) {
    for (const auto& n : s.info.names) {
      names.push_back(s.info.display_id.get<std::string>() + "=" + n);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"L=L", "R=R", "screen=screen", "screen=screen",
                                             "screen=card0-DP-2"}));
}

TEST_F(X11Painter, KeysConfirmNudgeAndEscape) {
  Xvfb& x = *server_;
  PainterProcess p(x.name(), {"--display", "R"});
  ready_info(p);
  for (KeySym k : {XK_space, XK_Return, XK_KP_Enter}) {
    x.key(k);
    EXPECT_EQ(p.line(), "key space") << XKeysymToString(k);
  }
  p.ask("mark on", "mark on");
  x.key(XK_Right);
  auto after5 = position_of(p.expect("position "));
  EXPECT_NEAR(after5[0], (480 + 5 * PPMM) / 960, 1e-5);
  EXPECT_NEAR(after5[1], 0.5, 1e-5);
  x.key(XK_Up, /*shift=*/true);
  auto after1 = position_of(p.expect("position "));
  EXPECT_NEAR(after1[0], after5[0], 1e-5);
  EXPECT_NEAR(after1[1], (540 - PPMM) / 1080, 1e-5);
  x.key(XK_Tab);
  x.key(XK_Escape);
  EXPECT_EQ(p.line(), "closed");  // the Tab wrote nothing before it
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.exit_status(), 0);
}

TEST_F(X11Painter, ClicksConfirmAndDragsPastFourUnitsMove) {
  Xvfb& x = *server_;
  PainterProcess p(x.name(), {"--display", "R"});
  ready_info(p);
  // Without the mark a click anywhere confirms.
  x.pointer(1000, 100);
  x.button(true);
  x.button(false);
  EXPECT_EQ(p.line(), "key space");

  p.ask("mark on", "mark on");
  x.pointer(1440, 540);
  x.button(true);
  x.pointer(1442, 541);  // 3 units: the disc follows, still a confirmation
  x.button(false);
  EXPECT_EQ(p.line(), "key space");

  x.button(true);
  x.pointer(1450, 560);
  x.pointer(1490, 600);
  x.button(false);
  auto pos = position_of(p.expect("position "));
  EXPECT_NEAR(pos[0], 530.0 / 960, 1e-5);
  EXPECT_NEAR(pos[1], 600.0 / 1080, 1e-5);
  EXPECT_EQ(p.ask("info", "info "), p.ask("info", "info "));
  p.ask("mode flat", "mode");
  p.ask("rgb 1 2 3", "painted ");
  EXPECT_EQ(x.codes(1490 + 40, 600 + 40), (Codes{1, 2, 3}));  // in the disc, off the mark

  // Two drags queued while the painter is busy each end where their own pointer went.
  p.pause();
  x.button(true);
  x.pointer(1390, 600);
  x.button(false);
  x.button(true);
  x.pointer(1390, 500);
  x.button(false);
  p.resume();
  pos = position_of(p.expect("position "));
  EXPECT_NEAR(pos[0], 430.0 / 960, 1e-5);
  EXPECT_NEAR(pos[1], 600.0 / 1080, 1e-5);
  pos = position_of(p.expect("position "));
  EXPECT_NEAR(pos[0], 430.0 / 960, 1e-5);
  EXPECT_NEAR(pos[1], 500.0 / 1080, 1e-5);
}

TEST_F(X11Painter, ErrorLinesAndEndOfInput) {
  Xvfb& x = *server_;
  {
    PainterProcess p(x.name(), {"--display", "DP-9"});
    EXPECT_EQ(p.line(), "error no screen DP-9");
    EXPECT_EQ(p.exit_status(), 1);
  }
  {
    PainterProcess p(":2999", {});  // no server there
    EXPECT_EQ(p.line(), "error no screen main");
    EXPECT_EQ(p.exit_status(), 1);
  }
  PainterProcess p(x.name(), {});
  ready_info(p);
  p.send("");
  p.send("rgb 1 2");
  EXPECT_EQ(p.line(), "error rgb needs three numbers");  // the empty line got no answer
  EXPECT_EQ(p.ask("move 1 2 3", "error"), "error move needs two fractions");
  EXPECT_EQ(p.ask("mode Deep", "error"), "error mode is flat, dither or deep");
  EXPECT_EQ(p.ask("paint 1 2 3", "error"), "error unknown command");
  // CR LF is one line end, removed once: a second CR stays with the last number.
  p.ask("rgb 1 2 3\r", "painted ");
  EXPECT_EQ(p.ask("rgb 1 2 3\r\r", "error"), "error rgb needs three numbers");
  p.ask("text  Place the instrument", "text");
  p.close_input();
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.exit_status(), 0);
}

TEST_F(X11Painter, SizesThatAreNotFiniteFallBackAndKeepAnswering) {
  PainterProcess p(server_->name(), {"--display", "L", "--mm", "inf", "inf"});
  ready_info(p);
  p.ask("rgb 255 0 0", "painted ");
  p.send("quit");
  EXPECT_EQ(p.exit_status(), 0);
}

// The painter's window, found by its name among the root's children.
Window painter_window(Display* dpy) {
  Window root = None, parent = None, *children = nullptr;
  unsigned n = 0;
  Window found = None;
  XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n && found == None; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      found = std::string(name) == "ov-patch-window" ? children[i] : None;
      XFree(name);
    }
  }
  if (children) {
    XFree(children);
  }
  return found;
}

TEST_F(X11Painter, CaptionsOfAnyLengthAndCharactersStayOneLine) {
  PainterProcess p(server_->name(), {"--display", "R"});
  ready_info(p);
  // Far wider than the screen: drawn cut to its width, within X's request limits.
  p.ask("text " + std::string(600000, 'x'), "text");
  p.ask("mark on", "mark on");
  // Whatever the page puts in a caption, the painter reads one command.
  p.ask(ov::painter_protocol::text_command("Place it\nquit"), "text");
  p.ask(ov::painter_protocol::text_command("a\r\xe2\x80\xa8"
                                           "b\xc2\x85\0c"),
        "text");
  p.ask("rgb 1 2 3", "painted ");
  p.send("quit");
  EXPECT_EQ(p.exit_status(), 0);
}

TEST_F(X11Painter, ARefusedRequestIsAnErrorLineAndThePainterGoesOn) {
  PainterProcess p(server_->name(), {"--display", "L"});
  ready_info(p);
  // Another client destroys the window under the painter.
  Window w = painter_window(server_->dpy());
  ASSERT_NE(w, static_cast<Window>(None));
  XDestroyWindow(server_->dpy(), w);
  XSync(server_->dpy(), False);
  EXPECT_EQ(
      p.ask("rgb 1 2 3", "error"),
      "error X server refused request 62.0: BadDrawable (invalid Pixmap or Window parameter)");
  p.ask("info", "info {");
  p.send("quit");
  EXPECT_EQ(p.exit_status(), 0);
}

// Sizes and shifts beyond what the monitor shows are bounded: numbers everywhere in the info
// record, and no coordinate wraps around X's 16 bits.
TEST_F(X11Painter, ExtremeSizesAndShiftsAreBounded) {
  Xvfb& x = *server_;
  const std::string wrap = std::to_string(65536 / PPMM);  // the centre 65536 pixels right
  struct Case {
    std::vector<std::string> args;
    double fx;
  } cases[] = {
      {{"--shift", wrap, "0"}, (960 + 32.5 * PPMM) / 960},
      {{"--shift", "1e300", "0"}, (960 + 32.5 * PPMM) / 960},
      {{"--mm", "1e308", "1e308"}, 0.5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    c.args.insert(c.args.begin(), {"--display", "R"});
    PainterProcess p(x.name(), c.args);
    ov::Json info = ready_info(p);
    for (const char* key : {"patch_mm", "shift_mm", "position"}) {
      ASSERT_EQ(info[key].size(), 2u) << key;
      EXPECT_TRUE(info[key][0].is_number() && info[key][1].is_number()) << info.dump();
    }
    EXPECT_NEAR(info["position"][0].get<double>(), c.fx, 1e-5);
    p.ask("surround 10 20 30", "surround");
    p.ask("mode flat", "mode");
    p.ask("rgb 200 0 0", "painted ");
    Codes want = c.fx == 0.5 ? Codes{200, 0, 0} : Codes{10, 20, 30};
    EXPECT_EQ(x.codes(1440, 540), want);
    p.send("quit");
    EXPECT_EQ(p.exit_status(), 0);
  }
}

TEST(X11Painter16, PaintsFiveSixFiveCodes) {
  Xvfb x(16);
  PainterProcess p(x.name(), {});
  ready_info(p);
  EXPECT_EQ(p.ask("mode flat", "mode "), "mode flat window_bits 5 screen_bits 5 layer none");
  p.ask("rgb 255 128 4", "painted ");
  EXPECT_EQ(x.codes(960, 540), (Codes{31, 32, 0}));
}

TEST(X11Visual, ChannelBits) {
  struct Case {
    int c_class;
    unsigned long r, g, b;
    int bits_per_rgb;
    int bits;
  } cases[] = {
      {TrueColor, 0xff0000, 0xff00, 0xff, 8, 8},        // 24 and 32 bits (ARGB)
      {TrueColor, 0xf800, 0x7e0, 0x1f, 6, 5},           // 16 bits
      {TrueColor, 0x3ff00000, 0xffc00, 0x3ff, 10, 10},  // 30 bits
      {DirectColor, 0x7c00, 0x3e0, 0x1f, 5, 5},         // 15 bits
      {PseudoColor, 0, 0, 0, 8, 8},
  };
  for (const auto& c : cases) {
    Visual v{};
    v.c_class = c.c_class;
    v.red_mask = c.r;
    v.green_mask = c.g;
    v.blue_mask = c.b;
    v.bits_per_rgb = c.bits_per_rgb;
    EXPECT_EQ(ov::painter::channel_bits(v), c.bits) << std::hex << c.r;
  }
}

TEST(X11Painter30, DeepModePaintsTenBitCodes) {
  Xvfb x(30);
  PainterProcess p(x.name(), {});
  ready_info(p);
  EXPECT_EQ(p.ask("mode deep", "mode "), "mode deep window_bits 10 screen_bits 10 layer none");
  struct Case {
    std::string rgb;
    Codes codes;
  } cases[] = {
      {"127.5 127.5 127.5", {512, 512, 512}},  // 511.5 to even
      {"255 0 300", {1023, 0, 1023}},
      {std::to_string(255.0 * 401 / 1023) + " 0.25 254.8", {401, 1, 1022}},
  };
  for (const auto& c : cases) {
    p.ask("rgb " + c.rgb, "painted ");
    EXPECT_EQ(x.codes(960, 540), c.codes) << c.rgb;
  }
  // The dither tile's 8-bit codes land on their nearest 10-bit codes.
  p.ask("mode dither", "mode dither window_bits 10");
  p.ask("rgb 127.5 127.5 127.5", "painted ");
  auto block = x.block(960, 540, 16, 1);
  for (int i = 0; i < 16; ++i) {
    unsigned want = ov::painter::BAYER[(540 % 16) / 2][((960 + i) % 16) / 2] < 32 ? 514 : 509;
    EXPECT_EQ(block[i], (Codes{want, want, want})) << i;
  }
}

}  // namespace
