// Child processes: output capture, exit status, argument passing, search path, time limit,
// command-line quoting and lossy decoding; long-lived children, their writes with a time
// limit, and their lives bound to this process's.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/system.h"
#ifdef __linux__
#include "support/processes.h"
#endif

namespace ov {
namespace {

using namespace std::chrono_literals;

std::string text(const std::filesystem::path& path) {
  const std::u8string bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

std::filesystem::path child_folder() {
  return executable_path().parent_path();
}

std::string child() {
  return text(child_folder() / OV_PROCESS_CHILD_NAME);
}

// Sets PATH (and nothing else) for one test.
class SearchPath {
 public:
  explicit SearchPath(const std::filesystem::path& folder) {
    const char* saved = std::getenv("PATH");
    saved_ = saved == nullptr ? "" : saved;
    set_env("PATH", text(folder));
  }
  ~SearchPath() { set_env("PATH", saved_); }

 private:
  std::string saved_;
};

TEST(RunProcess, CapturesBothStreamsAndTheStatus) {
  const auto run = run_process({child(), "streams"}, 20s);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.out, std::string("a\0b", 3));
  EXPECT_EQ(run.err, "oops");
}

TEST(RunProcess, BothStreamsDrainWhileTheProgramWrites) {
  // Far more than a pipe holds, on the error stream first: reading one stream to its end
  // before the other would leave both programs waiting.
  const auto run = run_process({child(), "flood", "1048576"}, 20s);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out.size(), 1048576u);
  EXPECT_EQ(run.err.size(), 1048576u);
}

TEST(RunProcess, ArgumentsArriveUnchangedWithoutAShell) {
  const std::vector<std::string> args = {
      "plain",       "a b",        "",          "$HOME",       "%PATH%", "; echo no",
      "'single'",    "\"quoted\"", "a\"b",      "back\\slash", "tail\\", "tail space\\ ",
      "in \\\"side", "two\\\\",    "tab\there", "Zoë",         "色 🎨",
  };
  std::vector<std::string> argv = {child(), "report"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string expected;
  for (const std::string& arg : args)
    expected += arg + "|";
  const auto run = run_process(argv, 20s);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, expected);
}

TEST(RunProcess, BareNamesAreFoundOnTheSearchPath) {
  const SearchPath path(child_folder());
  const auto run = run_process({"ov_process_child", "report", "found"}, 20s);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.out, "found|");
}

TEST(RunProcess, MissingProgramsAndScriptsForAnInterpreterDoNotStart) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("ov-process-test-" + std::to_string(current_process_id()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "tool.bat") << "@echo started\r\n";
  std::ofstream(folder / "tool.cmd") << "@echo started\r\n";
  EXPECT_FALSE(run_process({text(folder / "tool.bat")}, 20s).started);
  EXPECT_FALSE(run_process({text(folder / "no-such-tool")}, 20s).started);
  EXPECT_FALSE(run_process({}, 20s).started);
  {
    const SearchPath path(folder);
    EXPECT_FALSE(run_process({"tool"}, 20s).started);
    EXPECT_FALSE(run_process({"tool.cmd"}, 20s).started);
    EXPECT_FALSE(run_process({"ov-no-such-tool-anywhere"}, 20s).started);
  }
  std::filesystem::remove_all(folder);
}

TEST(RunProcess, TimeLimitKillsTheProgram) {
  // "detach" closes both streams first: the limit holds for the program, not just its output.
  for (const char* mode : {"hang", "detach"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_process({child(), mode}, 500ms);
    EXPECT_TRUE(run.started) << mode;
    EXPECT_TRUE(run.timed_out) << mode;
    EXPECT_EQ(run.exit_status, -1) << mode;
    EXPECT_EQ(run.out, mode == std::string("hang") ? "early" : "") << mode;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << mode;
  }
}

TEST(ChildProcess, AWriteToAChildThatStopsReadingGivesUpAndEndsIt) {
  ChildProcess reading(child(), {"hang"});
  EXPECT_EQ(reading.write_within("a little\n", 5.0), ChildProcess::Written::all);
  // "hang" never reads: a megabyte cannot fit in a pipe.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reading.write_within(std::string(1 << 20, 'x'), 0.3), ChildProcess::Written::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(reading.wait(0).has_value());
  EXPECT_EQ(reading.write_within("more\n", 5.0), ChildProcess::Written::failed);
}

#ifdef __linux__
// The first line a child writes.
std::string first_line(ChildProcess& process) {
  std::string line;
  char c = 0;
  while (process.read_some(&c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

TEST(ChildProcess, AChildDoesNotOutliveItsParentEvenWhenTheParentIsKilled) {
  // The parent starts its own child through ChildProcess, then is killed.
  ChildProcess parent(child(), {"parent"});
  const int grandchild = std::stoi(first_line(parent));
  ASSERT_FALSE(testing::process_gone(grandchild));
  parent.kill();
  ASSERT_TRUE(parent.wait(5.0).has_value());
  EXPECT_TRUE(testing::gone_within(grandchild, 2s));
}

TEST(ParentWatch, OurOwnProgramsEndWhenTheirParentEnds) {
  // Started without ChildProcess, so that only the child's own watch ends it.
  ChildProcess parent(child(), {"orphan"});
  const int orphan = std::stoi(first_line(parent));
  ASSERT_EQ(parent.wait(5.0), 0);
  EXPECT_TRUE(testing::gone_within(orphan, 2s));
}
#endif

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrUnescape) {
  const struct {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(back\slash)", R"(back\slash)"},  // backslashes alone are literal
      {R"(dir\)", R"(dir\)"},              // unquoted, a trailing one stays single
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},             // a backslash before a quote is doubled
      {R"(dir space\)", R"("dir space\\")"},  // doubled before the closing quote
      {R"(two\\)", R"(two\\)"},
      {R"(x \\ y)", R"("x \\ y")"},  // backslashes not before a quote stay as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\tool.exe", c.arg}),
              "\"C:\\Program Files\\tool.exe\" " + c.quoted)
        << c.arg;
  }
  // The program name is always quoted and its backslashes are never escaped.
  EXPECT_EQ(windows_command_line({R"(C:\tools\)"}), R"("C:\tools\")");
}

TEST(Utf8WithReplacement, InvalidBytesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},                  // cut short at the end
      {"\xC0\xAF", R + R},          // overlong
      {"\xED\xA0\x80", R + R + R},  // a surrogate
      {"\xE2\x82"
       "A",
       R + R + "A"},  // a continuation byte missing
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_with_replacement(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ov
