// The host on the simulated i1Studio with a live scene: the knob turned while the host runs,
// the key, and unplugging, all by editing the scene file between steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hosts/i1studio_host/i1studio_host.h"
#include "hosts/i1studio_host/simulated_i1studio.h"
#include "support/host_harness.h"

namespace ov {
namespace {

class SimulatedI1StudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = std::filesystem::temp_directory_path() /
           ("ov-i1studio-sim-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json");
    auto scene = std::make_shared<sim::SceneSource>(path);
    auto simulation = std::make_shared<sim::Simulation>(scene, load_color, clock);
    I1StudioHostDeps deps;
    deps.binding_factory = simulated_i1studio_factory(simulation);
    deps.clock = &clock;
    harness.attach(std::make_unique<I1StudioHost>(std::move(deps)));
  }
  void TearDown() override { std::filesystem::remove(path); }

  void instrument(const Json& state) {
    const auto tmp = path.string() + ".tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"i1studio", state}}}}).dump();
    std::filesystem::rename(tmp, path);
  }

  std::filesystem::path path;
  testing::FakeClock clock;
  testing::HostHarness harness{clock, I1STUDIO_HOST_NAME, I1STUDIO_POLL_SEC};
};

TEST_F(SimulatedI1StudioTest, TheKnobTurnedMidSessionIsReadWhenACommandNeedsIt) {
  instrument({{"knob", "WhiteTile"}});
  EXPECT_EQ(harness.ok({{"cmd", "open"}})["device"]["knob"], "WhiteTile");
  harness.ok({{"cmd", "calibrate"}, {"type", "all"}});
  EXPECT_EQ(harness.ok({{"cmd", "knob"}})["calibration_age_sec"], 0);

  // Turned while the host runs: a command needing another position is refused, and the next
  // command after the turn goes ahead.
  EXPECT_EQ(harness.error({{"cmd", "measure"}, {"type", "emission"}}),
            "SdkError: turn the wheel to the measuring position (sensor down on the sample or "
            "against the screen) for a emission measurement - it is on 'WhiteTile'");
  instrument({{"knob", "Substrate"}});
  const auto white = harness.ok({{"cmd", "measure"}, {"type", "emission"}});
  EXPECT_NEAR(white["Y"].get<double>(), 120.0, 0.5);
  EXPECT_EQ(white["knob"], "Substrate");
  const auto paper = harness.ok({{"cmd", "measure"}, {"type", "reflectance"}});
  EXPECT_TRUE(paper["spectra"].contains("M2"));

  instrument({{"knob", "Ambient"}});
  const auto room = harness.ok({{"cmd", "measure"}, {"type", "ambient"}});
  EXPECT_NEAR(room["illuminance_lux"].get<double>(), 500.0, 0.5);
  EXPECT_EQ(harness.error({{"cmd", "calibrate"}}),
            "SdkError: turn the wheel to the calibration position for calibration - it is on "
            "'Ambient'");
  // The simulated SDK refuses too when the host cannot see the knob.
  instrument({{"knob", "Ambient"}, {"fail", {{"sensor_position", {{"code", 6}}}}}});
  EXPECT_EQ(harness.error({{"cmd", "calibrate"}}),
            "SdkError: Calibrate (reflectance, 1 of 1; the wheel reads 'Unknown', none done) "
            "failed (11): calibration needs the white tile position - wheel is on Ambient");
}

TEST_F(SimulatedI1StudioTest, AKeyPressMeasuresTheListenTypeAndAnUnplugSilencesIt) {
  instrument({{"knob", "WhiteTile"}});
  harness.ok({{"cmd", "open"}});
  harness.ok({{"cmd", "calibrate"}, {"type", "all"}});
  instrument({{"knob", "Substrate"}});
  harness.ok({{"cmd", "listen"}, {"type", "emission"}});
  harness.tick();
  instrument({{"knob", "Substrate"}, {"key", true}});
  harness.tick();
  ASSERT_EQ(harness.sent.size(), 1u);
  EXPECT_EQ(harness.sent[0]["type"], "emission");
  EXPECT_EQ(harness.sent[0]["mode"], "SingleEmission");
  EXPECT_NEAR(harness.sent[0]["Y"].get<double>(), 120.0, 0.5);

  instrument({{"connected", false}});
  harness.tick();
  ASSERT_EQ(harness.sent.size(), 2u);
  EXPECT_EQ(harness.sent[1]["error"], "button poll failed: Device not connected");
  EXPECT_EQ(harness.host().calibrated_for("emission"), false);

  // Plugged in again, the instrument has lost its calibrations: so has the host.
  instrument({{"knob", "Substrate"}});
  harness.ok({{"cmd", "open"}});
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "SdkError: calibrate first: no emission calibration in this session");
}

}  // namespace
}  // namespace ov
