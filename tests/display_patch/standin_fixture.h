// The scripted stand-in painter (standin_painter.sh) as a test fixture: a session whose
// painter is the stand-in, the lines it was sent, and the hooks cleared around each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "display_patch/session.h"
#include "runtime/hooks.h"
#include "support/scoped_env.h"

namespace ov {

namespace fs = std::filesystem;
using ov::testing::ScopedEnv;

// The display that options() attaches by default. Its make, model and serial form the key
// ABC:XY27Q:12AB34 under which positions are saved.
const Json LEFT = {
    {"device", "DP-1"}, {"manufacturer", "ABC"}, {"model", "XY27Q"}, {"serial", "12AB34"}};
const Json RIGHT = {{"device", "DP-2"}, {"manufacturer", "DEF"}, {"model", "Z24"}, {"serial", ""}};

// Hooks published for one test and cleared after it.
struct Hooks {
  Hooks() { clear(); }
  ~Hooks() { clear(); }
  // These hooks are globals of the whole process. Clearing them before a test as well keeps out
  // what a test without this fixture may have left.
  static void clear() {
    MEASURE = nullptr;
    SEND = nullptr;
    HOST_HANDLERS.clear();
    CALIBRATED = nullptr;
  }
};

// The folder name holds the process id and the test's name, so tests running side by side do not
// share a log.
class StandinTest : public ::testing::Test {
 protected:
  StandinTest()
      : folder_(fs::temp_directory_path() /
                ("ov-session-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        log_env_("STANDIN_LOG", (folder_ / "painter.log").string()) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~StandinTest() override { fs::remove_all(folder_); }

  SessionOptions options(std::vector<Json> displays = {LEFT}) {
    SessionOptions o;
    o.timing.ready = Seconds(2.0);
    o.timing.answer = Seconds(2.0);
    o.timing.quit = Seconds(0.5);
    // The script is handed to sh, so it needs no execute permission. The session's arguments
    // follow the script's path.
    o.painter_command = [](const std::vector<std::string>& args) {
      PainterCommand c{"/bin/sh", {OV_SOURCE_DIR "/tests/display_patch/standin_painter.sh"}};
      c.args.insert(c.args.end(), args.begin(), args.end());
      return c;
    };
    // The list is captured by value because the session asks for it after options() has returned.
    o.displays = [displays] { return displays; };
    o.profile_bytes = [](const Json&) { return std::vector<std::uint8_t>{}; };
    o.support_folder = folder_ / "support";
    return o;
  }

  // Every line the stand-in logged, its pid and argument lines included.
  std::vector<std::string> painter_log() const {
    // A missing log reads as no lines, which is how a test sees that no painter was started.
    std::ifstream in(folder_ / "painter.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  // The lines the painter was sent.
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const std::string& line : painter_log())
      if (line.rfind("pid ", 0) != 0 && line.rfind("args ", 0) != 0)
        lines.push_back(line);
    return lines;
  }
  // Returns the first match only; remove the log before opening again.
  std::string painter_args() const {
    for (const std::string& line : painter_log())
      if (line.rfind("args ", 0) == 0)
        return line.substr(5);
    return "";
  }
  // Without a pid line this gives 0, and kill(0, 0) succeeds, so a check that the painter is gone
  // fails instead of passing by accident.
  int painter_pid() const {
    for (const std::string& line : painter_log())
      if (line.rfind("pid ", 0) == 0)
        return std::stoi(line.substr(4));
    return 0;
  }

  // Must stay ahead of log_env_, whose initializer uses it.
  fs::path folder_;
  ScopedEnv log_env_;
  Hooks hooks_;
};

// Turns the outcome into one string, so a test compares error class and message together and a
// missing error shows up as "no error".
inline std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const HostError& e) {
    return e.text();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

}  // namespace ov
