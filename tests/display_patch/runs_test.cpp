// Uniformity and stability runs against the stand-in painter and a scripted panel: the zone
// walk and its lines, the comparison with the centre zone, the return of the disc, the
// stability schedule on a test clock, its events, and Esc mid-run for both.
#include "display_patch/runs.h"

#include <gtest/gtest.h>

#include "scripted_panel.h"
#include "standin_fixture.h"

namespace ov {
namespace {

class RunsTest : public StandinTest {
 protected:
  RunsTest() {
    measure_panel(panel, [this] { return sent(); });
    SEND = [this](const Json& event) { events.push_back(event); };
  }
  std::unique_ptr<Session> open_session() {
    SessionOptions o = options();
    o.clock = &clock;
    auto session = std::make_unique<Session>(o);
    session->patch_open({{"wait_s", 0}});
    return session;
  }
  // The lines sent from the one that begins with `first` on.
  std::vector<std::string> sent_from(const std::string& first) const {
    const std::vector<std::string> lines = sent();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(first, 0) == 0)
        return {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()};
    return {};
  }

  ScopedEnv mode_{"STANDIN_MODE", "confirm"};
  ov::testing::FakeClock clock;
  Panel panel;
  std::vector<Json> events;
};

TEST_F(RunsTest, UniformityWalksTheZonesAndComparesWithTheCentre) {
  // Brighter towards the left edge (+8 %), dimmer to the right (-4 %).
  panel.zone_gain = [](double fx, double) {
    return fx < 0.5 ? 1 + 0.2 * (0.5 - fx) : 1 - 0.1 * (fx - 0.5);
  };
  auto session = open_session();
  const Json reply =
      uniformity(*session, {{"grid", "3x5"}, {"levels", {0.5, 1.5, -1}}, {"wait_s", 5}});

  EXPECT_EQ(reply["grid"], (Json{{"rows", 3}, {"columns", 5}}));
  EXPECT_EQ(reply["levels"], Json::parse("[0.5,1.0,0.0]"));
  EXPECT_EQ(reply["reference_zone"], 8);
  ASSERT_EQ(reply["zones"].size(), 15u);
  const Json& zone8 = reply["zones"][7];
  EXPECT_EQ(zone8["row"], 2);
  EXPECT_EQ(zone8["column"], 3);
  const double fx[] = {0.1, 0.3, 0.5, 0.7, 0.9};
  const double fy[] = {1 / 6.0, 0.5, 5 / 6.0};
  for (int i = 0; i < 15; ++i) {
    const Json& zone = reply["zones"][static_cast<std::size_t>(i)];
    EXPECT_EQ(zone["zone"], i + 1);
    EXPECT_NEAR(zone["center"][0].get<double>(), fx[i % 5], 1e-12);
    EXPECT_NEAR(zone["center"][1].get<double>(), fy[i / 5], 1e-12);
  }
  // Each level keyed as %g writes it, in the order read; the white key is "1", contrast uses
  // "0"; the leftmost column is 20 % brighter than the centre at every level.
  const Json& left = reply["zones"][5];
  std::vector<std::string> keys;
  for (const auto& [key, m] : left["levels"].items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"0.5", "1", "0"}));
  for (const char* key : {"0.5", "1", "0"}) {
    EXPECT_NEAR(left["levels"][key]["Y_change"].get<double>(), 1.08 / 1.0 - 1, 1e-9) << key;
    EXPECT_EQ(zone8["levels"][key]["Y_change"], 0.0);
    EXPECT_EQ(zone8["levels"][key]["de00"], 0.0);
  }
  EXPECT_NEAR(left["levels"]["1"]["delta_uv"].get<double>(), 0, 1e-9);
  EXPECT_EQ(left["levels"]["0"]["delta_uv"], nullptr);  // black has no chromaticity
  EXPECT_GT(left["levels"]["1"]["de00"].get<double>(), 1.0);
  EXPECT_NEAR(left["contrast"].get<double>(), 1001.0, 1e-6);  // 100.1 / 0.1
  // The largest deviation with its sign.
  EXPECT_NEAR(reply["summary"]["1"]["Y_change"].get<double>(), 0.08, 1e-9);
  EXPECT_EQ(reply["context"], (Json{{"display", "ABC:XY27Q:12AB34"},
                                    {"correction", nullptr},
                                    {"instrument_serial", ""},
                                    {"patch_mm", {65, 65}}}));
  EXPECT_EQ(reply["note"],
            "deviations are against the centre zone at the same level; dE00 in Lab relative to "
            "the centre's white. No verdict: limits are the page's.");
  // Settle 900 ms for 0.5, the white settle for 1 and 2000 ms for 0, in every zone.
  EXPECT_NEAR(clock.slept, 15 * (0.9 + 4.0 + 2.0), 1e-6);
  EXPECT_EQ(session->shown, 45);

  // The first zone's placement, and the disc sent back to the run's place at the end.
  const std::vector<std::string> walk = sent_from("move 0.10000 0.16667");
  ASSERT_GE(walk.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(walk.begin(), walk.begin() + 5),
            (std::vector<std::string>{
                "move 0.10000 0.16667", "mark on",
                "text Zone 1 of 15 - place the instrument on the cross, then press Space or "
                "click.   Esc stops.",
                "mark off", "text"}));
  const std::vector<std::string> lines = sent();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"move 0.50000 0.50000", "rgb 0.0000 0.0000 0.0000", "mark on",
                                      std::string("text ") + BACK_TEXT}));
  EXPECT_TRUE(session->needs_placement);
  session->patch_show({{"rgb", {1, 1, 1}}, {"settle_ms", 0}});
  const std::vector<std::string> after = sent();
  EXPECT_EQ(std::vector<std::string>(after.end() - 7, after.end()),
            (std::vector<std::string>{"rgb 0.0000 0.0000 0.0000", "mark on",
                                      std::string("text ") + PLACE_TEXT, "mark off", "text",
                                      "surround 0 0 0", "rgb 255.0000 255.0000 255.0000"}));
}

TEST_F(RunsTest, UniformityLevelsGridsAndADarkCentre) {
  panel.black_y = 0;
  auto session = open_session();
  const Json reply = uniformity(
      *session,
      {{"grid", {{"rows", 1}, {"columns", "3"}}}, {"levels", {1, 0}}, {"white_settle_ms", 100}});
  EXPECT_EQ(reply["reference_zone"], 2);
  for (const Json& zone : reply["zones"]) {
    EXPECT_EQ(zone["levels"]["0"]["Y_change"], nullptr);
    EXPECT_EQ(zone["levels"]["0"]["xy"], nullptr);
    EXPECT_EQ(zone["levels"]["0"]["delta_uv"], nullptr);
    EXPECT_EQ(zone["contrast"], nullptr);
  }
  EXPECT_EQ(reply["summary"]["0"], (Json{{"Y_change", 0.0}, {"delta_uv", 0.0}, {"de00", 0.0}}));
  EXPECT_NEAR(clock.slept, 3 * (0.1 + 2.0), 1e-6);

  // One level: no contrast, and Y_change against the centre's white.
  const Json white_only = uniformity(*session, {{"levels", {1}}, {"wait_s", 5}});
  EXPECT_FALSE(white_only["zones"][0].contains("contrast"));
  EXPECT_EQ(white_only["grid"], (Json{{"rows", 3}, {"columns", 3}}));

  const std::pair<Json, std::string> bad[] = {
      {{{"grid", {{"rows", 4}, {"columns", 3}}}},
       "PatchError: a grid needs an odd number of rows and columns (a centre zone), up to 9"},
      {{{"grid", {{"rows", 11}, {"columns", 11}}}},
       "PatchError: a grid needs an odd number of rows and columns (a centre zone), up to 9"},
      {{{"grid", {{"columns", 3}}}},
       "PatchError: a grid needs an odd number of rows and columns (a centre zone), up to 9"},
      {{{"grid", "4x4"}}, "PatchError: grid is one of 3x3, 3x5, 5x5, or {rows, columns}"},
      {{{"grid", 3}}, "PatchError: grid is one of 3x3, 3x5, 5x5, or {rows, columns}"},
      {{{"levels", {1, "grey"}}}, "RequestError: levels must be numbers, not \"grey\""},
  };
  for (const auto& [command, error] : bad)
    EXPECT_EQ(error_of([&, &command = command] { uniformity(*session, command); }), error)
        << command.dump();
  session->close();
  EXPECT_EQ(error_of([&] { uniformity(*session, {}); }),
            "PatchError: no patch window: send patch_open first");
  EXPECT_EQ(error_of([&] { stability(*session, {}); }),
            "PatchError: no patch window: send patch_open first");
}

TEST_F(RunsTest, EscInAZoneFailsTheRunAndTheNextOpenStillAsksForThePlacement) {
  ScopedEnv esc("STANDIN_ESC_ON_CAPTION", "Zone 4 of 9");
  auto session = open_session();
  EXPECT_EQ(error_of([&] {
              uniformity(*session, {{"wait_s", 5}});
            }),
            "PatchError: the operator stopped the run (Esc)");
  EXPECT_TRUE(session->needs_placement);
  EXPECT_EQ(session->shown, 9);  // three zones of three levels
  fs::remove(folder_ / "painter.log");
  session->patch_open({{"wait_s", 0}});
  session->patch_show({{"rgb", {1, 1, 1}}, {"settle_ms", 0}});
  // The open's cross, then the re-placement before the patch.
  EXPECT_EQ(sent_from("text Place"),
            (std::vector<std::string>{std::string("text ") + PLACE_TEXT, "mark off", "text",
                                      "rgb 0.0000 0.0000 0.0000", "mark on",
                                      std::string("text ") + PLACE_TEXT, "mark off", "text",
                                      "surround 0 0 0", "rgb 255.0000 255.0000 255.0000"}));
}

TEST_F(RunsTest, StabilityRoundsAtSeveralLevels) {
  auto session = open_session();
  const Json reply =
      stability(*session, {{"minutes", 3}, {"interval_s", 60}, {"levels", {1, 0.5, 0}}});
  EXPECT_EQ(reply["minutes"], 3.0);
  EXPECT_EQ(reply["interval_s"], 60.0);
  EXPECT_EQ(reply["stopped_early"], false);
  for (const char* key : {"1", "0.5", "0"})
    EXPECT_EQ(reply["series"][key].size(), 4u) << key;
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[3], (Json{{"ok", true},
                             {"event", "stability"},
                             {"run_id", session->run_id},
                             {"sample", reply["series"]["1"][1]},
                             {"of_minutes", 3.0}}));
  // Taken when the reading came back: 4 s of white settle, 0.9 s, then 2 s more.
  EXPECT_EQ(reply["series"]["1"][1]["t_min"], 1.067);
  EXPECT_EQ(reply["series"]["0.5"][1]["t_min"], 1.082);
  EXPECT_EQ(reply["series"]["0"][1]["t_min"], 1.115);
  EXPECT_EQ(reply["series"]["0"][3]["xy"], nullptr);
  EXPECT_EQ(reply["summary"]["1"]["samples"], 4);
  // White is shown again between rounds and stays after the run.
  const std::vector<std::string> lines = sent();
  EXPECT_EQ(lines.back(), "rgb 255.0000 255.0000 255.0000");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "rgb 255.0000 255.0000 255.0000"), 1 + 4 + 4);
  EXPECT_EQ(
      reply["context"],
      (Json{{"display", "ABC:XY27Q:12AB34"}, {"correction", nullptr}, {"instrument_serial", ""}}));
}

TEST_F(RunsTest, StabilitySummaryOfASettlingWhite) {
  // Every 30 s for 10 minutes: the white creeps up, then from 4.5 minutes stays within 0.2 %
  // of the last sample, 100.1 (the black floor included).
  panel.white_series.clear();
  for (int k = 0; k < 21; ++k)
    panel.white_series.push_back(k < 9 ? 0.97 + 0.001 * k : (k % 2 ? 0.9985 : 1.0015));
  panel.white_series.back() = 1.0;
  SEND = [](const Json&) { throw std::runtime_error("the port is closed"); };  // ignored
  auto session = open_session();
  const Json reply = stability(*session, {{"minutes", "10"}});
  const Json& summary = reply["summary"]["1"];
  EXPECT_EQ(summary["samples"], 21);
  EXPECT_EQ(summary["settled_after_min"], 4.5);
  EXPECT_NEAR(summary["Y_first"].get<double>(), 97.1, 1e-9);
  EXPECT_NEAR(summary["Y_last"].get<double>(), 100.1, 1e-9);
  EXPECT_NEAR(summary["Y_change"].get<double>(), 3.0 / 97.1, 1e-9);
  EXPECT_NEAR(summary["Y_range"].get<double>(), (100.25 - 97.1) / 100.1, 1e-9);
  EXPECT_NEAR(summary["delta_uv_max"].get<double>(), 0, 1e-12);
  EXPECT_EQ(reply["series"]["1"][20]["t_min"], 10.0);
}

TEST_F(RunsTest, EscOrAFailureDuringStability) {
  {
    // Esc after the first show and two samples; the limits clamp the run to 120 minutes and
    // 5 s.
    ScopedEnv esc("STANDIN_ESC_AFTER_PAINTS", "3");
    auto session = open_session();
    const Json reply = stability(*session, {{"minutes", 500}, {"interval_s", 1}});
    EXPECT_EQ(reply["minutes"], 120.0);
    EXPECT_EQ(reply["interval_s"], 5.0);
    EXPECT_EQ(reply["stopped_early"], true);
    ASSERT_EQ(reply["series"]["1"].size(), 2u);
    EXPECT_EQ(reply["series"]["1"][1]["t_min"], 0.083);
    EXPECT_EQ(reply["summary"]["1"]["samples"], 2);
    EXPECT_EQ(events.size(), 2u);
  }
  {
    // An instrument error is not the end of the run: it fails the command.
    auto session = open_session();
    MEASURE = [](const Json&) -> HandlerResult { throw SdkError("the instrument is unplugged"); };
    EXPECT_EQ(error_of([&] { stability(*session, {}); }), "SdkError: the instrument is unplugged");
  }
}

}  // namespace
}  // namespace ov
