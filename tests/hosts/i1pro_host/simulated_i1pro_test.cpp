// The host on the simulated i1Pro: generations, calibration tracking, head sensor, key and
// unplugging, all driven by editing the scene file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_common/dispatch.h"
#include "hosts/i1pro_host/i1pro_host.h"
#include "hosts/i1pro_host/simulated_i1pro.h"
#include "scripted_i1pro.h"

namespace ov {
namespace {

class SimulatedI1ProTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = std::filesystem::temp_directory_path() /
           ("ov-i1pro-sim-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json");
    scene = std::make_shared<sim::SceneSource>(path);
    simulation = std::make_shared<sim::Simulation>(scene, load_color, clock);
    I1ProHostDeps deps;
    deps.binding_factory = simulated_i1pro_factory(simulation);
    deps.clock = &clock;
    host = std::make_unique<I1ProHost>(std::move(deps));
    host->bind([this](const Json& record) { sent.push_back(record); });
    table = host->handlers();
  }
  void TearDown() override { std::filesystem::remove(path); }

  void instrument(const Json& state) {
    std::ofstream(path) << Json({{"instruments", {{"i1pro", state}}}}).dump();
  }
  Json run(const Json& command) {
    auto result = dispatch(table, command, *get_logger(I1PRO_HOST_NAME));
    return result.deferred() ? Json() : result.record();
  }
  void tick() {
    clock.now += BUTTON_POLL_SEC;
    host->idle_tick();
  }

  std::filesystem::path path;
  testing::FakeClock clock;
  std::shared_ptr<sim::SceneSource> scene;
  std::shared_ptr<sim::Simulation> simulation;
  std::vector<Json> sent;
  std::unique_ptr<I1ProHost> host;
  HandlerTable table;
};

TEST_F(SimulatedI1ProTest, EachGenerationOffersItsModesAndConditions) {
  instrument({{"generation", 2}, {"head", "tile"}});
  auto hello = run({{"cmd", "hello"}});
  EXPECT_EQ(hello["sdk"]["3"]["devices"], 0);
  EXPECT_EQ(hello["devices"], Json::parse(R"([{"index":0,"generation":2}])"));
  auto device = run({{"cmd", "open"}})["device"];
  EXPECT_EQ(device["generation"], 2);
  EXPECT_EQ(device["has_head_sensor"], false);
  EXPECT_EQ(device["head"], "unknown");
  EXPECT_EQ(run({{"cmd", "calibrate"}, {"type", "all"}})["modes"].size(), 4u);
  instrument({{"generation", 2}, {"head", "free"}});
  auto reading = run({{"cmd", "measure"}, {"type", "reflectance"}});
  EXPECT_EQ(reading["mode"], "DualReflectanceSpot");
  EXPECT_EQ(reading["spectra"].size(), 2u);

  run({{"cmd", "close"}});
  instrument({{"generation", 3}, {"head", "tile"}});
  device = run({{"cmd", "open"}})["device"];
  EXPECT_EQ(device["generation"], 3);
  EXPECT_EQ(device["head"], "Standard;Ambient");
  EXPECT_EQ(run({{"cmd", "calibrate"}, {"type", "all"}})["modes"],
            Json({"ReflectanceSpot", "EmissionSpot", "AmbientLightSpot"}));
  instrument({{"generation", 3}, {"head", "free"}});
  reading = run({{"cmd", "measure"}, {"type", "reflectance"}});
  EXPECT_EQ(reading["spectra"].size(), 3u);
  EXPECT_GT(reading["lab"]["M1"][0].get<double>(), 90.0);
  instrument({{"generation", 3}, {"head", "diffuser"}});
  reading = run({{"cmd", "measure"}, {"type", "ambient"}});
  EXPECT_NEAR(reading["illuminance_lux"].get<double>(), 500.0, 0.5);
}

TEST_F(SimulatedI1ProTest, TheSimulatorKeepsItsOwnCalibrations) {
  instrument({{"head", "tile"}});
  SimulatedI1Pro sdk(true, simulation);
  std::vector<I1ProDevice> devices;
  ASSERT_EQ(sdk.get_devices(devices), 0);
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(sdk.open_device(devices[0]), 0);
  ASSERT_EQ(sdk.set_option(devices[0], "MeasurementMode", "EmissionSpot"), 0);
  EXPECT_EQ(sdk.trigger(devices[0]), SIM_I1PRO_NOT_CALIBRATED);
  EXPECT_EQ(sdk.last_error_text(), "measurement mode EmissionSpot is not calibrated");
  EXPECT_EQ(sdk.calibrate(devices[0]), 0);
  ASSERT_EQ(sdk.set_option(devices[0], "MeasurementMode", "AmbientLightSpot"), 0);
  EXPECT_EQ(sdk.trigger(devices[0]), SIM_I1PRO_NOT_CALIBRATED);
  ASSERT_EQ(sdk.set_option(devices[0], "MeasurementMode", "EmissionSpot"), 0);
  EXPECT_EQ(sdk.trigger(devices[0]), 0);
  EXPECT_GT(clock.slept, 0.0);  // measuring takes time

  instrument({{"head", "free"}});
  ASSERT_EQ(sdk.set_option(devices[0], "MeasurementMode", "AmbientLightSpot"), 0);
  EXPECT_EQ(sdk.calibrate(devices[0]), SIM_I1PRO_NOT_ON_TILE);
}

TEST_F(SimulatedI1ProTest, CalibratingOffTheTileFailsWithTheSimulatorsText) {
  instrument({{"head", "free"}});
  run({{"cmd", "open"}});
  EXPECT_EQ(run({{"cmd", "calibrate"}, {"type", "emission"}})["error"],
            "SdkError: Calibrate (EmissionSpot) - is the head on its white tile, diffuser off? "
            "failed (11): white tile not recognised - calibration aborted");
  instrument({{"head", "polarizer"}});
  EXPECT_EQ(run({{"cmd", "head"}})["head"], "M3");
  instrument({{"head", "none"}});
  EXPECT_EQ(run({{"cmd", "head"}})["head"], "None");
  // A raw sensor answer is reported also where the head is left to the default.
  instrument({{"head_sensor", "Standard;M3"}});
  EXPECT_EQ(run({{"cmd", "head"}})["head"], "Standard;M3");
}

TEST_F(SimulatedI1ProTest, TheKeyAndTheCableLiveInTheScene) {
  instrument({{"head", "tile"}});
  run({{"cmd", "open"}});
  run({{"cmd", "calibrate"}, {"type", "emission"}});
  instrument({{"head", "free"}});
  run({{"cmd", "listen"}, {"type", "emission"}});
  tick();
  instrument({{"head", "free"}, {"key", true}});
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "reading");
  EXPECT_NEAR(sent[0]["Y"].get<double>(), 120.0, 0.5);
  instrument({{"head", "free"}, {"key", false}});
  tick();

  instrument({{"head", "free"}, {"connected", false}});
  EXPECT_EQ(run({{"cmd", "measure"}})["error"],
            "SdkError: the head sensor reads nothing - is the instrument still connected? If "
            "not, plug it in and press Connect");
  tick();  // the key poll finds the cable gone and falls silent
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["error"], "button poll failed: Device not connected");
}

}  // namespace
}  // namespace ov
