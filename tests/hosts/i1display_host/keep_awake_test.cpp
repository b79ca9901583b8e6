// Keeping the machine awake: the caffeinate way against a stand-in program (it runs
// everywhere), and on Linux the X screen-saver suspend on a real Xvfb server.
#include "hosts/i1display_host/keep_awake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "screen_saver_probe.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"

namespace ov::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The lines a file holds; waits up to 5 s for at least `count` of them.
std::vector<std::string> lines_of(const fs::path& file, std::size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    lines.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    if (lines.size() >= count)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

class Caffeinate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-caffeinate-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    program_ = dir_ / "caffeinate";
    // Notes its process id and arguments, then stays until killed.
    std::ofstream(program_) << "#!/bin/sh\necho \"$$ $*\" >> '" << (dir_ / "calls").string()
                            << "'\nexec sleep 60\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> calls(std::size_t count) { return lines_of(dir_ / "calls", count); }
  // The arguments of a call line, without its process id.
  static std::string args(const std::string& line) { return line.substr(line.find(' ') + 1); }

  fs::path dir_;
  fs::path program_;
  FakeClock clock;
};

TEST_F(Caffeinate, HoldsUntilReleasedAndDeclaresTheUserAtMostEvery20Seconds) {
  CaffeinateKeepAwake keep(program_.string(), get_logger("test"), clock, 4242);
  keep.hold();
  keep.hold();  // already held
  keep.user_active();
  clock.now += 19.9;
  keep.user_active();
  clock.now += 0.1;
  keep.user_active();
  auto seen = calls(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(args(seen[0]), "-d -i -w 4242");
  EXPECT_EQ(args(seen[1]), "-u -t 30");
  EXPECT_EQ(args(seen[2]), "-u -t 30");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls(3).size(), 3u);

  const pid_t assertion = std::stoi(seen[0]);
  EXPECT_EQ(::kill(assertion, 0), 0);
  keep.release();
  EXPECT_NE(::kill(assertion, 0), 0);  // ended and reaped
  keep.hold();                         // and taken again at the next open
  EXPECT_EQ(args(calls(4).at(3)), "-d -i -w 4242");
}

TEST_F(Caffeinate, AMissingProgramIsIgnored) {
  CaffeinateKeepAwake keep((dir_ / "missing").string(), get_logger("test"), clock, 1);
  EXPECT_NO_THROW(keep.hold());
  EXPECT_NO_THROW(keep.user_active());
  EXPECT_NO_THROW(keep.release());
}

// The suspension also holds DPMS off; DPMS itself, the server's own setting, is left alone
// (Xvfb has no DPMS to look at).
TEST(KeepAwakeOnX, SuspendsTheScreenSaverWhileHeld) {
  Xvfb server;
  ScopedEnv display("DISPLAY", server.name());
  // No session bus: the X way is taken.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScreenSaverProbe x(server.name());
  ASSERT_TRUE(x.connected());
  ASSERT_TRUE(x.saver_starts_when_idle());

  FakeClock clock;
  auto keep = system_keep_awake(get_logger("test"), clock);
  keep->hold();
  EXPECT_FALSE(x.saver_starts_when_idle());
  keep->release();
  EXPECT_TRUE(x.saver_starts_when_idle());
}

}  // namespace
}  // namespace ov::testing
