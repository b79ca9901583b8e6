// The verdict table: each display check, limb by limb, on a lab panel whose physics calls for
// each of the check's verdicts. The session paints with the real X11 painter on Xvfb and
// measures through the screen lab; its waits run on a test clock that also moves the lab's
// time, so settle times of seconds and drifts over hours cost nothing.
// GoogleTest comes before Xlib, whose macros (None, Bool, ...) would break its headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/json.h"
#include "colorimetry/color.h"
#include "display_patch/checks.h"
#include "display_patch/runs.h"
#include "display_patch/session.h"
#include "hosts/sim/scene.h"
#include "hosts/sim/screen_lab.h"
#include "runtime/hooks.h"
#include "support/scoped_env.h"

// Xlib last: its macros would break the headers above.
#include "painter/x11_harness.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::painter::testing::Xvfb;
using ov::testing::ScopedEnv;

double real_wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The session's clock: sleeping moves it on at once, and the lab sees that time pass too.
class LabClock final : public Clock {
 public:
  double monotonic() const override { return now; }
  void sleep(double seconds) override {
    now += seconds;
    advanced += seconds;
    steps_.emplace_back(real_wall(), advanced);
  }
  std::string now_iso() const override { return "2024-05-01T10:00:00Z"; }
  // The wall clock as the lab sees it: the painter's paint times are real, and every wait of
  // the session's passes on top of them.
  double wall() const { return real_wall() + advanced; }
  // Time passing with nothing painted (the operator waits).
  void pass(double seconds) { sleep(seconds); }
  // A moment of the painter's (its real wall clock) on the lab's time: every wait before it
  // comes on top.
  double lab_time(double real) const {
    double before = 0;
    for (const auto& [at, total] : steps_)
      if (at <= real)
        before = total;
    return real + before;
  }

  double now = 1000;
  double advanced = 0;

 private:
  std::vector<std::pair<double, double>> steps_;  // real wall time of a wait, advance after it
};

struct Row {
  const char* name;
  const char* check;  // the check, or "stability"
  const char* limb;   // "Y" or "u'v'"
  Json display;       // the lab panel: the scene's display members
  const char* verdict;
  // Before the check: the page's steps on the open session (a first drift, time passing ...).
  std::function<void(Session&, LabClock&)> before;
  // The figures behind the verdict.
  std::function<void(const Json&)> figures;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

// One Xvfb for the table, its monitor 508 x 286 mm.
class LabVerdicts : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb(24);
    server_->make_lab_screen();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  LabVerdicts()
      : folder_(fs::temp_directory_path() /
                ("ov-lab-verdicts-" + std::to_string(::getpid()) + "-" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this)))),
        display_("DISPLAY", server_->name()) {
    fs::create_directories(folder_);
  }
  ~LabVerdicts() override {
    session_.reset();
    MEASURE = nullptr;
    fs::remove_all(folder_);
  }

  // A session on the real painter, measuring through the lab with `display` as its panel.
  Session& open(const Json& display) {
    Json members = display;
    members["source"] = "screen";
    scene_ = sim::parse_scene(Json{{"display", members}});
    MEASURE = [this](const Json&) -> HandlerResult {
      auto sight = sim::look_at_screen(scene_.display);
      for (auto& [painted, drive] : sight.history)
        painted = clock_.lab_time(painted);
      const Spectrum light =
          lab_.reading(*color_, scene_.display, sight, clock_.monotonic(), clock_.wall());
      const Xyz xyz = color_->spectral_to_xyz(light, true);
      const double sum = xyz[0] + xyz[1] + xyz[2];
      const Json xy = xyz[1] >= 0.5 ? Json::array({xyz[0] / sum, xyz[1] / sum}) : Json();
      return Json{{"Y", xyz[1]}, {"xy", xy}, {"xyz", {xyz[0], xyz[1], xyz[2]}}, {"seq", ++seq_}};
    };
    SessionOptions o;
    o.timing.ready = Seconds(15.0);
    o.timing.answer = Seconds(10.0);
    o.timing.quit = Seconds(3.0);
    o.painter_command = [](const std::vector<std::string>& args) {
      return PainterCommand{std::string(OV_BIN_DIR) + "/ov-patch-window", args};
    };
    o.displays = [] {
      return std::vector<Json>{
          {{"device", "screen"}, {"manufacturer", "LAB"}, {"model", "P1"}, {"serial", ""}}};
    };
    o.profile_bytes = [](const Json&) { return std::vector<std::uint8_t>{}; };
    o.support_folder = folder_;
    o.clock = &clock_;
    o.epoch_seconds = [this] { return clock_.wall(); };
    session_ = std::make_unique<Session>(o);
    session_->patch_open({{"wait_s", 0}, {"position", {0.5, 0.5}}});
    return *session_;
  }

  static Xvfb* server_;
  fs::path folder_;
  ScopedEnv display_;
  LabClock clock_;
  sim::Scene scene_;
  sim::ScreenLab lab_;
  std::shared_ptr<const Color> color_ = load_color();
  int seq_ = 0;
  std::unique_ptr<Session> session_;
};
Xvfb* LabVerdicts::server_ = nullptr;

TEST_P(LabVerdicts, FollowsThePanelsPhysics) {
  const Row& row = GetParam();
  Session& session = open(row.display);
  if (row.before)
    row.before(session, clock_);
  Json result;
  if (std::string(row.check) == "stability") {
    result = stability(session, {{"minutes", 20}, {"interval_s", 300}})["summary"]["1"];
  } else {
    const Json reply = display_check(session, {{"checks", {row.check}}});
    result = reply["checks"][row.check];
    EXPECT_EQ(result["verdict"], row.verdict) << result.dump();
  }
  row.figures(result);
}

double num(const Json& j) {
  return j.get<double>();
}

// The first white of the run, then an hour (or `minutes`) with the panel left on.
std::function<void(Session&, LabClock&)> first_white_then(double minutes) {
  return [minutes](Session& s, LabClock& clock) {
    EXPECT_EQ(display_check(s, {{"checks", {"drift"}}})["checks"]["drift"]["reference"], true);
    clock.pass(minutes * 60);
  };
}

const Json IPS{{"preset", "office_ips"}};

INSTANTIATE_TEST_SUITE_P(
    Table, LabVerdicts,
    ::testing::Values(
        // settling: Y only.
        Row{"SettlingOnAnOfficeIps", "settling", "Y", IPS, "ok", nullptr,
            [](const Json& r) { EXPECT_LT(std::abs(num(r["change_4_to_8_s"])), 0.002); }},
        Row{"SettlingOnAPanelWithA2500msResponse",
            "settling",
            "Y",
            {{"response_ms", 2500}},
            "warn",
            [](Session& s, LabClock&) {
              // The white already showing for a minute: settling still sees the rise.
              s.patch_show({{"rgb", {1, 1, 1}}, {"settle_ms", 30000}});
              s.patch_show({{"rgb", {1, 1, 1}}, {"settle_ms", 30000}});
            },
            [](const Json& r) {
              EXPECT_GT(num(r["change_4_to_8_s"]), 0.002);
              EXPECT_GT(num(r["change_1_to_8_s"]), 0.3);
            }},
        // surround: Y only (white and black).
        Row{"SurroundOnAnOfficeIps", "surround", "Y", IPS, "ok", nullptr,
            [](const Json& r) { EXPECT_EQ(r["dynamic"], false); }},
        Row{"SurroundOnAnOledsNearZeroBlack",
            "surround",
            "Y",
            {{"preset", "oled"}, {"limiter", 1}, {"flare", 0}},
            "ok",
            nullptr,
            [](const Json& r) {
              EXPECT_EQ(r["light_leak"], false);
              EXPECT_LT(num(r["black_Y"][0]), 0.02);
            }},
        Row{"SurroundWithLightLeakingUnderTheInstrument",
            "surround",
            "Y",
            {{"flare", 0.02}, {"flare_mm", 400}},
            "bad",
            nullptr,
            [](const Json& r) { EXPECT_EQ(r["light_leak"], true); }},
        Row{"SurroundOnAnOledsBrightnessLimiter",
            "surround",
            "Y",
            {{"preset", "oled"}},
            "bad",
            nullptr,
            [](const Json& r) {
              EXPECT_EQ(r["dynamic"], true);
              EXPECT_LT(num(r["white_change"]), -0.3);  // a white screen dims the white patch
            }},
        // range: Y only.
        Row{"RangeOnAnOfficeIps", "range", "Y", IPS, "ok", nullptr,
            [](const Json& r) { EXPECT_EQ(r["white_clip"], false); }},
        Row{"RangeOnALimitedRangeTv",
            "range",
            "Y",
            {{"preset", "tv_hdmi_limited"}},
            "bad",
            nullptr,
            [](const Json& r) {
              EXPECT_EQ(r["black_crush"], true);
              EXPECT_EQ(r["white_clip"], true);
            }},
        Row{"RangeAfterAMoveOnAPanelWithCornerLoss",
            "range",
            "Y",
            {{"uniformity", 0.2}},
            "ok",
            [](Session& s, LabClock&) {
              s.patch_move({{"position", {0.1, 0.1}}});
              display_check(s, {{"checks", {"drift"}}});
              s.patch_move({{"position", {0.5, 0.5}}});
            },
            [](const Json& r) { EXPECT_EQ(r["white_clip"], false); }},
        // additivity: the whole colour (XYZ).
        Row{"AdditivityOnAnOfficeIps", "additivity", "u'v'", IPS, "ok", nullptr,
            [](const Json& r) { EXPECT_LE(num(r["de00"]), 1.5); }},
        Row{"AdditivityOnAnOledWhoseLimiterWatchesTheWholeScreen",
            "additivity",
            "u'v'",
            {{"preset", "oled"}},
            "ok",
            nullptr,
            [](const Json& r) { EXPECT_LE(num(r["de00"]), 1.5); }},
        Row{"AdditivityWithAWhiteSubpixel",
            "additivity",
            "u'v'",
            {{"white_subpixel", 0.3}},
            "bad",
            nullptr,
            [](const Json& r) {
              EXPECT_GT(num(r["de00"]), 1.5);
              EXPECT_LT(num(r["ratio_xyz"][1]), 0.9);  // R+G+B: less than white
            }},
        // drift: its Y limb and its u'v' limb.
        Row{"DriftOnAWarmOfficeIps", "drift", "Y", IPS, "ok", first_white_then(60),
            [](const Json& r) {
              EXPECT_LT(std::abs(num(r["Y_change"])), 0.005);
              EXPECT_LT(num(r["delta_uv"]), 0.001);
            }},
        Row{"DriftOnACrtWarmingUp",
            "drift",
            "Y",
            {{"preset", "crt"}},
            "warn",
            first_white_then(5),
            [](const Json& r) { EXPECT_GT(num(r["Y_change"]), 0.02); }},
        Row{"DriftOfPrimariesAgeingAlike",
            "drift",
            "Y",
            {{"ageing", {0.01, 0.01, 0.01}}},
            "warn",
            first_white_then(60),
            [](const Json& r) {
              EXPECT_LT(num(r["Y_change"]), -0.005);
              EXPECT_LT(num(r["delta_uv"]), 0.001);
            }},
        Row{"DriftOfABlueAgeingFasterThanRedAndGreen",
            "drift",
            "u'v'",
            {{"ageing", {0, 0, 0.03}}},
            "warn",
            first_white_then(60),
            [](const Json& r) {
              EXPECT_LT(std::abs(num(r["Y_change"])), 0.005);
              EXPECT_GT(num(r["delta_uv"]), 0.001);
            }},
        Row{"DriftOfAWarmUpWhitePointShift",
            "drift",
            "u'v'",
            {{"warmup",
              {{"drop", 0}, {"minutes", 5}, {"on_minutes", 0}, {"tint", {-0.02, 0, 0.05}}}}},
            "warn",
            first_white_then(20),
            [](const Json& r) {
              EXPECT_LT(std::abs(num(r["Y_change"])), 0.005);
              EXPECT_GT(num(r["delta_uv"]), 0.001);
            }},
        Row{"DriftAfterAMoveOnAStablePanelWithCornerLoss",
            "drift",
            "Y",
            {{"uniformity", 0.2}},
            "ok",
            [](Session& s, LabClock& clock) {
              s.patch_move({{"position", {0.1, 0.1}}});
              display_check(s, {{"checks", {"drift"}}});
              s.patch_move({{"position", {0.5, 0.5}}});
              display_check(s, {{"checks", {"drift"}}});
              clock.pass(60);
            },
            [](const Json& r) { EXPECT_LT(std::abs(num(r["Y_change"])), 0.005); }},
        // stability (no verdict: its figures): both limbs over 20 minutes.
        Row{"StabilityOfACrtWarmingUp",
            "stability",
            "Y and u'v'",
            {{"preset", "crt"}},
            "",
            nullptr,
            [](const Json& r) {
              EXPECT_GT(num(r["Y_change"]), 0.05);
              EXPECT_GT(num(r["delta_uv_max"]), 0.001);
            }},
        Row{"StabilityOfAWarmOfficeIps", "stability", "Y and u'v'", IPS, "", nullptr,
            [](const Json& r) {
              EXPECT_LT(std::abs(num(r["Y_change"])), 0.005);
              EXPECT_LT(num(r["delta_uv_max"]), 0.001);
            }}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ov
