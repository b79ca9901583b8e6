// The simulated SpectroDens under the real host, with the scene edited between steps.
#include "hosts/spectrodens_host/simulated_spectrodens.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "hosts/spectrodens_host/spectrodens_host.h"
#include "support/host_harness.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// Runs the real SpectroDensHost on a simulated instrument whose state is a JSON scene file that
// the tests rewrite as they go. The simulation feeds both the library factory and the bus probe,
// so the host sees a scene edit only when it next calls one of them, mostly on a harness tick.
// Direct answers come back from ok() and error(), while late replies and events gather in
// harness.sent. The last test leaves the host out and calls the simulated library itself.
class SimulatedSpectroDensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = fs::temp_directory_path() / ("ov-sim-dens-" + std::to_string(::getpid()) + ".json");
    instrument({{"head", "tile"}});
    simulation = std::make_shared<sim::Simulation>(std::make_shared<sim::SceneSource>(path),
                                                   load_color, clock);
    SpectroDensHostDeps deps;
    deps.library_factory = simulated_spectrodens_factory(simulation);
    deps.usb_present = simulated_spectrodens_bus(simulation);
    deps.clock = &clock;
    harness.attach(std::make_unique<SpectroDensHost>(std::move(deps)));
  }
  void TearDown() override { fs::remove(path); }
  // Replaces the whole scene: a member not passed again is gone, and the head falls back to
  // "free".
  void instrument(Json state) {
    state["head"] = state.value("head", "free");
    const auto tmp = path.string() + ".tmp";
    std::ofstream(tmp) << Json({{"instruments", {{SIM_SPECTRODENS_NAME, state}}}}).dump();
    // The temporary stream is closed by the end of its statement, so the rename puts a complete
    // file in place and a reader never meets half a scene.
    fs::rename(tmp, path);
  }
  void run_for(double seconds) {
    const double end = clock.now + seconds;
    while (clock.now < end)
      harness.tick();
  }
  // Presses and releases the button with the scene's other members `state`.
  void press(Json state = Json::object()) {
    state["key"] = true;
    instrument(state);
    // The host must tick while the key is down, or the second write would replace the press before
    // it was read.
    harness.tick();
    state["key"] = false;
    instrument(state);
  }

  fs::path path;
  testing::FakeClock clock;
  std::shared_ptr<sim::Simulation> simulation;
  // Initialised from the clock, so it has to stay declared after it.
  testing::HostHarness harness{clock, SPECTRODENS_HOST_NAME, SPECTRODENS_POLL_SEC};
};

TEST_F(SimulatedSpectroDensTest, APressReadsThreeConditionsOfTheSceneSample) {
  harness.ok({{"cmd", "open"}});
  harness.ok({{"cmd", "calibrate"}});
  EXPECT_EQ(harness.run({{"cmd", "measure"}, {"id", 1}}), Json());
  press();
  run_for(2);
  ASSERT_EQ(harness.sent.size(), 1u);
  const auto& reading = harness.sent[0];
  EXPECT_EQ(reading["ok"], true);
  EXPECT_EQ(reading["spectra"].size(), 3u);
  // Index 2 is b*. M1 light contains UV, which makes paper brighteners glow blue, and M2 cuts it,
  // so M1 must come out bluer.
  EXPECT_LT(reading["lab"]["M1"][2].get<double>(), reading["lab"]["M2"][2].get<double>());
}

TEST_F(SimulatedSpectroDensTest, AnUndeliveredConditionAndTheCalButtonFromTheScene) {
  harness.ok({{"cmd", "open"}});
  instrument({{"cal_button", true}});
  harness.tick();
  ASSERT_EQ(harness.sent.size(), 1u);
  EXPECT_EQ(harness.sent[0]["event"], "calibrated");
  harness.ok({{"cmd", "listen"}, {"type", "reflectance"}});
  press({{"undelivered", {"M2"}}});
  // Covers two filter settles, the full wait for the M2 sample that never comes, and a second to
  // spare.
  run_for(DENS_FILTER_SETTLE_SEC * 2 + DENS_SAMPLE_WAIT_SEC + 1);
  ASSERT_EQ(harness.sent.size(), 2u);
  EXPECT_EQ(harness.sent[1]["event"], "reading");
  EXPECT_EQ(harness.sent[1]["missing_conditions"], Json({"M2"}));
  EXPECT_EQ(harness.sent[1]["note"], "M2 not delivered by the instrument");
}

TEST_F(SimulatedSpectroDensTest, AnInstrumentOnTheBusThatDoesNotAnswer) {
  instrument({{"answers", false}});
  EXPECT_EQ(harness.ok({{"cmd", "hello"}})["usb_present"], true);
  EXPECT_EQ(harness.error({{"cmd", "open"}}),
            "SdkError: the SpectroDens is on USB but does not answer - switch it off and on "
            "again, then Connect");
  instrument({{"connected", false}});
  EXPECT_EQ(harness.error({{"cmd", "open"}}),
            "SdkError: no SpectroDens found - check that it is switched on and on its USB cable");
}

TEST_F(SimulatedSpectroDensTest, NothingArrivesUnlessTheHostServicesTheRunLoop) {
  auto library = simulated_spectrodens_factory(simulation)();
  std::vector<int> events;
  library->dens_init([&](int event) { events.push_back(event); });
  EXPECT_TRUE(events.empty());
  library->run_loop(0.01);
  EXPECT_EQ(events, std::vector<int>{DENS_CONNECTED});
  instrument({{"connected", false}});
  // The unplug is noticed by the run_loop call that follows the edit, not by the edit itself.
  library->run_loop(0.01);
  EXPECT_EQ(events.back(), DENS_DISCONNECTED);
}

}  // namespace
}  // namespace ov
