// The real ov-i1pro-host on the simulated instrument, driven frame by frame while the test
// edits the scene file: calibration, each measurement type, and readings fired by the key.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "support/protocol_log.h"
#include "support/scene_reads.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class I1ProProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-i1pro-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    scene_ = dir_ / "scene.json";
    reads_.emplace(scene_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
    ::setenv("OV_SIMULATE", "nix,i1pro", 1);
    ::setenv("OV_SIM_SCENE", scene_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the scene in one step, as an editor saving the file would.
  void instrument(const Json& state) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"i1pro", state}}}}).dump();
    fs::rename(tmp, scene_);
  }
  void send(ChildProcess& host, const Json& command) {
    ASSERT_TRUE(host.write(frame_bytes(command.dump())));
  }
  Json next(ChildProcess& host) {
    const auto payload = testing::read_host_frame(
        "ov-i1pro-host",
        [&](char* buffer, std::size_t size) { return host.read_some(buffer, size); });
    if (!payload)
      return Json();
    return Json::parse(*payload);
  }
  Json ask(ChildProcess& host, const Json& command) {
    send(host, command);
    return next(host);
  }
  // The host polls the key on idle ticks, each poll a read of the scene; a listening host fires
  // on a press it saw begin, so a change of the key must stand until the host has read it.
  void let_ticks_pass() { reads_->wait(); }

  fs::path dir_;
  fs::path scene_;
  std::optional<ov::testing::SceneReads> reads_;
};

TEST_F(I1ProProgram, ASessionOnTheSimulatedInstrument) {
  instrument({{"head", "tile"}});
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-i1pro-host").string(), {});

  const auto hello = ask(host, {{"cmd", "hello"}, {"id", 1}});
  EXPECT_EQ(hello["sdk"]["3"], Json({{"loaded", true}, {"devices", 1}}));
  EXPECT_EQ(hello["devices"], Json::parse(R"([{"index":0,"generation":3}])"));

  const auto open = ask(host, {{"cmd", "open"}, {"id", 2}});
  EXPECT_EQ(open["device"]["head"], "Standard;Ambient");
  EXPECT_EQ(ask(host, {{"cmd", "calibrate"}, {"type", "all"}, {"id", 3}})["mode"],
            "AmbientLightSpot");
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"type", "ambient"}, {"id", 4}})["error"],
            "SdkError: lift the instrument off its calibration tile, then attach the diffuser - "
            "the tile reads the same as the diffuser on the head sensor");

  instrument({{"head", "free"}});
  const auto paper = ask(host, {{"cmd", "measure"}, {"type", "reflectance"}, {"id", 5}});
  EXPECT_EQ(paper["spectra"].size(), 3u);
  const auto white = ask(host, {{"cmd", "measure"}, {"type", "emission"}, {"id", 6}});
  EXPECT_NEAR(white["Y"].get<double>(), 120.0, 0.5);
  EXPECT_EQ(white["seq"], 2);  // the refused ambient reading never reached the instrument

  instrument({{"head", "diffuser"}});
  const auto room = ask(host, {{"cmd", "measure"}, {"type", "ambient"}, {"id", 7}});
  EXPECT_NEAR(room["illuminance_lux"].get<double>(), 500.0, 0.5);

  // A free press of the key measures the type last measured.
  instrument({{"head", "free"}});
  EXPECT_EQ(ask(host, {{"cmd", "listen"}, {"type", "emission"}, {"id", 8}})["listening"],
            "emission");
  let_ticks_pass();
  instrument({{"head", "free"}, {"key", true}});
  const auto event = next(host);
  EXPECT_EQ(event["event"], "reading");
  EXPECT_EQ(event["trigger"], "button");
  EXPECT_EQ(event["type"], "emission");
  EXPECT_FALSE(event.contains("id"));
  EXPECT_NEAR(event["Y"].get<double>(), 120.0, 0.5);
  instrument({{"head", "free"}, {"key", false}});
  let_ticks_pass();

  // A measure that waits for the key answers late, when it is pressed.
  send(host, {{"cmd", "measure"}, {"type", "emission"}, {"trigger", "button"}, {"id", 9}});
  EXPECT_EQ(ask(host, {{"cmd", "ping"}, {"id", 10}})["id"], 10);
  instrument({{"head", "free"}, {"key", true}});
  const auto late = next(host);
  EXPECT_EQ(late["ok"], true);
  EXPECT_EQ(late["cmd"], "measure");
  EXPECT_EQ(late["id"], 9);
  EXPECT_EQ(late["type"], "emission");

  // Unplugged: the sensor reads nothing, and the key falls silent with a word.
  instrument({{"connected", false}});
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"id", 11}})["error"],
            "SdkError: the head sensor reads nothing - is the instrument still connected? If "
            "not, plug it in and press Connect");
  const auto silent = next(host);
  EXPECT_EQ(silent["error"], "button poll failed: Device not connected");

  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
}

TEST_F(I1ProProgram, APortClosedWhileAButtonWaitIsArmedStillClosesTheInstrument) {
  instrument({{"head", "tile"}});
  ::testing::internal::CaptureStderr();  // before the start: the host inherits it
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-i1pro-host").string(), {});
  EXPECT_EQ(ask(host, {{"cmd", "open"}, {"id", 1}})["ok"], true);
  EXPECT_EQ(ask(host, {{"cmd", "calibrate"}, {"type", "all"}, {"id", 2}})["ok"], true);
  instrument({{"head", "free"}});
  send(host, {{"cmd", "measure"}, {"type", "emission"}, {"trigger", "button"}, {"id", 3}});
  EXPECT_EQ(ask(host, {{"cmd", "ping"}, {"id", 4}})["id"], 4);  // the wait is armed

  // The browser goes: both pipes close. The shutdown's "device closed" reply cannot be sent,
  // and the instrument is closed all the same.
  host.close_output();
  host.close_input();
  const std::optional<int> status = host.wait(10.0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(log, ::testing::HasSubstr("the port is closed"));
  EXPECT_THAT(log, ::testing::HasSubstr("ov-i1pro-host exiting"));
}

TEST_F(I1ProProgram, WithoutSimulationTheVendorLibraryIsLookedFor) {
  ::setenv("OV_SIMULATE", "nix", 1);
  ::setenv("OV_I1PRO_SDK_DIR", dir_.c_str(), 1);
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-i1pro-host").string(), {});
  const auto hello = ask(host, {{"cmd", "hello"}});
  EXPECT_EQ(hello["sdk"]["3"]["loaded"], false);
  EXPECT_EQ(hello["sdk"]["3"]["error"].get<std::string>().rfind("cannot load the i1Pro 3 SDK: ", 0),
            0u);
  EXPECT_NE(hello["sdk"]["2"]["error"].get<std::string>().find((dir_ / "i1Pro.framework").string()),
            std::string::npos);
  EXPECT_EQ(ask(host, {{"cmd", "open"}})["error"].get<std::string>().rfind(
                "SdkError: cannot load the i1Pro 2 SDK: ", 0),
            0u);
  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
  ::unsetenv("OV_I1PRO_SDK_DIR");
}

}  // namespace
}  // namespace ov
