// The real ov-myiro1-host on the simulated instrument, whose SDK speaks from its own thread,
// driven frame by frame while the test edits the scene file: calibration, readings on the
// instrument's grid, a key press, an event that comes twice, and an unplug.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "support/protocol_log.h"
#include "support/scene_reads.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class Myiro1Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-myiro1-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    scene_ = dir_ / "scene.json";
    reads_.emplace(scene_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
    ::setenv("OV_SIMULATE", "myiro1", 1);
    ::setenv("OV_SIM_SCENE", scene_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the scene in one step, as an editor saving the file would.
  void instrument(const Json& state) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"myiro1", state}}}}).dump();
    fs::rename(tmp, scene_);
  }
  void send(ChildProcess& host, const Json& command) {
    ASSERT_TRUE(host.write(frame_bytes(command.dump())));
  }
  Json next(ChildProcess& host) {
    const auto payload = testing::read_host_frame(
        "ov-myiro1-host",
        [&](char* buffer, std::size_t size) { return host.read_some(buffer, size); });
    if (!payload)
      return Json();
    return Json::parse(*payload);
  }
  Json ask(ChildProcess& host, const Json& command) {
    send(host, command);
    return next(host);
  }
  // The SDK's thread looks at the scene every 20 ms while a measure condition is set, and fires
  // on a press it saw begin; idle ticks read the scene too. A change of the key stands until
  // the scene has been read often enough for that thread to be among the readers.
  void let_ticks_pass() { reads_->wait(); }

  fs::path dir_;
  fs::path scene_;
  std::optional<ov::testing::SceneReads> reads_;
};

TEST_F(Myiro1Program, ASessionOnTheSimulatedInstrument) {
  instrument({{"ports",
               {{{"name", "MYIRO-1 (Wi-Fi)"}, {"connection", "WiFi"}},
                {{"name", "MYIRO-1 (USB)"}, {"connection", "USB"}}}}});
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-myiro1-host").string(), {});

  const auto hello = ask(host, {{"cmd", "hello"}, {"id", 1}});
  EXPECT_EQ(hello["devices"].size(), 2u);
  EXPECT_EQ(hello["devices"][0]["connection"], "WiFi");
  EXPECT_EQ(ask(host, {{"cmd", "open"}, {"id", 2}})["device"]["connection"], "USB");
  EXPECT_EQ(ask(host, {{"cmd", "listen"}, {"type", "emission"}, {"id", 3}})["live"], false);
  EXPECT_EQ(ask(host, {{"cmd", "calibrate"}, {"type", "all"}, {"id", 4}})["types"].size(), 3u);

  instrument({{"events", "twice"}});
  const auto white = ask(host, {{"cmd", "measure"}, {"id", 5}});
  EXPECT_NEAR(white["Y"].get<double>(), 120.0, 1.0);
  EXPECT_EQ(white["wavelengths"].size(), 75u);
  EXPECT_EQ(white["device"]["source"], "FDX LVXY");
  EXPECT_TRUE(white.contains("ommi"));

  // The key armed by the listening condition: a press comes back as a reading event.
  instrument(Json::object());
  let_ticks_pass();
  instrument({{"key", true}});
  const auto event = next(host);
  EXPECT_EQ(event["event"], "reading");
  EXPECT_EQ(event["type"], "emission");
  EXPECT_EQ(event["ok"], true);
  instrument(Json::object());
  let_ticks_pass();

  // ommi of primaries on the instrument's 5 nm grid: the white's light cut into three bands.
  Json grid = Json::array();
  Json bands = {{"R", Json::array()}, {"G", Json::array()}, {"B", Json::array()}};
  for (std::size_t i = 0; i < white["wavelengths"].size(); ++i) {
    const int nm = white["wavelengths"][i].get<int>();
    const double value = white["spectrum"][i].get<double>();
    grid.push_back(nm);
    bands["R"].push_back(nm >= 580 ? value : 0.0);
    bands["G"].push_back(nm >= 490 && nm < 580 ? value : 0.0);
    bands["B"].push_back(nm < 490 ? value : 0.0);
  }
  const auto ommi =
      ask(host, {{"cmd", "ommi"}, {"spectra", bands}, {"wavelengths", grid}, {"id", 6}});
  EXPECT_EQ(ommi["ok"], true) << ommi;
  EXPECT_EQ(ommi["white_from"], "R+G+B");

  // Unplugged while listening: the SDK says DISCONNECT and the host lets the instrument go.
  instrument({{"connected", false}});
  const auto gone = next(host);
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["error"],
            "SdkError: the emission measurement did not complete: the SDK ended on DISCONNECT, "
            "error NOT_CONNECTED");
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"id", 7}})["error"],
            "SdkError: no device open - send open first");

  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
}

TEST_F(Myiro1Program, WithoutSimulationTheVendorLibraryIsLookedFor) {
  ::setenv("OV_SIMULATE", "nix", 1);
  ::setenv("OV_MYIRO1_SDK_DIR", dir_.c_str(), 1);
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-myiro1-host").string(), {});
  const auto hello = ask(host, {{"cmd", "hello"}});
  EXPECT_EQ(hello["sdk"], false);
  const auto detail = hello["error_detail"].get<std::string>();
  EXPECT_EQ(detail.rfind("cannot load the FDX SDK: ", 0), 0u) << detail;
  EXPECT_NE(detail.find((dir_ / "libFDXSDK.dylib").string()), std::string::npos) << detail;
  EXPECT_EQ(ask(host, {{"cmd", "open"}})["ok"], false);
  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
  ::unsetenv("OV_MYIRO1_SDK_DIR");
}

}  // namespace
}  // namespace ov
