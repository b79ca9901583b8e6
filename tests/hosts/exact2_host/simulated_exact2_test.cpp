// The simulated eXact 2 under the real host, with the scene edited between steps.
#include "hosts/exact2_host/simulated_exact2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "hosts/exact2_host/exact2_host.h"
#include "support/host_harness.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// Each test rewrites the scene file, then sends a command or ticks the clock so that the host
// meets the new state.
class SimulatedExact2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time off each other's scene.
    path = fs::temp_directory_path() / ("ov-sim-exact2-" + std::to_string(::getpid()) + ".json");
    // Written before the simulation is built, so there is a scene from the start, with the head on
    // the tile where calibration succeeds.
    instrument({{"head", "tile"}});
    auto simulation = std::make_shared<sim::Simulation>(std::make_shared<sim::SceneSource>(path),
                                                        load_color, clock);
    Exact2HostDeps deps;
    deps.binding = simulated_exact2_binding(simulation);
    deps.clock = &clock;
    harness.attach(std::make_unique<Exact2InstrumentHost>(std::move(deps)));
  }
  void TearDown() override { fs::remove(path); }
  // Replaces the whole state, so a key left out is gone from the scene. The stream is a temporary
  // and closes before the rename, which swaps the file in one step: a reader sees the old scene or
  // the new one, not half of one.
  void instrument(const Json& state) {
    const auto tmp = path.string() + ".tmp";
    std::ofstream(tmp) << Json({{"instruments", {{SIM_EXACT2_NAME, state}}}}).dump();
    fs::rename(tmp, path);
  }

  fs::path path;
  // Declared before harness, whose initialiser uses it, and so destroyed after the host that holds
  // its address.
  testing::FakeClock clock;
  testing::HostHarness harness{clock, EXACT2_HOST_NAME, EXACT2_POLL_SEC};
};

TEST_F(SimulatedExact2Test, CalibratesOnItsTileAndReadsTheSceneUnderEachCondition) {
  harness.ok({{"cmd", "open"}});
  instrument({{"head", "free"}});
  EXPECT_EQ(harness.error({{"cmd", "calibrate"}}),
            "SdkError: the calibration was refused: [0x0211] white reference not recognised - "
            "is the instrument on its white reference?");
  instrument({{"head", "tile"}});
  harness.ok({{"cmd", "calibrate"}});
  // The polarizer adds M3 to M0, M1 and M2, hence four spectra.
  instrument({{"head", "free"}, {"polarizer", true}});
  const auto reading = harness.ok({{"cmd", "measure"}});
  EXPECT_EQ(reading["spectra"].size(), 4u);
  EXPECT_TRUE(reading["spectra"].contains("M3"));
  // Brightened paper reads bluer under M1 than under M2.
  EXPECT_LT(reading["lab"]["M1"][2].get<double>(), reading["lab"]["M2"][2].get<double>());
}

// Two ticks with the key down must give one event; a host that reported the key's level instead of
// its press would send two.
TEST_F(SimulatedExact2Test, APressIsLatchedUntilReadAndAnUnplugSilencesTheKey) {
  harness.ok({{"cmd", "open"}});
  harness.ok({{"cmd", "calibrate"}});
  harness.ok({{"cmd", "listen"}, {"type", "reflectance"}});
  harness.tick(1);
  instrument({{"head", "free"}, {"key", true}});
  harness.tick(1);
  harness.tick(1);  // still held: one press, one reading
  instrument({{"head", "free"}, {"key", false}});
  harness.tick(1);
  ASSERT_EQ(harness.sent.size(), 1u);
  EXPECT_EQ(harness.sent[0]["event"], "reading");

  instrument({{"connected", false}});
  // The failed key read sends one error event and drops the device. The measure that follows is
  // therefore told to open first, and open fails because the scene is still unplugged.
  harness.tick(1);
  ASSERT_EQ(harness.sent.size(), 2u);
  EXPECT_EQ(harness.sent[1]["error"], "button poll failed: eXact 2 not connected");
  EXPECT_EQ(harness.error({{"cmd", "measure"}}), "SdkError: no device open - send open first");
  EXPECT_EQ(harness.error({{"cmd", "open"}}),
            "SdkError: cannot connect over USB: no eXact 2 found on USB");
}

TEST(SimulatedExact2Entry, RefusesACallItDoesNotHave) {
  // An unknown call name under "fail" throws instead of being ignored, so a misspelt scene cannot
  // pass unnoticed.
  EXPECT_THROW(read_sim_exact2_entry(Json::parse(R"({"fail": {"get_head": {}}})"), "x"),
               std::runtime_error);
  EXPECT_TRUE(read_sim_exact2_entry(Json::parse(R"({"polarizer": true})"), "x").polarizer);
}

}  // namespace
}  // namespace ov
