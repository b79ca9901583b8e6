// The real ov-i1studio-host on the simulated instrument, driven frame by frame while the test
// edits the scene file: the knob turned mid-session, a key press, an unplug.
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

class I1StudioProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-i1studio-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    scene_ = dir_ / "scene.json";
    reads_.emplace(scene_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
    ::setenv("OV_SIMULATE", "i1studio", 1);
    ::setenv("OV_SIM_SCENE", scene_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the scene in one step, as an editor saving the file would.
  void instrument(const Json& state) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"i1studio", state}}}}).dump();
    fs::rename(tmp, scene_);
  }
  void send(ChildProcess& host, const Json& command) {
    ASSERT_TRUE(host.write(frame_bytes(command.dump())));
  }
  Json next(ChildProcess& host) {
    const auto payload = testing::read_host_frame(
        "ov-i1studio-host",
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

TEST_F(I1StudioProgram, ASessionOnTheSimulatedInstrument) {
  instrument({{"knob", "WhiteTile"}});
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-i1studio-host").string(), {});

  const auto hello = ask(host, {{"cmd", "hello"}, {"id", 1}});
  EXPECT_EQ(hello["sdk"], true);
  EXPECT_EQ(hello["connected"], true);
  EXPECT_EQ(ask(host, {{"cmd", "open"}, {"id", 2}})["device"]["knob"], "WhiteTile");
  EXPECT_EQ(ask(host, {{"cmd", "calibrate"}, {"type", "all"}, {"id", 3}})["types"].size(), 3u);

  // The knob turned mid-session.
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"id", 4}})["error"],
            "SdkError: turn the wheel to the measuring position (sensor down on the sample or "
            "against the screen) for a emission measurement - it is on 'WhiteTile'");
  instrument({{"knob", "Substrate"}});
  const auto white = ask(host, {{"cmd", "measure"}, {"id", 5}});
  EXPECT_NEAR(white["Y"].get<double>(), 120.0, 0.5);
  EXPECT_EQ(white["seq"], 1);
  EXPECT_TRUE(white.contains("ommi"));

  // The key is live: a press measures the type last named.
  let_ticks_pass();
  instrument({{"knob", "Substrate"}, {"key", true}});
  const auto event = next(host);
  EXPECT_EQ(event["event"], "reading");
  EXPECT_EQ(event["trigger"], "button");
  EXPECT_EQ(event["type"], "emission");
  EXPECT_EQ(event["knob"], "Substrate");
  instrument({{"knob", "Substrate"}});
  let_ticks_pass();

  // ommi is answered from the primaries alone.
  const auto ommi = ask(host, {{"cmd", "ommi"}, {"spectra", {{"R", Json::array()}}}, {"id", 6}});
  EXPECT_EQ(ommi["error"], "SdkError: ommi needs the R, G and B spectra; missing R, G, B");

  // Unplugged: the key falls silent with a word and the host lets the instrument go.
  instrument({{"connected", false}});
  const auto silent = next(host);
  EXPECT_EQ(silent["error"], "button poll failed: Device not connected");
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"id", 7}})["error"],
            "SdkError: no device open - send open first");

  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
}

TEST_F(I1StudioProgram, WithoutSimulationTheVendorLibraryIsLookedFor) {
  ::setenv("OV_SIMULATE", "nix", 1);
  ::setenv("OV_I1STUDIO_SDK_DIR", dir_.c_str(), 1);
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-i1studio-host").string(), {});
  const auto hello = ask(host, {{"cmd", "hello"}});
  EXPECT_EQ(hello["sdk"], false);
  const auto detail = hello["error_detail"].get<std::string>();
  EXPECT_EQ(detail.rfind("cannot load the i1Studio SDK: ", 0), 0u) << detail;
  EXPECT_NE(detail.find((dir_ / "i1Studio.framework").string()), std::string::npos) << detail;
  EXPECT_EQ(ask(host, {{"cmd", "open"}})["error"].get<std::string>().rfind(
                "SdkError: cannot load the i1Studio SDK: ", 0),
            0u);
  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
  ::unsetenv("OV_I1STUDIO_SDK_DIR");
}

}  // namespace
}  // namespace ov
