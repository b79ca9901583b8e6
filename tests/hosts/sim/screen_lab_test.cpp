// The screen lab: a simulated instrument reading what a real X server (Xvfb) shows, painted
// by the real painter program, through the display model.
// GoogleTest comes before Xlib, whose macros (None, Bool, ...) would break its headers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "base/json.h"
#include "displays/displays_linux.h"
#include "hosts/sim/screen_lab.h"
#include "hosts/sim/simulated_instrument.h"
#include "painter/x11_harness.h"
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"

namespace ov::sim {
namespace {

using ov::painter::testing::PainterProcess;
using ov::painter::testing::Xvfb;
using ov::testing::ScopedEnv;

constexpr double WHITE = 120.0, BLACK = 0.12;  // the display's default luminances
constexpr double PPMM = 1080.0 / 286.0;        // the monitor's pixels per millimetre

// A lab scene: the screen as the display, with `members` over the lab's defaults and, unless
// the case sets them, no noise, drift, flare or slow response to blur the figures.
Scene lab_scene(const Json& members) {
  Json display = {{"source", "screen"}, {"noise", 0},       {"noise_floor", 0},       {"flare", 0},
                  {"uniformity", 0},    {"response_ms", 0}, {"warmup", {{"drop", 0}}}};
  if (members.is_object())
    display.update(members);
  return parse_scene(Json{{"display", display}});
}

// One Xvfb whose single monitor has a size in millimetres, with a painter painting flat
// 65 mm discs on it; the lab looks at it through DISPLAY.
class ScreenLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb(24);
    server_->make_lab_screen();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    display_ = std::make_unique<ScopedEnv>("DISPLAY", server_->name());
    painter_ = std::make_unique<PainterProcess>(server_->name(), std::vector<std::string>{});
    painter_->expect("ready ");
    painter_->ask("mode flat", "mode ");
  }
  void TearDown() override { server_->load_identity_gamma(); }

  void paint(double v, double surround = 0) {
    painter_->ask(fmt::format("surround {0} {0} {0}", surround), "surround");
    painter_->ask(fmt::format("rgb {0} {0} {0}", v), "painted ");
  }
  double luminance(const Scene& scene) {
    return simulation_.color().spectral_to_xyz(emission_radiance(simulation_, scene), true)[1];
  }
  // Sets every CRTC's ramp to f(0..1) for all three channels.
  void set_ramp(const std::function<double(double)>& f) {
    Display* dpy = server_->dpy();
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
    for (int i = 0; res && i < res->ncrtc; ++i) {
      const int size = XRRGetCrtcGammaSize(dpy, res->crtcs[i]);
      XRRCrtcGamma* g = XRRAllocGamma(size);
      for (int k = 0; k < size; ++k) {
        g->red[k] = g->green[k] = g->blue[k] =
            static_cast<unsigned short>(std::lround(f(k / (size - 1.0)) * 65535));
      }
      XRRSetCrtcGamma(dpy, res->crtcs[i], g);
      XRRFreeGamma(g);
    }
    XRRFreeScreenResources(res);
    XSync(dpy, False);
  }
  // The painter's published disc.
  Json patch_state() {
    Display* dpy = server_->dpy();
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(dpy, root, &root, &parent, &children, &count);
    Json state;
    const Atom property = XInternAtom(dpy, PATCH_STATE_PROPERTY, False);
    for (unsigned i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, children[i], property, 0, 1024, False, AnyPropertyType, &type,
                         &format, &items, &after, &data);
      if (data && format == 8)
        state = Json::parse(std::string(reinterpret_cast<char*>(data), items));
      if (data)
        XFree(data);
    }
    XFree(children);
    return state;
  }

  static Xvfb* server_;
  std::unique_ptr<ScopedEnv> display_;
  std::unique_ptr<PainterProcess> painter_;
  Simulation simulation_{std::make_shared<SceneSource>()};
};
Xvfb* ScreenLabTest::server_ = nullptr;

TEST_F(ScreenLabTest, GreyRampFollowsTheEotfWithinItsNoise) {
  struct Case {
    const char* name;
    Json members;
    std::function<double(double)> eotf;
  };
  const std::vector<Case> cases = {
      {"default power law 2.2, default noise",
       {{"noise", 0.002}, {"noise_floor", 0.005}},
       [](double v) { return std::pow(v, 2.2); }},
      {"power law 2.6", {{"gamma", 2.6}}, [](double v) { return std::pow(v, 2.6); }},
      {"sRGB", {{"eotf", "srgb"}}, [](double v) {
         return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scene = lab_scene(c.members);
    for (int code : {0, 16, 32, 64, 96, 128, 150, 180, 200, 220, 240, 255}) {
      paint(code);
      const double expected = BLACK + (WHITE - BLACK) * c.eotf(code / 255.0);
      EXPECT_NEAR(luminance(scene), expected, 0.01 * expected + 0.03) << "code " << code;
    }
  }
  // The white is the display's: its chromaticity through the Rec.709 primaries.
  paint(255);
  const auto xyz =
      simulation_.color().spectral_to_xyz(emission_radiance(simulation_, lab_scene({})), true);
  EXPECT_NEAR(xyz[0] / (xyz[0] + xyz[1] + xyz[2]), 0.3127, 0.001);
  EXPECT_NEAR(xyz[1] / (xyz[0] + xyz[1] + xyz[2]), 0.3290, 0.001);
}

TEST_F(ScreenLabTest, TheGammaRampChangesReadingsAsOnAPanel) {
  const auto scene = lab_scene({});
  paint(255);
  const double white = luminance(scene);
  struct Case {
    const char* name;
    std::function<void()> load;
    double drive;  // the drive of code 255 through the ramp
  };
  const std::vector<Case> cases = {
      {"identity", [&] { set_ramp([](double v) { return v; }); }, 1.0},
      {"all zeros: not loaded", [&] { set_ramp([](double) { return 0.0; }); }, 1.0},
      // A fresh server's ramp may be whatever its memory held: not rising, so not loaded.
      {"uninitialised: not loaded",
       [&] { set_ramp([](double v) { return std::fmod(v * 7919.0, 1.0); }); }, 1.0},
      // Half the ramp: 255 lands on code 128 of the 8-bit panel.
      {"half", [&] { set_ramp([](double v) { return v / 2; }); }, std::pow(128 / 255.0, 2.2)},
      // xrandr's gamma g loads x^(1/g): 128 becomes 255 * (128/255)^0.5, about 181.
      {"xrandr --gamma 2", [&] { server_->run("xrandr --output screen --gamma 2:2:2"); }, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.load();
    if (c.drive >= 0) {
      paint(255);
      EXPECT_NEAR(luminance(scene), BLACK + (WHITE - BLACK) * c.drive, 0.01 * white);
    } else {
      paint(128);
      const double code = std::round(255 * std::sqrt(128 / 255.0));
      EXPECT_NEAR(luminance(scene), BLACK + (WHITE - BLACK) * std::pow(code / 255, 2.2), 0.5);
    }
  }
}

TEST_F(ScreenLabTest, ApertureFollowsTheDiscAndMixesAtItsEdge) {
  // A white disc on black. The painter publishes the disc it drew.
  paint(255, 0);
  painter_->ask("move 0.3 0.6", "moved");
  const Json state = patch_state();
  ASSERT_TRUE(state.contains("painted")) << state.dump();
  EXPECT_NEAR(state["centre"][0].get<double>(), 0.3 * 1920, 1);
  EXPECT_NEAR(state["centre"][1].get<double>(), 0.6 * 1080, 1);
  const double radius_mm = state["radii"][0].get<double>() / PPMM;
  EXPECT_NEAR(radius_mm, 32.5, 0.1);

  struct Case {
    double offset_mm;  // of the aperture's centre from the disc's, to the right
    double white_share;
    double within;  // the disc's edge is rasterised to whole pixels: about 1 of the 9 px radius
  };
  // A 5 mm aperture centred on the edge sees the disc over about half its area.
  for (const auto& c :
       std::vector<Case>{{0, 1, 0.01}, {radius_mm, 0.5, 0.12}, {radius_mm + 3, 0, 0.001}}) {
    SCOPED_TRACE(c.offset_mm);
    const auto scene = lab_scene({{"offset_mm", {c.offset_mm, 0}}});
    EXPECT_NEAR(luminance(scene), BLACK + (WHITE - BLACK) * c.white_share, c.within * WHITE);
  }
  // Placed by the scene instead: a fraction of the monitor, away from the disc.
  EXPECT_NEAR(luminance(lab_scene({{"at", {0.8, 0.2}}})), BLACK, 0.01);
  EXPECT_NEAR(luminance(lab_scene({{"at", {0.3, 0.6}}})), WHITE, 0.01 * WHITE);
}

TEST_F(ScreenLabTest, ABrightSurroundLiftsADarkPatch) {
  const auto scene = lab_scene({{"flare", 0.01}, {"flare_mm", 50}});
  paint(0, 0);
  const double dark = luminance(scene);
  paint(0, 255);
  const double lifted = luminance(scene);
  // The ring from the aperture to 50 mm is white beyond the disc's 32.5 mm radius.
  const double surround_share = (50.0 * 50 - 32.5 * 32.5) / (50.0 * 50 - 2.5 * 2.5);
  EXPECT_NEAR(dark, BLACK, 0.01);
  EXPECT_NEAR(lifted - dark, 0.01 * surround_share * (WHITE - BLACK), 0.1);
}

TEST_F(ScreenLabTest, TimeOnScreenNotReadingsDrivesASlowPanel) {
  // The painter's paint history says how long each picture showed; the lab's time is chosen
  // here, so that seconds of a slow panel pass at once.
  ScreenLab lab;
  const auto color = load_color();
  const auto scene = lab_scene({{"response_ms", 3000}});
  auto y_at = [&](const ScreenSight& sight, double wall) {
    return color->spectral_to_xyz(lab.reading(*color, scene.display, sight, 0, wall), true)[1];
  };
  paint(255);
  const ScreenSight white = look_at_screen(scene.display);
  ASSERT_FALSE(white.history.empty());
  const double white_at = white.history.back().first;
  // Just after the paint the panel still shows the black before it; a minute on, white.
  EXPECT_LT(y_at(white, white_at + 0.05), 0.05 * WHITE);
  EXPECT_NEAR(y_at(white, white_at + 60), WHITE, 0.01 * WHITE);

  paint(0);
  ScreenSight black = look_at_screen(scene.display);
  ASSERT_GE(black.history.size(), 2u);
  const double black_at = black.history.back().first;
  // As if the white had shown for a minute before the black came.
  for (std::size_t i = 0; i + 1 < black.history.size(); ++i)
    black.history[i].first -= 60;
  const double soon = y_at(black, black_at + 0.3);
  EXPECT_GT(soon, 0.85 * WHITE);
  // Reading does not move the panel: the same moment reads the same.
  EXPECT_NEAR(y_at(black, black_at + 0.3), soon, 1e-9);
  EXPECT_NEAR(y_at(black, black_at + 1.5), BLACK + std::exp(-0.5) * (WHITE - BLACK), 0.02 * WHITE);
  // Black for 15 s without a reading: the panel has long fallen.
  EXPECT_LT(y_at(black, black_at + 15), BLACK + 0.01 * WHITE);
}

TEST_F(ScreenLabTest, TheLimiterWatchesTheWholeScreensAverageLevel) {
  const auto scene = lab_scene({{"limiter", 0.5}});
  // A white disc on black asks little of the panel: full light.
  paint(255, 0);
  EXPECT_NEAR(luminance(scene), WHITE, 0.01 * WHITE);
  // The whole screen white: the limiter holds the panel to half its power.
  paint(255, 255);
  EXPECT_NEAR(luminance(scene), 0.5 * WHITE, 0.02 * WHITE);
}

// The real host on the simulated i1Pro, through its framing: the reading is the screen's, and
// without a screen the measurement fails with the lab's problem as the SDK's error.
TEST_F(ScreenLabTest, TheHostsSimulatedInstrumentReadsThePaintedPatch) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ov-screen-lab-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "scene.json")
      << Json{{"display", {{"source", "screen"}, {"noise", 0}, {"noise_floor", 0}}}}.dump();
  ScopedEnv home("HOME", dir.string());
  ScopedEnv origins("OV_TESSALINE_ORIGINS", "*");
  ScopedEnv simulate("OV_SIMULATE", "i1pro");
  ScopedEnv scene("OV_SIM_SCENE", (dir / "scene.json").string());
  struct Host {
    ChildProcess process{(std::filesystem::path(OV_BIN_DIR) / "ov-i1pro-host").string(), {}};
    Json ask(const Json& command) {
      EXPECT_TRUE(process.write(frame_bytes(command.dump())));
      const auto payload = read_frame(
          [&](char* buffer, std::size_t size) { return process.read_some(buffer, size); });
      return payload ? Json::parse(*payload) : Json();
    }
    void ready() {
      ASSERT_FALSE(ask({{"cmd", "open"}, {"id", 1}}).contains("error"));
      ASSERT_FALSE(ask({{"cmd", "calibrate"}, {"type", "emission"}, {"id", 2}}).contains("error"));
    }
    ~Host() {
      process.close_input();
      EXPECT_EQ(process.wait(20), 0);
    }
  };
  {
    Host host;
    host.ready();
    for (int code : {255, 64}) {
      paint(code);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the panel settles
      const auto reading = host.ask({{"cmd", "measure"}, {"type", "emission"}, {"id", 3}});
      const double expected = BLACK + (WHITE - BLACK) * std::pow(code / 255.0, 2.2);
      // The default flare adds a little of the disc itself.
      EXPECT_NEAR(reading["Y"].get<double>(), expected, 0.01 * expected) << reading.dump();
    }
  }
  {
    ScopedEnv no_display("DISPLAY", nullptr);
    Host host;
    host.ready();
    EXPECT_EQ(host.ask({{"cmd", "measure"}, {"type", "emission"}, {"id", 3}})["error"],
              "SdkError: TriggerMeasurement (emission) failed (13): measurement failed: the "
              "screen lab has no X display: DISPLAY is not set");
  }
  std::filesystem::remove_all(dir);
}

TEST(ScreenLab, WithoutAnXServerTheReadingFailsClearly) {
  Simulation simulation(std::make_shared<SceneSource>());
  const auto scene = lab_scene({});
  struct Case {
    std::optional<std::string> display;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "DISPLAY is not set"},
                                         {":987", "cannot open the X display :987"}}) {
    ScopedEnv env("DISPLAY", c.display ? c.display->c_str() : nullptr);
    try {
      (void)emission_radiance(simulation, scene);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A server that stops answering is given up after the limit.
  ov::testing::Xvfb stopped;
  ASSERT_FALSE(stopped.name().empty());
  stopped.stop();
  ScopedEnv env("DISPLAY", stopped.name());
  try {
    (void)look_at_screen(scene.display, std::chrono::milliseconds(300));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer within 0.3 s"), std::string::npos)
        << e.what();
  }
}

// The model away from any screen: one sight of a full white, read over time and place.
TEST(ScreenLab, PanelDriftsWarmsUpAndIsNoisyAsItsParametersSay) {
  const auto color = load_color();
  ScreenSight white;
  white.aperture = {1, 1, 1};
  auto y_of = [&](const Spectrum& s) { return color->spectral_to_xyz(s, true)[1]; };

  // Cold at the start: drop 10 % with a 1-minute time constant.
  {
    ScreenLab lab;
    const auto display =
        lab_scene({{"warmup", {{"drop", 0.1}, {"minutes", 1}, {"on_minutes", 0}}}}).display;
    EXPECT_NEAR(y_of(lab.reading(*color, display, white, 100, 0)), 0.9 * WHITE, 0.05);
    EXPECT_NEAR(y_of(lab.reading(*color, display, white, 160, 0)), (1 - 0.1 / M_E) * WHITE, 0.05);
    EXPECT_NEAR(y_of(lab.reading(*color, display, white, 1000, 0)), WHITE, 0.05);
  }
  // Non-uniform: the corners lose `uniformity`.
  {
    ScreenLab lab;
    auto corner = white;
    corner.off_centre = 1;
    const auto display = lab_scene({{"uniformity", 0.1}}).display;
    EXPECT_NEAR(y_of(lab.reading(*color, display, corner, 0, 0)), 0.9 * WHITE, 0.05);
  }
  // Seeded noise: the same seed repeats, its spread is the given one.
  {
    const auto display = lab_scene({{"noise", 0.01}, {"seed", 7}}).display;
    ScreenLab a, b;
    std::vector<double> readings;
    for (int i = 0; i < 200; ++i) {
      const double y = y_of(a.reading(*color, display, white, 0, 0));
      EXPECT_EQ(y, y_of(b.reading(*color, display, white, 0, 0)));
      readings.push_back(y);
    }
    double mean = 0, square = 0;
    for (double y : readings)
      mean += y / readings.size();
    for (double y : readings)
      square += (y - mean) * (y - mean) / readings.size();
    EXPECT_NEAR(mean, WHITE, 0.5);
    EXPECT_NEAR(std::sqrt(square) / WHITE, 0.01, 0.003);
  }
}

// Colour, not only light: the warm-up's white-point shift, the corners' tint, primaries that
// age apart, and a white subpixel.
TEST(ScreenLab, ColourShiftsAsTheirParametersSay) {
  const auto color = load_color();
  ScreenSight white;
  white.aperture = {1, 1, 1};
  auto uv_of = [&](const Spectrum& s) {
    const auto xyz = color->spectral_to_xyz(s, true);
    const double d = xyz[0] + 15 * xyz[1] + 3 * xyz[2];
    return std::array<double, 3>{4 * xyz[0] / d, 9 * xyz[1] / d, xyz[1]};
  };
  auto distance = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1]);
  };
  const auto plain = uv_of(ScreenLab().reading(*color, lab_scene({}).display, white, 0, 0));
  struct Case {
    const char* what;
    Json members;
    ScreenSight sight;
    double seconds;  // on the simulation's clock since the first reading
    double min_uv;   // least u'v' distance from the plain panel's white
    double y_share;  // Y as a share of the plain white's
  };
  ScreenSight corner = white;
  corner.off_centre = 1;
  const Case cases[] = {
      {"cold, blue low",
       {{"warmup", {{"drop", 0}, {"minutes", 5}, {"on_minutes", 0}, {"tint", {0, 0, 0.1}}}}},
       white,
       0,
       0.003,
       0.99},
      {"warm again",
       {{"warmup", {{"drop", 0}, {"minutes", 5}, {"on_minutes", 0}, {"tint", {0, 0, 0.1}}}}},
       white,
       3600,
       0,
       1.0},
      {"a corner with a blue tint", {{"corner_tint", {0, 0, 0.1}}}, corner, 0, 0.003, 0.99},
      {"blue ageing over ten hours",
       {{"ageing", {0, 0, 0.01}}, {"warmup", {{"on_minutes", 0}}}},
       white,
       36000,
       0.003,
       0.99},
      {"a white subpixel", {{"white_subpixel", 0.3}}, white, 0, 0, 1.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenLab lab;
    const auto display = lab_scene(c.members).display;
    lab.reading(*color, display, c.sight, 0, 0);
    const auto seen = uv_of(lab.reading(*color, display, c.sight, c.seconds, 0));
    if (c.min_uv > 0)
      EXPECT_GT(distance(seen, plain), c.min_uv);
    else
      EXPECT_LT(distance(seen, plain), 1e-4);
    EXPECT_NEAR(seen[2] / plain[2], c.y_share, 0.01);
  }
}

TEST(ScreenLab, PresetsGiveTheMembersTheSceneLeavesOut) {
  const auto oled = parse_scene(Json::parse(R"({"display": {"preset": "oled", "limiter": 0.8}})"));
  EXPECT_EQ(oled.display.lab.limiter, 0.8);  // the scene's own member wins
  EXPECT_LT(oled.display.black_luminance, 0.001);
  EXPECT_EQ(oled.display.primaries, "dcip3");
  const auto tv = parse_scene(Json::parse(R"({"display": {"preset": "tv_hdmi_limited"}})"));
  EXPECT_EQ(tv.display.lab.levels, (std::array<double, 2>{16, 235}));
  const auto crt =
      parse_scene(Json::parse(R"({"display": {"preset": "crt", "warmup": {"minutes": 20}}})"));
  EXPECT_EQ(crt.display.lab.warmup_minutes, 20);
  EXPECT_EQ(crt.display.lab.warmup_drop, 0.15);  // the rest of the preset's warm-up stays
  for (const auto& [name, members] : panel_presets())
    EXPECT_NO_THROW(parse_scene(Json{{"display", {{"preset", name}}}})) << name;
  try {
    parse_scene(Json::parse(R"({"display": {"preset": "plasma"}})"));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "scene member display.preset: must be one of crt, office_ips, oled, "
              "tv_hdmi_limited, va, wide_gamut_qd");
  }
}

TEST(ScreenLab, PanelBitsQuantiseAfterTheRamp) {
  auto display = lab_scene({{"bits", 6}, {"gamma", 1}}).display;
  const auto levels = channel_transfer(8, {}, 0, display);
  std::set<double> distinct(levels.begin(), levels.end());
  EXPECT_EQ(distinct.size(), 64u);
  EXPECT_DOUBLE_EQ(levels[255], 1.0);
  EXPECT_DOUBLE_EQ(levels[2], 0.0);  // 2/255 rounds down to level 0 of 63
  // A 10-bit screen through a 256-entry ramp.
  display.lab.bits = 10;
  std::vector<std::uint16_t> ramp(256);
  for (int i = 0; i < 256; ++i)
    ramp[i] = static_cast<std::uint16_t>(i * 257 / 2);  // half
  EXPECT_NEAR(channel_transfer(10, ramp, 1, display)[1023], 0.5, 0.001);
}

}  // namespace
}  // namespace ov::sim
