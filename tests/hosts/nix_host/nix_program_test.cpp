// The real ov-nix-host on the simulated Nix, whose device end is a pseudo-terminal served
// inside the host process: a reading, a refusal, and a pulled cable, frame by frame.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "support/protocol_log.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// Starts the host program as a child process and talks to it in frames over its input and output,
// with a scene file steering the simulated instrument inside it. SetUp prepares the directory and
// the environment, instrument() must write a scene before the host starts, and ask() sends one
// command and reads one frame. An event takes up a frame of its own, so a command that causes one
// needs a further next() to fetch its reply.
class NixProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("ov-nix-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    scene_ = dir_ / "scene.json";
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
    ::setenv("OV_SIMULATE", "nix", 1);
    ::setenv("OV_SIM_SCENE", scene_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void instrument(const Json& state) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"nix", state}}}}).dump();
    // The rename swaps in a finished file, as the host may read the scene while it is being
    // changed.
    fs::rename(tmp, scene_);
  }
  Json next(ChildProcess& host) {
    const auto payload = testing::read_host_frame(
        "ov-nix-host",
        [&](char* buffer, std::size_t size) { return host.read_some(buffer, size); });
    // When no frame comes, the result is a JSON null, so the caller's checks fail instead of the
    // parser throwing.
    return payload ? Json::parse(*payload) : Json();
  }
  Json ask(ChildProcess& host, const Json& command) {
    EXPECT_TRUE(host.write(frame_bytes(command.dump())));
    return next(host);
  }

  fs::path dir_;
  fs::path scene_;
};

TEST_F(NixProgram, ASessionOnTheSimulatedNixUntilTheCableIsPulled) {
  instrument({{"model", "Spectro 2"}});
  ChildProcess host((fs::path(OV_BIN_DIR) / "ov-nix-host").string(), {});

  const auto hello = ask(host, {{"cmd", "hello"}, {"id", 1}});
  ASSERT_EQ(hello["ports"].size(), 1u) << hello;
  EXPECT_THAT(hello["ports"][0].get<std::string>(), ::testing::StartsWith("/dev/"));
  const auto open = ask(host, {{"cmd", "open"}, {"id", 2}});
  EXPECT_EQ(open["device"]["port"], hello["ports"][0]);

  const auto reading = ask(host, {{"cmd", "measure"}, {"id", 3}});
  EXPECT_EQ(reading["ok"], true) << reading;
  EXPECT_EQ(reading["seq"], 1);
  EXPECT_EQ(reading["lab"].size(), 3u);

  // The whole nix entry is replaced, so the model set at the start is gone from the scene too.
  instrument({{"fail", {{"measure", {{"code", 2}, {"text", "ambient light too strong"}}}}}});
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"id", 4}})["error"],
            "SdkError: the measurement failed: ambient light too strong");

  instrument({{"connected", false}});
  // The closed event comes out ahead of the reply, so ask() returns the event and the reply with
  // id 5 is the next frame.
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"id", 5}}),
            Json({{"event", "closed"}, {"reason", "the instrument was unplugged"}}));
  const auto lost = next(host);
  EXPECT_EQ(lost["id"], 5);
  EXPECT_THAT(lost["error"].get<std::string>(),
              ::testing::StartsWith("SdkError: lost the instrument - is the USB cable in? ("));
  // The program outlives the lost instrument and goes on answering.
  EXPECT_EQ(ask(host, {{"cmd", "measure"}, {"id", 6}})["error"],
            "SdkError: no device open - send open first");

  // End of input is the signal to leave: the host must exit with 0 within 20 seconds.
  host.close_input();
  EXPECT_EQ(host.wait(20.0), 0);
}

}  // namespace
}  // namespace ov
