// The real ov-exact1-host and its real helper OVeXact on the simulated eXact, frame by frame
// while the test edits the scene: a measure answered by a press, a press while listening,
// the end of the stream stopping both processes, and a helper that does not outlive a host
// that is killed or stopped with a signal.
#include <signal.h>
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
#include "support/processes.h"
#include "support/protocol_log.h"
#include "support/scene_reads.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class Exact1Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-exact1-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    scene_ = dir_ / "scene.json";
    reads_.emplace(scene_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
    ::setenv("OV_SIMULATE", "exact1", 1);
    ::setenv("OV_SIM_SCENE", scene_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void instrument(const Json& state) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"exact1", state}}}}).dump();
    fs::rename(tmp, scene_);
  }
  Json next(ChildProcess& host) {
    const auto payload = testing::read_host_frame(
        "ov-exact1-host",
        [&](char* buffer, std::size_t size) { return host.read_some(buffer, size); });
    return payload ? Json::parse(*payload) : Json();
  }
  Json ask(ChildProcess& host, const Json& command) {
    EXPECT_TRUE(host.write(frame_bytes(command.dump())));
    return next(host);
  }
  // The host polls the helper every 0.1 s while armed, each poll the helper's read of the
  // scene; a press must stand until the helper has read it.
  void press() {
    instrument({{"measure_sec", 0.0}, {"key", true}});
    reads_->wait();
    instrument({{"measure_sec", 0.0}, {"key", false}});
  }
  // A press already down when the instrument is armed does not count: the test presses once
  // the host reports the instrument armed.
  void await_armed(ChildProcess& host) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ask(host, {{"cmd", "state"}})["armed"] != true) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the instrument was never armed";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path dir_;
  fs::path scene_;
  std::optional<ov::testing::SceneReads> reads_;
};

TEST_F(Exact1Program, PressesOnTheSimulatedEXactThroughTheRealHelper) {
  instrument({{"measure_sec", 0.0}});
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-exact1-host").string(), {});

  const auto hello = ask(host, {{"cmd", "hello"}, {"id", 1}});
  EXPECT_THAT(hello["helper"].get<std::string>(), ::testing::EndsWith("helpers/OVeXact/OVeXact"));
  EXPECT_EQ(hello["sdk"], true);
  EXPECT_EQ(ask(host, {{"cmd", "open"}, {"id", 2}})["device"]["product_name"], "eXact Advanced");
  EXPECT_EQ(ask(host, {{"cmd", "calibrate"}, {"id", 3}})["ok"], true);

  EXPECT_TRUE(host.write(frame_bytes(Json({{"cmd", "measure"}, {"id", 4}}).dump())));
  await_armed(host);
  press();
  const auto reading = next(host);
  EXPECT_EQ(reading["id"], 4);
  ASSERT_EQ(reading["ok"], true) << reading;
  EXPECT_EQ(reading["seq"], 1);

  EXPECT_EQ(ask(host, {{"cmd", "listen"}, {"type", "reflectance"}, {"id", 5}})["listening"],
            "reflectance");
  await_armed(host);
  press();
  const auto event = next(host);
  EXPECT_EQ(event["event"], "reading");
  EXPECT_EQ(event["seq"], 2);

  host.close_input();
  EXPECT_EQ(host.wait(20.0), 0);
}

TEST_F(Exact1Program, TheHelperEndsWithTheHostKilledOrStopped) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    instrument({{"measure_sec", 0.0}});
    ChildProcess host((fs::path(OV_BIN_DIR) / "ov-exact1-host").string(), {});
    ASSERT_EQ(ask(host, {{"cmd", "open"}, {"id", 1}})["ok"], true);
    const auto helpers = testing::children_of(host.pid());
    ASSERT_EQ(helpers.size(), 1u);
    // The helper stops reading: the host's next call to it waits for an answer.
    instrument({{"measure_sec", 0.0}, {"helper", "hang"}});
    ASSERT_EQ(::kill(host.pid(), signal), 0);
    EXPECT_TRUE(testing::gone_within(helpers[0], std::chrono::seconds(2))) << signal;
    const auto status = host.wait(20.0);
    ASSERT_TRUE(status.has_value()) << signal;
    // A stop signal gets the shutdown a closed port gets.
    if (signal == SIGTERM) {
      EXPECT_EQ(*status, 0);
    }
  }
}

}  // namespace
}  // namespace ov
