// The real program under its link names, driven through its real framing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "runtime/framing.h"
#include "runtime/protocol.h"
#include "support/protocol_log.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"

namespace ov {
namespace {

using testing::ScopedEnv;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Holds the program links and, when there is one, the VERSION file that package_number() reads.
const fs::path BIN = OV_BIN_DIR;
// SetUp makes this one origin the allowed list, so a test that passes it as an argument is an
// accepted caller.
const std::string ORIGIN(EXTENSION_ORIGINS[0]);

// Filled by run() once the host has finished: raw is kept whole so that a test can compare exact
// bytes, and frames is decoded from a copy of it.
struct HostRun {
  std::vector<std::string> frames;  // raw payloads
  std::string raw;                  // every byte of standard output
  std::optional<int> status;
  std::string errors;  // standard error
};

// Starts `program`, sends `payloads` as frames, closes the port and collects everything.
HostRun run(const fs::path& program, const std::vector<std::string>& args,
            const std::vector<std::string>& payloads) {
  HostRun result;
  ::testing::internal::CaptureStderr();
  {
    // Started after the capture of standard error has begun, because the child inherits whatever
    // descriptor is in place at its start. The inner scope destroys the host before the captured
    // text is collected.
    ChildProcess host(program.string(), args);
    for (const std::string& payload : payloads)
      host.write(frame_bytes(payload));
    // The end of input is what tells a serving host to finish. Without it the read loop below
    // would wait for output from a host that is itself waiting for the next frame.
    host.close_input();
    char buffer[4096];
    // A count of 0 ends the loop. Output is drained before the wait so that the host cannot hang
    // on a full pipe while it is expected to exit.
    while (const std::size_t n = host.read_some(buffer, sizeof buffer))
      result.raw.append(buffer, n);
    result.status = host.wait(30.0);
  }
  result.errors = ::testing::internal::GetCapturedStderr();
  std::string rest = result.raw;
  // Serves the collected bytes as if they came from the pipe: with 10 bytes left and a request for
  // 4 it hands over 4 and keeps 6, and once nothing is left it returns 0, the end of the stream.
  const ReadSome from_raw = [&](char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, rest.size());
    rest.copy(buffer, n);
    rest.erase(0, n);
    return n;
  };
  while (auto payload = testing::read_host_frame(program.string(), from_raw))
    result.frames.push_back(*payload);
  return result;
}

std::string package_number() {
  std::ifstream file(BIN / "VERSION");
  std::string text;
  std::getline(file, text);
  // Cuts trailing blanks and line ends: "1.2\r" has its last kept character at index 2, so 3
  // characters remain. If nothing but blanks was read, or the file is missing, npos + 1 wraps to 0
  // and the result is empty.
  return text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
}

// Gives each test its own home folder and resets the environment that the hosts inherit, so a test
// may change OV_TESSALINE_ORIGINS without affecting the next one.
class WholeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's folders.
    home_ = fs::temp_directory_path() /
            ("ov-whole-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an interrupted run could otherwise bring old
    // logs into this test.
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", ORIGIN.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }
  // Only names the folder; SetUp does not create it. While it is absent the host logs to standard
  // error, which the tests that search r.errors depend on.
  fs::path log_folder() const { return home_ / "Library" / "Logs" / "Ovalis" / "Tessaline"; }
  fs::path home_;
};

TEST_F(WholeProgram, PingReplyFrameIsExact) {
  const HostRun r = run(BIN / "ov-i1pro-host", {ORIGIN}, {R"({"cmd":"ping","id":7})"});
  const std::string payload =
      R"({"ok":true,"cmd":"ping","id":7,"host":"ov-i1pro-host","version":"0.3.0",)"
      R"("instrument":"i1pro","types":["reflectance","emission","ambient"],)"
      R"("tessaline_version":")" +
      package_number() + R"("})";
  // Compares the raw output instead of the decoded frame, so the length prefix, the member order
  // and the absence of stray bytes are checked too.
  EXPECT_EQ(r.raw, frame_bytes(payload));
  EXPECT_EQ(r.status, 0);
}

TEST_F(WholeProgram, EveryLinkNameAnswersWithItsIdentity) {
  // Each fragment spans neighbouring members and so fixes their order. The i1display one stops
  // inside the next key, which shows that no "types" member comes between.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"ov-i1display-host",
       R"("host":"ov-i1display-host","version":"0.5.1","instrument":"i1display","tessaline)"},
      {"ov-i1studio-host",
       R"("instrument":"i1studio","types":["reflectance","emission","ambient"])"},
      {"ov-myiro1-host", R"("instrument":"myiro1","types":["reflectance","emission","ambient"])"},
      {"ov-exact2-host", R"("version":"0.1.0","instrument":"exact2","types":["reflectance"])"},
      {"ov-exact1-host", R"("instrument":"exact1","types":["reflectance"])"},
      {"ov-nix-host", R"("instrument":"nix","types":["reflectance"])"},
      {"ov-spectrodens-host", R"("instrument":"spectrodens","types":["reflectance"])"},
  };
  for (const auto& [link, members] : links) {
    SCOPED_TRACE(link);
    const HostRun r = run(BIN / link, {ORIGIN}, {R"({"cmd":"ping"})"});
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_THAT(r.frames[0], HasSubstr(members));
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(WholeProgram, RefusedCallerGetsExactlyOneFrameAndStatus2) {
  // A foreign origin, the right origin short of its last character, which must not pass as a
  // prefix match, and no origin at all.
  const std::vector<std::vector<std::string>> callers = {
      {"chrome-extension://someoneelse/"}, {ORIGIN.substr(0, ORIGIN.size() - 1)}, {}};
  for (const auto& args : callers) {
    const HostRun r = run(BIN / "ov-nix-host", args, {R"({"cmd":"ping","id":1})"});
    // The ping was sent as well, so a single frame means that it got no answer beyond the refusal.
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], R"({"ok":false,"error":"this host serves the Ovalis Tessaline only"})");
    EXPECT_EQ(r.status, 2);
  }
}

TEST_F(WholeProgram, RefusedCallerWhoseOutputIsClosedStillExitsWithStatus2) {
  ::testing::internal::CaptureStderr();  // before the start: the host inherits it
  // Driven by hand because run() keeps the output open to read it, while this case needs it
  // closed.
  ChildProcess host((BIN / "ov-nix-host").string(), {"chrome-extension://someoneelse/"});
  host.close_output();  // the refusal has nowhere to go
  host.close_input();
  const std::optional<int> status = host.wait(30.0);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 2);
  EXPECT_THAT(errors, HasSubstr("the refusal could not be sent"));
}

TEST_F(WholeProgram, DeeplyNestedFramesAreUnreadableAndTheHostGoesOn) {
  // The brackets balance, so the text is well-formed JSON and only its depth of 10000 can make it
  // unreadable.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::vector<std::string> payloads = {
      R"({"cmd":"ping","id":)" + deep + "}",
      R"({"cmd":)" + deep + "}",
      R"({"cmd":"ommi","spectra":{"R":)" + deep + R"(,"G":[1],"B":[1]}})",
      R"({"cmd":"ping","id":2})",
  };
  const HostRun r = run(BIN / "ov-i1pro-host", {ORIGIN}, payloads);
  ASSERT_EQ(r.frames.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.frames[i], R"({"ok":false,"cmd":"__bad__","error":"unknown command '__bad__'"})");
    // The three bad payloads differ in length (20020, 20008 and 20047 bytes), so each log line can
    // be matched to its own message.
    EXPECT_THAT(r.errors, HasSubstr("undecodable message (" + std::to_string(payloads[i].size()) +
                                    " bytes)"));
  }
  // The ping after the bad frames gets its normal reply, which shows that they neither ended the
  // host nor shifted the framing.
  EXPECT_THAT(r.frames[3], HasSubstr(R"({"ok":true,"cmd":"ping","id":2,)"));
  EXPECT_EQ(r.status, 0);
}

TEST_F(WholeProgram, OriginsDefaultOnlyWhenTheVariableIsAbsent) {
  ::unsetenv("OV_TESSALINE_ORIGINS");
  // With the variable unset, each built-in origin has to be accepted, not just the first one that
  // the other tests use.
  for (const std::string_view origin : EXTENSION_ORIGINS) {
    const HostRun r = run(BIN / "ov-nix-host", {std::string(origin)}, {R"({"cmd":"ping"})"});
    EXPECT_EQ(r.status, 0);
  }
  ::setenv("OV_TESSALINE_ORIGINS", "", 1);
  // The variable is present again, so the built-in list no longer applies and even ORIGIN is
  // refused.
  EXPECT_EQ(run(BIN / "ov-nix-host", {ORIGIN}, {}).status, 2);
  ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
  // The wildcard admits even a caller that passes no origin.
  EXPECT_EQ(run(BIN / "ov-nix-host", {}, {}).status, 0);
}

TEST_F(WholeProgram, SelectionFailuresExplainThemselvesWithStatus1) {
  const std::string links =
      "ov-exact1-host, ov-exact2-host, ov-i1display-host, ov-i1pro-host, ov-i1studio-host, "
      "ov-myiro1-host, ov-nix-host, ov-spectrodens-host";
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    std::string message;
  };
  // In order: a program name that is not a link, a flag without its value, and a name in the wrong
  // case, since host names are matched case-sensitively.
  const std::vector<Case> cases = {
      {BIN / "ov-instrument-host",
       {ORIGIN},
       "this program answers to one of " + links +
           "; it was invoked as 'ov-instrument-host'. A native messaging manifest should point "
           "at one of those links, or pass --host NAME.\n"},
      {BIN / "ov-instrument-host",
       {"--host"},
       "--host needs a name: exact1_host, exact2_host, i1display_host, i1pro_host, "
       "i1studio_host, myiro1_host, nix_host, spectrodens_host\n"},
      {BIN / "ov-i1pro-host", {"--host", "I1PRO"}, "unknown host 'I1PRO' (known: " + links + ")\n"},
  };
  for (const Case& c : cases) {
    const HostRun r = run(c.program, c.args, {R"({"cmd":"ping"})"});
    // Compares the whole of standard error, so a log line printed before the failure would break
    // the test as well.
    EXPECT_EQ(r.errors, c.message);
    EXPECT_EQ(r.raw, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(WholeProgram, HostFlagSelectsWhateverTheProgramName) {
  // The short name, the underscore form and the link name all select the same host, and the origin
  // is still found after the flag and its value.
  for (const std::string name : {"i1pro", "i1pro_host", "ov-i1pro-host"}) {
    const HostRun r = run(BIN / "ov-nix-host", {"--host", name, ORIGIN}, {R"({"cmd":"ping"})"});
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_THAT(r.frames[0], HasSubstr(R"("host":"ov-i1pro-host")"));
  }
}

TEST_F(WholeProgram, PatchWindowFlagWinsOverTheHost) {
  const HostRun r = run(BIN / "ov-instrument-host", {"--host", "i1pro", "--patch-window"}, {});
  // No origin was passed, yet the status is 1 and not the 2 of a refused caller: the flag is dealt
  // with before the origin is checked.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.raw, "");
  EXPECT_THAT(r.errors, HasSubstr("--patch-window paints on Windows only"));
}

TEST_F(WholeProgram, ACopyWithAnAddedSuffixAndNoVersionFileServesWithoutPackageNumber) {
  const fs::path copy = home_ / "ov-i1pro-host.exe";
  // The copy stands alone in the test's home, away from BIN, so no VERSION file lies beside it,
  // and its name matches a link only once ".exe" is dropped.
  fs::copy_file(BIN / "ov-instrument-host", copy);
  const HostRun r = run(copy, {ORIGIN}, {R"({"cmd":"ping"})"});
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_THAT(r.frames[0], HasSubstr(R"("instrument":"i1pro")"));
  EXPECT_THAT(r.frames[0], ::testing::Not(HasSubstr("tessaline_version")));
}

TEST_F(WholeProgram, LogFolderIsTheSwitchAndTheFileRotatesAboveTheLimit) {
  // No folder: nothing is created and the log goes to standard error.
  HostRun r = run(BIN / "ov-i1pro-host", {ORIGIN}, {});
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  EXPECT_THAT(r.errors, HasSubstr("INFO ov-i1pro-host: ov-i1pro-host 0.3.0 started"));

  fs::create_directories(log_folder());
  const fs::path log = log_folder() / "i1pro.log";
  const fs::path rotated = log_folder() / "i1pro.log.1";
  // The two sides of the limit of 5 MiB (5 * 1024 * 1024 = 5242880): a file of exactly that size
  // is still appended to, and one byte more makes it rotate.
  for (const std::uintmax_t size : {std::uintmax_t{5242880}, std::uintmax_t{5242881}}) {
    SCOPED_TRACE(size);
    // Clears the rotated file of an earlier pass, so that its presence below can come only from
    // this run. Removing a file that does not exist is no error here.
    fs::remove(rotated);
    { std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(size, 'x'); }
    r = run(BIN / "ov-i1pro-host", {ORIGIN}, {R"({"cmd":"ping"})"});
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.frames.size(), 1u);
    const bool rotates = size > 5242880;
    EXPECT_EQ(fs::exists(rotated), rotates);
    if (rotates) {
      // The old log is moved whole, without truncation or new lines added to it.
      EXPECT_EQ(fs::file_size(rotated), size);
    }
    std::ifstream text(log);
    const std::string content((std::istreambuf_iterator<char>(text)), {});
    // Without rotation the new lines follow the 5242880 filler bytes, so the file grows past size.
    // After rotation it holds just this run's lines and is far smaller.
    EXPECT_EQ(content.size() > size, !rotates);
    EXPECT_THAT(content, HasSubstr("INFO ov-i1pro-host: ov-i1pro-host exiting\n"));
  }

  // Removing the folder turns the file off again.
  fs::remove_all(home_ / "Library");
  r = run(BIN / "ov-i1pro-host", {ORIGIN}, {});
  EXPECT_THAT(r.errors, HasSubstr("ov-i1pro-host exiting"));
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

// Files the system loader finds first under the names of Xlib, RandR and libcrypto but cannot
// load: a program that needed them at start would not start at all.
TEST_F(WholeProgram, StartsAndServesWhereXAndLibcryptoCannotLoad) {
  const fs::path broken = home_ / "broken-libraries";
  fs::create_directories(broken);
  for (const char* name : {"libX11.so.6", "libXrandr.so.2", "libcrypto.so.3"})
    std::ofstream(broken / name) << "not a library";
  // The loader searches this folder before the system ones, and the host inherits the variable
  // when run() starts it.
  const ScopedEnv library_path("LD_LIBRARY_PATH", broken.string());
  const ScopedEnv display("DISPLAY", ":4242");
  for (const char* link : {"ov-i1pro-host", "ov-nix-host"}) {
    SCOPED_TRACE(link);
    const HostRun r =
        run(BIN / link, {ORIGIN}, {R"({"cmd":"ping","id":1})", R"({"cmd":"displays","id":2})"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_THAT(r.frames[0], HasSubstr(R"({"ok":true,"cmd":"ping","id":1,)"));
    EXPECT_THAT(r.frames[1], HasSubstr(R"({"ok":true,"cmd":"displays","id":2,"displays":)"));
    // The failed load is reported inside a reply that is still ok, so a caller has to read the
    // note to learn why displays are missing.
    EXPECT_THAT(r.frames[1], HasSubstr(R"("note":"SdkError: cannot load libX11.so.6: )"));
  }
}

TEST_F(WholeProgram, StoppedXServerGetsANoteAndTheHostServesOn) {
  testing::Xvfb server;
  // The server object stays alive but no longer answers, so the host has to give up through its
  // own time limit.
  server.stop();
  const ScopedEnv display("DISPLAY", server.name());
  const HostRun r = run(BIN / "ov-i1pro-host", {ORIGIN},
                        {R"({"cmd":"displays","id":1})", R"({"cmd":"ping","id":2})"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_THAT(r.frames[0], HasSubstr(R"("note":"SdkError: the X display )" + server.name() +
                                     R"( did not answer within 2 s while connecting"})"));
  // Sent behind the displays command, the ping shows that the timeout cost only that one answer.
  EXPECT_THAT(r.frames[1], HasSubstr(R"({"ok":true,"cmd":"ping","id":2,)"));
  EXPECT_THAT(r.errors, HasSubstr("WARNING host_common: displays incomplete: SdkError: the X "));
}

}  // namespace
}  // namespace ov
