// display_check against the stand-in painter and a scripted panel: every verdict of every
// check, their numbers and sentences, the order of the checks and the context record.
#include "display_patch/checks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "scripted_panel.h"
#include "standin_fixture.h"

namespace ov {
namespace {

class ChecksTest : public StandinTest {
 protected:
  ChecksTest() {
    measure_panel(panel, [this] { return sent(); });
  }
  // A session on the stand-in, timed by the test clock, its run opened.
  std::unique_ptr<Session> open_session() {
    SessionOptions o = options();
    o.clock = &clock;
    o.epoch_seconds = [this] { return 1.7e9 + clock.now; };
    auto session = std::make_unique<Session>(o);
    session->patch_open({{"wait_s", 0}});
    return session;
  }

  ScopedEnv mode_{"STANDIN_MODE", ""};
  ov::testing::FakeClock clock;
  Panel panel;
};

TEST_F(ChecksTest, EveryVerdictOfEveryCheck) {
  struct Case {
    const char* what;
    const char* check;
    std::function<void(Panel&)> scene;
    const char* verdict;
    Json numbers;  // members of the check's result to compare (numbers within 1e-3 relative)
    std::string note;
  };
  const Case cases[] = {
      {"steady white",
       "settling",
       [](Panel& p) {
         p.white_series = {0.99, 1, 1, 1.0015};
       },
       "ok",
       {{"change_4_to_8_s", 0.0015}},
       "the white is steady after 4 s"},
      {"slow white",
       "settling",
       [](Panel& p) {
         p.white_series = {0.99, 1, 1, 1.0025};
       },
       "warn",
       {{"change_4_to_8_s", 0.0025}, {"change_1_to_8_s", 1.0025 / 0.99 - 1}},
       "the white still moves after 4 s (+0.25 % from 4 to 8 s) - give it longer"},
      {"no surround effect",
       "surround",
       [](Panel&) {},
       "ok",
       {{"light_leak", false}, {"dynamic", false}, {"white_change", 0.0}},
       "no surround dependence"},
      {"light leak",
       "surround",
       [](Panel& p) { p.leak = 0.15; },
       "bad",
       {{"light_leak", true}, {"dynamic", false}, {"black_change", 1.5}},
       "light reaches the sensor from around the patch: the instrument is not flat on the "
       "glass, or its diffuser is over the lens"},
      {"leak with a white that moves is dynamic",
       "surround",
       [](Panel& p) {
         p.leak = 0.15;
         p.white_surround = -0.06;
       },
       "bad",
       {{"light_leak", false}, {"dynamic", true}},
       "the display renders a colour by what surrounds it - dynamic contrast, local dimming, "
       "ABL or an ambient sensor is on"},
      {"a low black moving by less than an instrument resolves",
       "surround",
       [](Panel& p) {
         p.black_y = 0.03;
         p.black_surround = 0.4;
       },
       "ok",
       {{"light_leak", false}, {"dynamic", false}, {"black_change", 0.4}},
       "no surround dependence"},
      {"a black near zero, as an OLED's",
       "surround",
       [](Panel& p) {
         p.black_y = 0;
         p.leak = 0.01;
       },
       "ok",
       {{"light_leak", false}, {"dynamic", false}},
       "no surround dependence"},
      {"a low black with a real leak",
       "surround",
       [](Panel& p) {
         p.black_y = 0.03;
         p.leak = 0.05;
       },
       "bad",
       {{"light_leak", true}, {"dynamic", false}},
       "light reaches the sensor from around the patch"},
      {"local dimming of black",
       "surround",
       [](Panel& p) { p.black_surround = 0.5; },
       "bad",
       {{"light_leak", false}, {"dynamic", true}, {"black_change", 0.5}},
       "the display renders a colour by what surrounds it - dynamic contrast, local dimming, "
       "ABL or an ambient sensor is on"},
      {"full range",
       "range",
       [](Panel&) {},
       "ok",
       {{"black_crush", false}, {"white_clip", false}},
       "the full range reaches the panel"},
      {"video levels",
       "range",
       [](Panel& p) {
         p.video_low = true;
         p.video_high = true;
       },
       "bad",
       {{"black_crush", true}, {"white_clip", true}, {"low_ratio", 0.0}, {"high_ratio", 0.0}},
       "codes up to 16 and from 235 are crushed and clipped - the chain maps full range onto "
       "video levels (HDMI limited range) or the display's black/white level is set wrong"},
      {"crushed black",
       "range",
       [](Panel& p) { p.video_low = true; },
       "bad",
       {{"black_crush", true}, {"white_clip", false}},
       "codes up to 16 are crushed into black - the chain maps full range onto video levels "
       "(HDMI limited range) or the display's black/white level is set wrong"},
      {"clipped white",
       "range",
       [](Panel& p) { p.video_high = true; },
       "bad",
       {{"black_crush", false}, {"white_clip", true}},
       "codes from 235 are clipped into white - the chain maps full range onto video levels "
       "(HDMI limited range) or the display's black/white level is set wrong"},
      {"additive",
       "additivity",
       [](Panel&) {},
       "ok",
       {{"de00", 0.0}, {"black_Y", 0.1}},
       "the channels add up (R+G+B predict white within 0.00 dE00): a matrix/TRC model holds"},
      {"limiter",
       "additivity",
       [](Panel& p) { p.limiter = 0.1; },
       "bad",
       {{"ratio_xyz", {1.1110, 1.1110, 1.1110}}},
       "the channels do not add up ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel = Panel{};
    c.scene(panel);
    auto session = open_session();
    const Json reply = display_check(*session, {{"checks", {c.check}}, {"white_settle_ms", 500}});
    const Json& result = reply["checks"][c.check];
    EXPECT_EQ(result["verdict"], c.verdict);
    EXPECT_EQ(reply["verdict"], c.verdict);
    EXPECT_EQ(result["note"].get<std::string>().rfind(c.note, 0), 0u) << result["note"];
    for (const auto& [key, want] : c.numbers.items()) {
      SCOPED_TRACE(key);
      const Json got = result[key];
      if (want.is_array()) {
        for (std::size_t i = 0; i < want.size(); ++i)
          EXPECT_NEAR(got[i].get<double>(), want[i].get<double>(), 1e-3);
      } else if (want.is_number()) {
        EXPECT_NEAR(got.get<double>(), want.get<double>(),
                    1e-5 + 1e-3 * std::abs(want.get<double>()));
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST_F(ChecksTest, DriftAgainstTheRunsFirstWhite) {
  // Y and the u'v' shift of the second white an hour after the first; X scaled by 1.00264
  // moves a D65 white by 0.0005 in u'v'.
  struct Case {
    double y_scale;
    double x_scale;
    double delta_uv;
    const char* verdict;
    std::string note;
  };
  const Case cases[] = {
      {0.996, 1.00264, 0.0005, "ok", "the white held over 60.0 min (Y -0.40 %, du'v' 0.0005)"},
      {0.994, 1.0, 0.0, "warn",
       "the white drifted over 60.0 min (Y -0.60 %, du'v' 0.0000) - the display is not stable "
       "enough for a repeatable profile"},
      {1.0, 1.00793, 0.0015, "warn",
       "the white drifted over 60.0 min (Y +0.00 %, du'v' 0.0015) - the display is not stable "
       "enough for a repeatable profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    panel = Panel{};
    auto session = open_session();
    const Json first = display_check(*session, {{"checks", {"drift"}}});
    EXPECT_EQ(first["checks"]["drift"],
              (Json{{"reference", true},
                    {"Y", session->whites[0]["Y"]},
                    {"xy", session->whites[0]["xy"]},
                    {"verdict", "ok"},
                    {"note", "first white of the run recorded; ask for drift again at the end"}}));
    clock.now += 3596;  // an hour from the first white to the second (4 s settle each)
    panel.y_scale = c.y_scale;
    panel.x_scale = c.x_scale;
    const Json drift = display_check(*session, {{"checks", {"drift"}}})["checks"]["drift"];
    EXPECT_EQ(drift["verdict"], c.verdict);
    EXPECT_EQ(drift["note"], c.note);
    EXPECT_NEAR(drift["minutes"].get<double>(), 60.0, 1e-6);
    EXPECT_NEAR(drift["Y_change"].get<double>(), c.y_scale - 1, 1e-4);
    EXPECT_NEAR(drift["delta_uv"].get<double>(), c.delta_uv, 2e-5);
    ASSERT_EQ(drift["whites"].size(), 2u);
    EXPECT_EQ(drift["whites"][1]["t_s"], 3600.0);
  }
}

// A test clock that notes, at the start of every wait, the colours the stand-in was told to
// paint since the last: the paint history a slow panel responds to.
class PaintingClock final : public Clock {
 public:
  explicit PaintingClock(std::function<std::vector<std::string>()> sent) : sent_(std::move(sent)) {}
  double monotonic() const override { return now; }
  void sleep(double seconds) override {
    const std::vector<std::string> lines = sent_();
    for (std::size_t i = seen_; i < lines.size(); ++i)
      if (lines[i].rfind("rgb ", 0) == 0)
        paints.emplace_back(now, numbers_of(lines[i]));
    seen_ = lines.size();
    now += seconds;
  }
  std::string now_iso() const override { return "2024-05-01T10:00:00Z"; }

  double now = 1000.0;
  std::vector<std::pair<double, std::array<double, 3>>> paints;

 private:
  std::function<std::vector<std::string>()> sent_;
  std::size_t seen_ = 0;
};

TEST_F(ChecksTest, SettlingMeasuresTheRiseFromBlackWhateverWasShownBefore) {
  // A white already showing for a minute: a slow panel has long settled on it, and only reads
  // that start from black see how slowly it gets there.
  struct Case {
    double response_s;
    const char* verdict;
  };
  for (const Case c : {Case{2.5, "warn"}, Case{0.05, "ok"}}) {
    SCOPED_TRACE(c.response_s);
    fs::remove(folder_ / "painter.log");
    PaintingClock painting([this] { return sent(); });
    panel = Panel{};
    panel.response_s = c.response_s;
    panel.paints = &painting.paints;
    panel.now = [&painting] { return painting.now; };
    SessionOptions o = options();
    o.clock = &painting;
    Session session(o);
    session.patch_open({{"wait_s", 0}});
    session.patch_show({{"rgb", {1, 1, 1}}, {"settle_ms", 30000}});
    session.patch_show({{"rgb", {1, 1, 1}}, {"settle_ms", 30000}});
    const Json settling = display_check(session, {{"checks", {"settling"}}})["checks"]["settling"];
    EXPECT_EQ(settling["verdict"], c.verdict) << settling.dump();
    // Black first, for the documented time, then the four whites.
    const std::vector<std::string> lines = sent();
    const auto black = std::find(lines.rbegin(), lines.rend(), "rgb 0.0000 0.0000 0.0000");
    EXPECT_EQ(std::count(lines.rbegin(), black, "rgb 255.0000 255.0000 255.0000"), 4);
    EXPECT_GT(settling["change_1_to_8_s"].get<double>(), c.response_s > 1 ? 0.2 : -0.001);
  }
  EXPECT_EQ(SETTLING_BLACK_MS, 5000);
}

TEST_F(ChecksTest, DriftAndRangeCompareWhitesTakenAtTheSamePlace) {
  // 20 % of the light lost towards the top-left corner.
  panel.zone_gain = [](double fx, double fy) { return fx < 0.3 && fy < 0.3 ? 0.8 : 1.0; };
  auto session = open_session();
  session->patch_move({{"position", {0.1, 0.1}}});
  EXPECT_EQ(display_check(*session, {{"checks", {"drift"}}})["checks"]["drift"]["reference"], true);
  // In the centre: the corner's white is no white for range, nor drift's reference.
  session->patch_move({{"position", {0.5, 0.5}}});
  const Json range = display_check(*session, {{"checks", {"range"}}})["checks"]["range"];
  EXPECT_EQ(range["verdict"], "ok") << range.dump();
  EXPECT_NEAR(range["Y"]["255"].get<double>(), 100.0, 0.2);
  const Json centre = display_check(*session, {{"checks", {"drift"}}})["checks"]["drift"];
  EXPECT_EQ(centre["verdict"], "ok") << centre.dump();
  EXPECT_NEAR(centre["Y_change"].get<double>(), 0.0, 1e-9);  // against range's white, here
  // A place without a white yet: this one becomes its reference.
  session->patch_move({{"position", {0.7, 0.7}}});
  EXPECT_EQ(display_check(*session, {{"checks", {"drift"}}})["checks"]["drift"]["note"],
            "first white at this place recorded; ask for drift again at the end");
  // Back in the corner, drift compares with the corner's first white: a stable panel holds.
  session->patch_move({{"position", {0.1, 0.1}}});
  clock.now += 60;
  const Json corner = display_check(*session, {{"checks", {"drift"}}})["checks"]["drift"];
  EXPECT_EQ(corner["verdict"], "ok") << corner.dump();
  EXPECT_NEAR(corner["Y_change"].get<double>(), 0.0, 1e-9);
  EXPECT_EQ(corner["whites"].size(), 2u);
}

TEST_F(ChecksTest, ChecksRunOnceInTheirOrderAndShareTheWhites) {
  auto session = open_session();
  const auto before = sent().size();
  EXPECT_EQ(error_of([&] {
              display_check(*session, {{"checks", {"settling", "gamma", "x", "gamma"}}});
            }),
            "PatchError: unknown checks gamma, x (known: settling, surround, range, additivity, "
            "drift)");
  EXPECT_EQ(sent().size(), before);  // nothing painted

  // Settling runs before drift whatever the order asked; drift compares with settling's
  // first white, and a repeated name runs once.
  const Json reply =
      display_check(*session, {{"checks", {"drift", "settling", "drift"}}, {"white_settle_ms", 0}});
  std::vector<std::string> names;
  for (const auto& [name, result] : reply["checks"].items())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"settling", "drift"}));
  EXPECT_EQ(reply["checks"]["drift"]["whites"].size(), 5u);
  EXPECT_EQ(session->whites.size(), 5u);
  EXPECT_EQ(session->shown, 6);  // settling's black, its four whites, drift's white
  EXPECT_NEAR(clock.slept, 5 + 1 + 1 + 2 + 4 + 0, 1e-6);  // settling's own times; drift's 0
  EXPECT_EQ(reply["verdict"], "ok");
  EXPECT_EQ(reply["context"], (Json{{"display", "ABC:XY27Q:12AB34"},
                                    {"resampled", false},
                                    {"scale", nullptr},
                                    {"os_profile", {{"name", ""}, {"sha1", ""}}},
                                    {"gamma_table_linear", nullptr},
                                    {"correction", nullptr},
                                    {"instrument_serial", ""},
                                    {"repeated_readings", 0}}));

  // The worst verdict wins.
  panel.video_low = true;
  EXPECT_EQ(display_check(*session, {{"checks", {"range", "drift"}}})["verdict"], "bad");

  session->close();
  EXPECT_EQ(error_of([&] { display_check(*session, {}); }),
            "PatchError: no patch window: send patch_open first");
}

TEST_F(ChecksTest, AWhiteWithoutChromaticityFailsTheCommand) {
  auto session = open_session();
  panel.y_scale = 0.001;  // the white reads 0.1 cd/m2, below the dark floor
  EXPECT_EQ(error_of([&] {
              display_check(*session, {{"checks", {"drift"}}});
            }),
            "PatchError: the white read Y 0.1001, below the dark floor: put the instrument on "
            "the patch");
  EXPECT_TRUE(session->whites.empty());
}

TEST(GammaTable, LinearOnlyWhenEveryEntryIsOnTheRamp) {
  Json ramp = Json::array();
  for (int i = 0; i < 256; ++i)
    ramp.push_back(i / 255.0);
  Json bent = ramp;
  bent[128] = bent[128].get<double>() + 0.003;
  const std::pair<Json, Json> cases[] = {
      {Json::object(), nullptr},
      {{{"gamma_table", nullptr}}, nullptr},
      {{{"gamma_table", Json::array({Json::array(), Json::array(), Json::array()})}}, nullptr},
      {{{"gamma_table", {ramp, ramp, ramp}}}, true},
      {{{"gamma_table", {ramp, bent, ramp}}}, false},
      {{{"gamma_table", {{0.0, 0.5, 1.0}, {0.0, 0.5, 1.0}, {0.0, 0.5, 1.0}}}}, true},
  };
  for (const auto& [info, linear] : cases)
    EXPECT_EQ(gamma_table_linear(info), linear) << info.dump().substr(0, 80);
}

}  // namespace
}  // namespace ov
