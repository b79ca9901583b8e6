// The real ov-spectrodens-host on the simulated instrument, driven frame by frame while the
// test edits the scene file: a press, a reading missing M2, and an unplug.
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

class SpectroDensProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-dens-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    scene_ = dir_ / "scene.json";
    reads_.emplace(scene_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
    ::setenv("OV_SIMULATE", "spectrodens", 1);
    ::setenv("OV_SIM_SCENE", scene_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void instrument(const Json& state) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"spectrodens", state}}}}).dump();
    fs::rename(tmp, scene_);
  }
  void send(ChildProcess& host, const Json& command) {
    ASSERT_TRUE(host.write(frame_bytes(command.dump())));
  }
  Json next(ChildProcess& host) {
    const auto payload = testing::read_host_frame(
        "ov-spectrodens-host",
        [&](char* buffer, std::size_t size) { return host.read_some(buffer, size); });
    return payload ? Json::parse(*payload) : Json();
  }
  Json ask(ChildProcess& host, const Json& command) {
    send(host, command);
    return next(host);
  }
  // The host services the run loop on its idle ticks, each a read of the scene; a press must
  // stand until the host has read it.
  // The measure sent before is armed once a later command has its answer: a sample that came
  // before it would be dropped.
  void press(ChildProcess& host, Json state) {
    EXPECT_EQ(ask(host, {{"cmd", "state"}})["armed"], true);
    state["key"] = true;
    instrument(state);
    reads_->wait();
    state["key"] = false;
    instrument(state);
  }

  fs::path dir_;
  fs::path scene_;
  std::optional<ov::testing::SceneReads> reads_;
};

TEST_F(SpectroDensProgram, APressAReadingMissingM2AndAnUnplug) {
  instrument({{"head", "tile"}});
  ::testing::internal::CaptureStderr();  // before the start: the host inherits it
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-spectrodens-host").string(), {});

  EXPECT_EQ(ask(host, {{"cmd", "hello"}, {"id", 1}})["usb_present"], true);
  EXPECT_EQ(ask(host, {{"cmd", "open"}, {"id", 2}})["device"]["m_conditions"].size(), 3u);
  EXPECT_EQ(ask(host, {{"cmd", "calibrate"}, {"id", 3}})["ok"], true);

  // One press, three conditions.
  send(host, {{"cmd", "measure"}, {"id", 4}});
  press(host, {{"head", "free"}});
  const auto reading = next(host);
  EXPECT_EQ(reading["ok"], true);
  EXPECT_EQ(reading["id"], 4);
  EXPECT_EQ(reading["spectra"].size(), 3u);
  EXPECT_FALSE(reading.contains("missing_conditions"));

  // M2 never comes: the reading is delivered without it after the sample wait.
  send(host, {{"cmd", "measure"}, {"id", 5}});
  press(host, {{"head", "free"}, {"undelivered", {"M2"}}});
  const auto partial = next(host);
  EXPECT_EQ(partial["ok"], true);
  EXPECT_EQ(partial["missing_conditions"], Json({"M2"}));
  EXPECT_EQ(partial["note"], "M2 not delivered by the instrument");

  // Unplugged while a measure waits.
  send(host, {{"cmd", "measure"}, {"id", 6}});
  instrument({{"connected", false}});
  const auto lost = next(host);
  EXPECT_EQ(lost["error"], "lost the instrument: the instrument disconnected");
  EXPECT_EQ(lost["id"], 6);
  EXPECT_EQ(next(host), Json({{"event", "closed"}, {"reason", "the instrument disconnected"}}));

  host.close_input();
  EXPECT_EQ(host.wait(10.0), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("this host is macOS-only for now"));
  EXPECT_THAT(log, ::testing::HasSubstr("SDK densStartSample() -> None ["));
  EXPECT_THAT(log, ::testing::HasSubstr("EVENT SAMPLE_READY (4) | connected=True"));
}

}  // namespace
}  // namespace ov
