// The host on the simulated i1Pro: generations, calibration tracking, head sensor, key and
// unplugging, all driven by editing the scene file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hosts/i1pro_host/i1pro_host.h"
#include "hosts/i1pro_host/simulated_i1pro.h"
#include "runtime/dispatch.h"
#include "scripted_i1pro.h"

namespace ov {
namespace {

// Fixture for the host and for SDK objects that tests make directly. They share one Simulation,
// one scene file and one hand-driven clock, so a test changes the instrument by rewriting the file
// and then sends a command or calls tick. Direct replies come back from run; records the host
// sends by itself collect in sent.
class SimulatedI1ProTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the file name, so tests running side by side don't overwrite each
    // other's scene. Nothing is written here.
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

  // Replaces the whole scene: whatever `state` leaves out goes back to its default and does not
  // keep its last value. The stream is a temporary, so the file is closed and complete before the
  // next call reads it.
  void instrument(const Json& state) {
    std::ofstream(path) << Json({{"instruments", {{"i1pro", state}}}}).dump();
  }
  // Goes through the same handler table as real commands. A deferred result has no record yet, so
  // null Json stands for it.
  Json run(const Json& command) {
    auto result = dispatch(table, command, *get_logger(I1PRO_HOST_NAME));
    return result.deferred() ? Json() : result.record();
  }
  // The clock moves by a full poll interval first, so that the key poll is due when the idle tick
  // runs.
  void tick() {
    clock.now += BUTTON_POLL_SEC;
    host->idle_tick();
  }

  std::filesystem::path path;
  // Members are destroyed in reverse order: the host, which holds a pointer to the clock and a
  // callback into sent, must go before both.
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
  // The instrument is of generation 2, so the generation 3 entry counts no devices.
  EXPECT_EQ(hello["sdk"]["3"]["devices"], 0);
  EXPECT_EQ(hello["devices"], Json::parse(R"([{"index":0,"generation":2}])"));
  auto device = run({{"cmd", "open"}})["device"];
  EXPECT_EQ(device["generation"], 2);
  EXPECT_EQ(device["has_head_sensor"], false);
  // Without a head sensor the position stays unknown, although the scene puts the head on the
  // tile.
  EXPECT_EQ(device["head"], "unknown");
  EXPECT_EQ(run({{"cmd", "calibrate"}, {"type", "all"}})["modes"].size(), 4u);
  // Calibration needs the tile, so the head is lifted only once all modes are calibrated.
  instrument({{"generation", 2}, {"head", "free"}});
  auto reading = run({{"cmd", "measure"}, {"type", "reflectance"}});
  EXPECT_EQ(reading["mode"], "DualReflectanceSpot");
  EXPECT_EQ(reading["spectra"].size(), 2u);

  // The device is closed before the scene changes generation, and the next open finds the other
  // instrument.
  run({{"cmd", "close"}});
  instrument({{"generation", 3}, {"head", "tile"}});
  device = run({{"cmd", "open"}})["device"];
  EXPECT_EQ(device["generation"], 3);
  EXPECT_EQ(device["head"], "Standard;Ambient");
  EXPECT_EQ(run({{"cmd", "calibrate"}, {"type", "all"}})["modes"],
            Json({"ReflectanceSpot", "EmissionSpot", "AmbientLightSpot"}));
  instrument({{"generation", 3}, {"head", "free"}});
  reading = run({{"cmd", "measure"}, {"type", "reflectance"}});
  // Three spectra from a single reflectance mode, where generation 2 gave two from its dual mode.
  EXPECT_EQ(reading["spectra"].size(), 3u);
  EXPECT_GT(reading["lab"]["M1"][0].get<double>(), 90.0);
  // Ambient needs no calibration of its own here: "all" covered it while the head was on the tile.
  instrument({{"generation", 3}, {"head", "diffuser"}});
  reading = run({{"cmd", "measure"}, {"type", "ambient"}});
  EXPECT_NEAR(reading["illuminance_lux"].get<double>(), 500.0, 0.5);
}

// Calls the simulated SDK without the host, so each refusal comes from the simulator's own
// bookkeeping. Calibrations are kept per mode: one for EmissionSpot does not serve
// AmbientLightSpot.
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
  // Going back to the first mode needs no new calibration, so switching modes has not dropped it.
  ASSERT_EQ(sdk.set_option(devices[0], "MeasurementMode", "EmissionSpot"), 0);
  EXPECT_EQ(sdk.trigger(devices[0]), 0);
  EXPECT_GT(clock.slept, 0.0);  // measuring takes time

  instrument({{"head", "free"}});
  // The mode is valid and the instrument connected, which leaves the head's position as the reason
  // for the refusal.
  ASSERT_EQ(sdk.set_option(devices[0], "MeasurementMode", "AmbientLightSpot"), 0);
  EXPECT_EQ(sdk.calibrate(devices[0]), SIM_I1PRO_NOT_ON_TILE);
}

TEST_F(SimulatedI1ProTest, CalibratingOffTheTileFailsWithTheSimulatorsText) {
  instrument({{"head", "free"}});
  run({{"cmd", "open"}});
  // The code 11 and the words after it are the simulator's; the host puts the operation, the mode
  // and its question about the tile in front.
  EXPECT_EQ(run({{"cmd", "calibrate"}, {"type", "emission"}})["error"],
            "SdkError: Calibrate (EmissionSpot) - is the head on its white tile, diffuser off? "
            "failed (11): white tile not recognised - calibration aborted");
  // The scene names what is on the head, and the host reports the sensor's answer to it:
  // "polarizer" reads as M3.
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
  // One poll with the key up, so that the next one sees the press begin.
  tick();
  instrument({{"head", "free"}, {"key", true}});
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "reading");
  EXPECT_NEAR(sent[0]["Y"].get<double>(), 120.0, 0.5);
  // The release is polled too and must send nothing: the count below goes from one to two only
  // through the failed poll.
  instrument({{"head", "free"}, {"key", false}});
  tick();

  instrument({{"head", "free"}, {"connected", false}});
  // The head sensor is read before measuring, so the lost cable shows up there first. This error
  // is the command's own reply and does not land in sent.
  EXPECT_EQ(run({{"cmd", "measure"}})["error"],
            "SdkError: the head sensor reads nothing - is the instrument still connected? If "
            "not, plug it in and press Connect");
  tick();  // the key poll finds the cable gone and falls silent
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["error"], "button poll failed: Device not connected");
}

// Opens the device through `sdk` and calibrates `mode`; returns its handle.
I1ProDevice open_calibrated(SimulatedI1Pro& sdk, const char* mode) {
  std::vector<I1ProDevice> devices;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void. The empty list therefore needs its own check before devices[0] is touched.
  EXPECT_EQ(sdk.get_devices(devices), 0);
  EXPECT_EQ(devices.size(), 1u);
  if (devices.empty())
    return 0;
  EXPECT_EQ(sdk.open_device(devices[0]), 0);
  EXPECT_EQ(sdk.set_option(devices[0], "MeasurementMode", mode), 0);
  EXPECT_EQ(sdk.calibrate(devices[0]), 0);
  return devices[0];
}

TEST_F(SimulatedI1ProTest, SdkWideStateBelongsToTheLibraryOfEachGeneration) {
  instrument({{"head", "tile"}});
  // The host makes a binding for each hello and each open: they share the loaded library.
  SimulatedI1Pro opener(true, simulation);
  // Made with the same flag on the same simulation as `opener`, so both are views of one library;
  // the flag false below gives the other library.
  SimulatedI1Pro other(true, simulation);
  SimulatedI1Pro generation2(false, simulation);
  const auto device = open_calibrated(opener, "EmissionSpot");

  generation2.set_global("Reset", "All");  // another library: nothing changes
  EXPECT_EQ(opener.trigger(device), 0);
  std::vector<I1ProDevice> devices;
  // `other` never opened anything, yet it lists the device under the very handle that `opener`
  // uses.
  ASSERT_EQ(other.get_devices(devices), 0);
  EXPECT_EQ(devices, std::vector<I1ProDevice>{device});

  // A reset through one binding invalidates the handle in the other as well.
  other.set_global("Reset", "All");
  EXPECT_EQ(opener.trigger(device), SIM_I1PRO_BAD_HANDLE);
  EXPECT_EQ(other.last_error_text(), "invalid device handle");  // the library's last error
  // Opened again, the device has lost its mode and calibrations.
  ASSERT_EQ(opener.open_device(device), 0);
  // The missing mode is reported before the missing calibration, so a mode must be set to see the
  // second error.
  EXPECT_EQ(opener.trigger(device), SIM_I1PRO_NO_MODE);
  ASSERT_EQ(opener.set_option(device, "MeasurementMode", "EmissionSpot"), 0);
  EXPECT_EQ(opener.trigger(device), SIM_I1PRO_NOT_CALIBRATED);
}

TEST_F(SimulatedI1ProTest, AReplugStartsANewSessionWithANewHandle) {
  struct Case {
    const char* name;
    // Left empty when the absence goes unseen, so that only the session number tells of the
    // replug.
    std::vector<Json> unplug;  // scene states passed through, each seen by one call
  };
  const Case cases[] = {
      {"unplugged and plugged in again", {{{"connected", false}}}},
      {"replugged between two looks", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulation for each case, so no handles or calibrations carry over from the case
    // before.
    auto world = std::make_shared<sim::Simulation>(scene, load_color, clock);
    SimulatedI1Pro sdk(true, world);
    instrument({{"head", "tile"}});
    const auto old = open_calibrated(sdk, "EmissionSpot");
    for (const auto& state : c.unplug) {
      instrument(state);
      EXPECT_EQ(sdk.trigger(old), SIM_I1PRO_NOT_CONNECTED);
      EXPECT_EQ(sdk.last_error_text(), "Device not connected");
    }
    // After a seen unplug the session number can stay 0, since the gap itself ended the session.
    // With no state in between, the number goes to 1 and is the only sign of the change.
    instrument({{"head", "tile"}, {"session", c.unplug.empty() ? 1 : 0}});
    EXPECT_EQ(sdk.trigger(old), SIM_I1PRO_BAD_HANDLE);
    EXPECT_EQ(sdk.calibrate(old), SIM_I1PRO_BAD_HANDLE);
    std::vector<I1ProDevice> devices;
    ASSERT_EQ(sdk.get_devices(devices), 0);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_NE(devices[0], old);
    // Unlike after a reset, opening the old handle does not bring it back; the device must be
    // listed again for its new one.
    EXPECT_EQ(sdk.open_device(old), SIM_I1PRO_BAD_HANDLE);
    ASSERT_EQ(sdk.open_device(devices[0]), 0);
    ASSERT_EQ(sdk.set_option(devices[0], "MeasurementMode", "EmissionSpot"), 0);
    EXPECT_EQ(sdk.trigger(devices[0]), SIM_I1PRO_NOT_CALIBRATED);
  }
}

TEST_F(SimulatedI1ProTest, ASceneNeverReadFailsEveryCallWithItsProblem) {
  // Each pair is a scene text and a part of the message it must cause: broken syntax, a wrong
  // type, a value out of range, a wrong type inside the instrument, and an unknown call name.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {R"({"display": {"gamma": )", "parse error"},
      {R"({"display": {"gamma": "steep"}})", "scene member display.gamma: must be a number"},
      {R"({"instruments": {"i1pro": {"generation": 4}}})", "instruments.i1pro.generation"},
      {R"({"instruments": {"i1pro": {"modes": "EmissionSpot"}}})", "instruments.i1pro.modes"},
      {R"({"instruments": {"i1pro": {"fail": {"warp": {"code": 1}}}}})",
       "instruments.i1pro.fail.warp"},
  };
  for (const auto& [text, problem] : broken) {
    SCOPED_TRACE(text);
    std::ofstream(path) << text;
    // A new SceneSource each time, because one that has read a good scene would go on using it and
    // hide the problem.
    SimulatedI1Pro sdk(true,
                       std::make_shared<sim::Simulation>(std::make_shared<sim::SceneSource>(path)));
    // Listed as the defaults describe it, so that opening it tells what is wrong.
    std::vector<I1ProDevice> devices;
    ASSERT_EQ(sdk.get_devices(devices), 0);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(sdk.open_device(devices[0]), SIM_I1PRO_NO_SCENE);
    // rfind with position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(sdk.last_error_text().rfind("scene file " + path.string() + " unusable: ", 0), 0u)
        << sdk.last_error_text();
    EXPECT_NE(sdk.last_error_text().find(problem), std::string::npos) << sdk.last_error_text();
  }
  // The last broken text is still on disk and the fixture's own source has read nothing yet, so
  // the host meets the same problem on open.
  EXPECT_EQ(run({{"cmd", "open"}})["error"],
            "SdkError: OpenDevice failed (19): scene file " + path.string() +
                " unusable: scene member instruments.i1pro.fail.warp: the simulated i1Pro has no "
                "such call (get_devices, open_device, opt, set_option, calibrate, trigger, "
                "get_spectrum, button_status)");
}

TEST_F(SimulatedI1ProTest, ABrokenSceneIsNeverMeasuredAndAGoodOneIsKept) {
  // No file yet: the default world, which needs no head checks.
  run({{"cmd", "open"}});
  run({{"cmd", "calibrate"}, {"type", "emission"}});
  std::ofstream(path) << R"({"display": {"white_luminance": "bright"}})";
  // Calibration was done in the default world, but defaults don't count as a good scene read: a
  // first file that is broken refuses the measurement.
  const auto refused = run({{"cmd", "measure"}, {"type", "emission"}});
  EXPECT_EQ(refused["error"], "SdkError: TriggerMeasurement (emission) failed (19): scene file " +
                                  path.string() +
                                  " unusable: scene member display.white_luminance: must be a "
                                  "number");

  std::ofstream(path) << R"({"display": {"white_luminance": 80}})";
  // The session and its calibration outlived the refusal, so the corrected scene measures at once.
  EXPECT_NEAR(run({{"cmd", "measure"}, {"type", "emission"}})["Y"].get<double>(), 80.0, 0.5);
  std::ofstream(path) << R"({"display": {"white_luminance": "bright"}})";
  // Now a good scene has been read, so the broken edit is passed over and the luminance stays 80.
  EXPECT_NEAR(run({{"cmd", "measure"}, {"type", "emission"}})["Y"].get<double>(), 80.0, 0.5);
}

TEST_F(SimulatedI1ProTest, TheSceneScriptsFailuresOfSdkCalls) {
  struct Case {
    Json fail;
    Json command;
    std::string error;
  };
  // The scene's code and text reach the error as given; without a text, as for -3, it reads
  // "simulated failure".
  const Case cases[] = {
      {{{"calibrate", {{"code", 42}, {"text", "lamp failure"}}}},
       {{"cmd", "calibrate"}, {"type", "emission"}},
       "SdkError: Calibrate (EmissionSpot) - is the head on its white tile, diffuser off? failed "
       "(42): lamp failure"},
      {{{"get_spectrum", {{"code", -3}}}},
       {{"cmd", "measure"}, {"type", "emission"}},
       "SdkError: GetSpectrum M0 failed (-3): simulated failure"},
      // The SDK's word that the instrument is gone closes the host, in any letter case.
      {{{"trigger", {{"code", 7}, {"text", "DEVICE NOT CONNECTED"}}}},
       {{"cmd", "measure"}, {"type", "emission"}},
       "SdkError: the instrument is no longer connected - plug it in and press Connect; its "
       "calibration is lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Clears the failure of the case before, so that open and calibrate succeed and only the
    // command under test meets the new one.
    instrument(Json::object());
    run({{"cmd", "open"}});
    run({{"cmd", "calibrate"}, {"type", "emission"}});
    instrument({{"fail", c.fail}});
    EXPECT_EQ(run(c.command)["error"], c.error);
    run({{"cmd", "close"}});
  }
  EXPECT_EQ(run({{"cmd", "measure"}})["error"], "SdkError: no device open - send open first");
}

}  // namespace
}  // namespace ov
