// The real ov-exact2-host on the simulated instrument, driven frame by frame while the test
// edits the scene file: a reading, a press of the key and an unplug.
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

class Exact2Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-exact2-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    scene_ = dir_ / "scene.json";
    reads_.emplace(scene_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
    ::setenv("OV_SIMULATE", "exact2", 1);
    ::setenv("OV_SIM_SCENE", scene_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void instrument(const Json& state) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"exact2", state}}}}).dump();
    fs::rename(tmp, scene_);
  }
  void send(ChildProcess& host, const Json& command) {
    ASSERT_TRUE(host.write(frame_bytes(command.dump())));
  }
  Json next(ChildProcess& host) {
    const auto payload = testing::read_host_frame(
        "ov-exact2-host",
        [&](char* buffer, std::size_t size) { return host.read_some(buffer, size); });
    return payload ? Json::parse(*payload) : Json();
  }
  Json ask(ChildProcess& host, const Json& command) {
    send(host, command);
    return next(host);
  }
  // The key is read every 0.4 s, each read a read of the scene; a change must stand until the
  // host has read it.
  void let_reads_pass() { reads_->wait(); }

  fs::path dir_;
  fs::path scene_;
  std::optional<ov::testing::SceneReads> reads_;
};

TEST_F(Exact2Program, APressAndAnUnplugOnTheSimulatedInstrument) {
  instrument({{"head", "tile"}});
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-exact2-host").string(), {});

  const auto hello = ask(host, {{"cmd", "hello"}, {"id", 1}});
  EXPECT_EQ(hello["sdk"], true);
  EXPECT_EQ(hello["connected"], false);
  EXPECT_EQ(ask(host, {{"cmd", "open"}, {"id", 2}})["device"]["wavelengths"].size(), 31u);
  EXPECT_EQ(ask(host, {{"cmd", "calibrate"}, {"id", 3}})["ok"], true);

  instrument({{"head", "free"}, {"polarizer", true}});
  const auto reading = ask(host, {{"cmd", "measure"}, {"id", 4}});
  EXPECT_EQ(reading["spectra"].size(), 4u);
  EXPECT_EQ(reading["seq"], 1);

  // A measure that waits for the key answers late, when it is pressed.
  send(host, {{"cmd", "measure"}, {"trigger", "button"}, {"id", 5}});
  EXPECT_EQ(ask(host, {{"cmd", "state"}, {"id", 6}})["armed_for"], "reflectance");
  let_reads_pass();
  instrument({{"head", "free"}, {"key", true}});
  const auto late = next(host);
  EXPECT_EQ(late["ok"], true);
  EXPECT_EQ(late["cmd"], "measure");
  EXPECT_EQ(late["id"], 5);
  EXPECT_EQ(late["seq"], 2);
  instrument({{"head", "free"}, {"key", false}});

  // Listening, the unplug is found by the key's next read.
  EXPECT_EQ(ask(host, {{"cmd", "listen"}, {"type", "reflectance"}, {"id", 7}})["listening"],
            "reflectance");
  let_reads_pass();
  instrument({{"connected", false}});
  const auto silent = next(host);
  EXPECT_EQ(silent["event"], "reading");
  EXPECT_EQ(silent["error"], "button poll failed: eXact 2 not connected");
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"id", 8}})["error"],
            "SdkError: no device open - send open first");

  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
}

TEST_F(Exact2Program, WithoutSimulationTheVendorLibraryIsLookedFor) {
  ::setenv("OV_SIMULATE", "nix", 1);
  ::setenv("EXACT2_SDK_PATH", dir_.c_str(), 1);
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-exact2-host").string(), {});
  const auto hello = ask(host, {{"cmd", "hello"}});
  EXPECT_EQ(hello["library"], nullptr);
  EXPECT_EQ(hello["sdk"], false);
  EXPECT_EQ(hello["error_detail"].get<std::string>().rfind("cannot load the eXact 2 SDK: ", 0), 0u);
  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
  ::unsetenv("EXACT2_SDK_PATH");
}

}  // namespace
}  // namespace ov
