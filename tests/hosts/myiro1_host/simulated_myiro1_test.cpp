// The host on the simulated MYIRO-1, whose events come from the simulated SDK's own thread,
// with a live scene: readings and the instrument's own colorimetry, the final event that
// never comes, comes late or comes twice, a key press, and the Wi-Fi link dropping
// mid-reading.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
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
    deps.log = std::make_shared<spdlog::logger>(MYIRO1_HOST_NAME, log_lines);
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
  // A line the host logged, possibly from the SDK's thread, contains `text`.
  bool logged(const std::string& text) const {
    const auto lines = log_lines->last_formatted();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
  static void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  std::filesystem::path path;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_lines =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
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
  harness.ok({{"cmd", "listen"}, {"type", "emission"}});

  instrument({{"events", "never"}});
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "SdkError: the emission measurement timed out after 15 s");

  // Late: the host has given up when it comes, and the key armed again meanwhile takes it for
  // no press.
  instrument({{"events", "late"}, {"late_sec", 2.0}});
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "SdkError: the emission measurement timed out after 15 s");
  harness.tick();
  for (int i = 0; i < 1000 && !logged("SDK event MEASURE_COMPLETE ignored"); ++i) {
    pause(0.01);
    harness.tick();
  }
  ASSERT_TRUE(logged("SDK event MEASURE_COMPLETE ignored"));
  harness.tick();
  EXPECT_TRUE(harness.sent.empty());
  instrument(Json::object());
  EXPECT_EQ(harness.ok({{"cmd", "measure"}})["seq"], 3);

  // Twice: each calibration and reading is taken once, and no echo passes for the next one's
  // end or for a key press.
  instrument({{"events", "twice"}});
  for (int round = 0; round < 3; ++round) {
    const auto done = harness.ok({{"cmd", "calibrate"}, {"type", "all"}});
    EXPECT_EQ(done["types"].size(), 3u);
    EXPECT_EQ(harness.ok({{"cmd", "measure"}, {"type", "ambient"}})["type"], "ambient");
  }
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
