// Child processes: output capture, exit status, search path, time limit, and lossy decoding.
#include "host_common/process.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesBothStreamsAndTheStatus) {
  const auto run = run_process({"/bin/sh", "-c", "printf 'a\\0b'; printf oops >&2; exit 3"}, 10s);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.out, std::string("a\0b", 3));
  EXPECT_EQ(run.err, "oops");
}

TEST(RunProcess, ArgumentsAreNotInterpretedByAShell) {
  const auto run = run_process({"printf", "%s|", "$HOME", "a b", "; echo no"}, 10s);
  EXPECT_TRUE(run.started);  // found on the search path
  EXPECT_EQ(run.out, "$HOME|a b|; echo no|");
}

TEST(RunProcess, MissingProgramsDoNotStart) {
  EXPECT_FALSE(run_process({"/nonexistent/tool"}, 10s).started);
  EXPECT_FALSE(run_process({"ov-no-such-tool-anywhere"}, 10s).started);
  EXPECT_FALSE(run_process({}, 10s).started);
}

TEST(RunProcess, TimeLimitKillsTheProgram) {
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_process({"/bin/sh", "-c", "echo early; exec sleep 30"}, 300ms);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_status, -1);
  EXPECT_EQ(run.out, "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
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
