// The host on the simulated MYIRO-1, whose events come from the simulated SDK's own thread,
// with a live scene: readings and the instrument's own colorimetry, the final event that
// never comes, comes late or comes twice, a key press, and the Wi-Fi link dropping
// mid-reading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hosts/myiro1_host/myiro1_host.h"
#include "hosts/myiro1_host/simulated_myiro1.h"
#include "support/host_harness.h"

namespace ov {
namespace {

class SimulatedMyiro1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    path = std::filesystem::temp_directory_path() /
           ("ov-myiro1-sim-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json");
    auto scene = std::make_shared<sim::SceneSource>(path);
    auto simulation = std::make_shared<sim::Simulation>(scene, load_color, clock);
    Myiro1HostDeps deps;
    deps.sdk_factory = simulated_myiro1_factory(simulation);
    deps.clock = &clock;
    deps.flag_wait_sec = 0.001;
    harness.attach(std::make_unique<Myiro1Host>(std::move(deps)));
  }
  void TearDown() override {
    harness.close();
    std::filesystem::remove(path);
  }

  void instrument(const Json& state) {
    const auto tmp = path.string() + ".tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"myiro1", state}}}}).dump();
    // The SDK's thread reads the scene while a measure condition is set; on Windows a file
    // being read cannot be replaced, so the edit is tried again a moment later.
    for (int attempt = 0;; ++attempt) {
      std::error_code error;
      std::filesystem::rename(tmp, path, error);
      if (!error)
        return;
      ASSERT_LT(attempt, 100) << error.message();
      pause(0.01);
    }
  }
  // Idle ticks, with real time for the SDK's thread between them, until something was sent
  // (a few seconds at most).
  void tick_until_sent() {
    for (int i = 0; i < 500 && harness.sent.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      harness.tick();
    }
  }
  static void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  std::filesystem::path path;
  testing::FakeClock clock;
  testing::HostHarness harness{clock, MYIRO1_HOST_NAME, MYIRO1_POLL_SEC};
};

TEST_F(SimulatedMyiro1Test, ReadingsCarryTheInstrumentsOwnSlightlyDifferentColorimetry) {
  instrument(Json::object());
  harness.ok({{"cmd", "open"}});
  harness.ok({{"cmd", "calibrate"}, {"type", "all"}});

  const auto white = harness.ok({{"cmd", "measure"}, {"type", "emission"}});
  EXPECT_EQ(white["wavelengths"].size(), 75u);
  EXPECT_NEAR(white["Y"].get<double>(), 120.0, 1.0);
  const auto own = white["device"];
  EXPECT_EQ(own["source"], "FDX LVXY");
  const double luminance = own["luminance_cd_m2"].get<double>();
  EXPECT_NEAR(luminance, white["Y"].get<double>(), 0.05 * luminance);
  EXPECT_NE(luminance, white["Y"].get<double>());
  EXPECT_NEAR(own["x"].get<double>(), white["xy"][0].get<double>(), 0.01);

  const auto room = harness.ok({{"cmd", "measure"}, {"type", "ambient"}});
  EXPECT_EQ(room["device"]["source"], "FDX EVTDUV");
  EXPECT_NEAR(room["device"]["cct"].get<double>(), room["cct"].get<double>(), 300);

  const auto paper = harness.ok({{"cmd", "measure"}, {"type", "reflectance"}});
  EXPECT_EQ(paper["spectra"].size(), 3u);
  EXPECT_EQ(paper["device"]["lab"].size(), 3u);
  EXPECT_NEAR(paper["device"]["lab"]["M2"][0].get<double>(), paper["lab"]["M2"][0].get<double>(),
              1.0);
}

TEST_F(SimulatedMyiro1Test, AFinalEventThatNeverComesLateOrTwiceLeavesTheNextReadingSound) {
  instrument(Json::object());
  harness.ok({{"cmd", "open"}});
  harness.ok({{"cmd", "calibrate"}, {"type", "emission"}});

  instrument({{"events", "never"}});
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "SdkError: the emission measurement timed out after 15 s");

  // Late: the host has given up when it comes, and it does not answer the next reading.
  instrument({{"events", "late"}, {"late_sec", 2.0}});
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "SdkError: the emission measurement timed out after 15 s");
  pause(2.5);
  instrument(Json::object());
  EXPECT_EQ(harness.ok({{"cmd", "measure"}})["seq"], 3);

  // Twice: the reading is taken once, and the echo does not pass for a key press.
  instrument({{"events", "twice"}});
  EXPECT_EQ(harness.ok({{"cmd", "measure"}})["seq"], 4);
  pause(0.3);
  harness.ok({{"cmd", "listen"}, {"type", "emission"}});
  for (int i = 0; i < 10; ++i) {
    pause(0.01);
    harness.tick();
  }
  EXPECT_TRUE(harness.sent.empty());
}

TEST_F(SimulatedMyiro1Test, AKeyPressArrivesAsAnEventOfTheSdk) {
  instrument(Json::object());
  harness.ok({{"cmd", "open"}});
  harness.ok({{"cmd", "calibrate"}, {"type", "ambient"}});
  EXPECT_EQ(harness.ok({{"cmd", "listen"}, {"type", "ambient"}})["live"], true);
  harness.tick();
  instrument({{"key", true}});
  tick_until_sent();
  ASSERT_EQ(harness.sent.size(), 1u);
  EXPECT_EQ(harness.sent[0]["event"], "reading");
  EXPECT_EQ(harness.sent[0]["type"], "ambient");
  EXPECT_NEAR(harness.sent[0]["illuminance_lux"].get<double>(), 500.0, 5.0);
  EXPECT_EQ(harness.sent[0]["fitted"], "the ambient diffuser");
}

TEST_F(SimulatedMyiro1Test, TheWifiLinkDroppingMidReadingLetsTheInstrumentGo) {
  const Json wifi = {{"ports", {{{"name", "MYIRO-1 (Wi-Fi)"}, {"connection", "WiFi"}}}}};
  Json dropping = wifi;
  dropping["wifi_drop"] = true;
  instrument(dropping);
  EXPECT_EQ(harness.ok({{"cmd", "open"}})["device"]["connection"], "WiFi");
  harness.ok({{"cmd", "calibrate"}, {"type", "emission"}});
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "SdkError: the emission measurement did not complete: the SDK ended on DISCONNECT, "
            "error LINK_LOST");
  EXPECT_EQ(harness.host().calibrated_for("emission"), false);

  // Back on the network, the operator opens and calibrates again.
  instrument(wifi);
  EXPECT_FALSE(harness.ok({{"cmd", "open"}}).contains("already_open"));
  harness.ok({{"cmd", "calibrate"}, {"type", "emission"}});
  EXPECT_EQ(harness.ok({{"cmd", "measure"}})["type"], "emission");
}

}  // namespace
}  // namespace ov
