// The eXact host through its real helper program: presses answering measure, listening and
// its re-arming, time limits, cancel and close during a wait, and a helper that crashes,
// is killed or never connects.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "exact1_fixture.h"
#include "hosts/exact1_host/exact1_protocol.h"
#include "runtime/framing.h"

namespace ov::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests send commands through a harness to a host whose helper is a real child process, while
// time moves only when a test ticks the fake clock. What the instrument does is set by rewriting a
// JSON scene file that the helper reads, and a tick lets the host notice the change. A command
// answered at once returns its reply; a measure waiting for a press returns null, and its late
// reply, like the events, gathers in harness.sent. A reading needs open, then calibrate, then a
// measure or listen, and only then the press.
constexpr const char* NO_DEVICE = "SdkError: no device open - send open first";

class Exact1HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scene is named after the running test, so two tests running at the same time do not edit
    // each other's instrument.
    path_ =
        fs::temp_directory_path() /
        ("ov-exact1-" +
         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json");
    // The scene is written before the host is made on it. The empty braces give a null Json, so
    // this writes the starting entry unchanged.
    exact({});
    harness.attach(make_exact1_host(path_, clock));
  }
  void TearDown() override {
    // Close first, because a running helper still reads this file.
    harness.close();
    fs::remove(path_);
  }
  // Sets members of the exact1 entry (on top of what was set before) in one step.
  void exact(const Json& members) {
    // Update accepts only an object, so the null from SetUp is skipped. Merged members stay until
    // a later call overwrites them: a fault set once is still there at the next open.
    if (members.is_object())
      entry_.update(members);
    // The text goes to a second file that is then renamed over the scene, so the helper reads
    // either the old scene or the new one and never half a file. The temporary stream closes at
    // the end of its statement, before the rename.
    const auto tmp = path_.string() + ".tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"exact1", entry_}}}}).dump();
    fs::rename(tmp, path_);
  }
  // The cast is unchecked. It holds because every attach in this fixture is given an Exact1Host.
  Exact1Host& host() { return static_cast<Exact1Host&>(harness.host()); }
  // Both steps are needed before a measure, which is refused without an open device or a valid
  // calibration.
  void open_calibrated() {
    harness.ok({{"cmd", "open"}});
    harness.ok({{"cmd", "calibrate"}});
  }
  // A press and its release, each seen by one poll.
  void press() {
    // The key must be down in the scene before the tick, since the host learns of it only by
    // polling. It goes up again afterwards, so that the next press starts from a released key.
    exact({{"key", true}});
    harness.tick();
    exact({{"key", false}});
  }
  // A reply without a boolean here makes get throw, so a missing member fails the test instead of
  // passing as not armed.
  bool armed() { return harness.ok({{"cmd", "state"}})["armed"].get<bool>(); }

  FakeClock clock;
  // Declared after the clock it is built from, so it is also destroyed before it.
  HostHarness harness{clock, EXACT1_HOST_NAME, EXACT1_POLL_SEC};
  fs::path path_;
  // The members every scene starts with. Each test has its own fixture object, so changes merged
  // in here do not reach the next test.
  Json entry_ = {{"measure_sec", 0.0}};
};

TEST_F(Exact1HostTest, AMeasureIsAnsweredByTheNextPress) {
  const auto hello = harness.ok({{"cmd", "hello"}});
  EXPECT_EQ(hello["helper"], built_exact1_helper().string());
  EXPECT_EQ(hello["rosetta"], true);
  EXPECT_EQ(hello["sdk"], true);
  // Finding the helper is not connecting to it: hello answers before any open.
  EXPECT_EQ(hello["connected"], false);

  const auto device = harness.ok({{"cmd", "open"}})["device"];
  EXPECT_EQ(device["product_name"], "eXact Advanced");
  EXPECT_EQ(device["model"], "eXact_Advanced");
  EXPECT_EQ(device["m_conditions"], Json({"M0", "M1", "M2", "M3"}));
  EXPECT_EQ(device["wavelengths"].size(), 31u);
  EXPECT_EQ(device["calibration"], Json::parse(R"({"required":true,
    "on":"the instrument's white tile","calibrated_at":null,"minutes_left":0})"));
  // The description above says that calibration is required, and the measure is refused at once
  // instead of being left to wait for a press.
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "SdkError: calibrate first: the instrument reports no valid calibration");

  const auto calibrated = harness.ok({{"cmd", "calibrate"}, {"type", "all"}});
  EXPECT_EQ(calibrated["next"], "place the instrument on the sample and press it down");
  EXPECT_EQ(harness.ok({{"cmd", "state"}})["calibration"]["required"], false);

  // Null means that no reply has come yet. The host has to keep the command and its id 4 for the
  // late reply.
  EXPECT_EQ(harness.run({{"cmd", "measure"}, {"id", 4}}), Json());
  EXPECT_TRUE(armed());
  // A second measure does not replace the first, which still gets its answer below.
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "SdkError: a reading is already waiting for a press - cancel it first");
  // A poll that finds no press leaves the measure waiting.
  harness.tick();
  EXPECT_TRUE(harness.sent.empty());
  press();
  ASSERT_EQ(harness.sent.size(), 1u);
  const auto& reading = harness.sent[0];
  EXPECT_EQ(reading["ok"], true);
  EXPECT_EQ(reading["type"], "reflectance");
  // One spectrum for each of the four conditions M0 to M3 that open listed.
  EXPECT_EQ(reading["spectra"].size(), 4u);
  EXPECT_EQ(reading["serial_number"], "SIM-EXACT-0001");
  // The measure refused before the calibration took no number.
  EXPECT_EQ(reading["seq"], 1);
  EXPECT_EQ(reading["cmd"], "measure");
  EXPECT_EQ(reading["id"], 4);
  // One press, one reading: the instrument waits no more.
  EXPECT_FALSE(armed());
}

// The times add up from the press: at 0.5 s the instrument still rests, and at 0.5 + 0.6 = 1.1 s
// the one second is over and it is armed again. Requests and events share one count of readings.
TEST_F(Exact1HostTest, ListeningTurnsPressesIntoEventsAndReArmsASecondLater) {
  open_calibrated();
  EXPECT_EQ(harness.ok({{"cmd", "listen"}, {"type", "reflectance"}})["armed"], true);
  press();
  ASSERT_EQ(harness.sent.size(), 1u);
  EXPECT_EQ(harness.sent[0]["event"], "reading");
  EXPECT_EQ(harness.sent[0]["trigger"], "button");
  // No request asked for this reading, so there is no id to give back.
  EXPECT_FALSE(harness.sent[0].contains("id"));
  EXPECT_FALSE(armed());
  harness.tick(0.5);
  EXPECT_FALSE(armed());
  harness.tick(0.6);
  EXPECT_TRUE(armed());

  // A press while a request waits answers the request, and listening goes on.
  harness.run({{"cmd", "measure"}, {"id", "m"}});
  press();
  ASSERT_EQ(harness.sent.size(), 2u);
  EXPECT_EQ(harness.sent[1]["id"], "m");
  EXPECT_EQ(harness.sent[1]["seq"], 2);
  // Past the second of rest; an earlier press would meet an instrument that is not armed yet.
  harness.tick(1.1);
  press();
  ASSERT_EQ(harness.sent.size(), 3u);
  EXPECT_EQ(harness.sent[2]["event"], "reading");

  // Listening keeps the host open past the idle limit.
  harness.tick(1.1);
  // One jump past the idle limit. The count of three shows that no closed event was sent.
  harness.tick(IDLE_CLOSE_SEC + 10);
  EXPECT_EQ(harness.sent.size(), 3u);
  // A null type ends the listening, and with no measure waiting the instrument is disarmed.
  EXPECT_EQ(harness.ok({{"cmd", "listen"}, {"type", nullptr}})["armed"], false);
  EXPECT_EQ(harness.error({{"cmd", "listen"}, {"type", "emission"}}),
            "SdkError: unknown measurement type 'emission'");
}

// The round without listening has to come first, because nothing in the loop turns listening off
// again. The press after the loop relies on it still being on from the second round.
TEST_F(Exact1HostTest, TimeoutsAndCancelKeepTheInstrumentArmedOnlyWhileListening) {
  open_calibrated();
  for (const bool listening : {false, true}) {
    harness.sent.clear();
    if (listening)
      harness.ok({{"cmd", "listen"}, {"type", "reflectance"}});
    harness.run({{"cmd", "measure"}, {"timeout", 5}, {"id", 1}});
    // 5.1 s is just past the measure's own limit of 5 s, so this tick brings the late reply.
    harness.tick(5.1);
    ASSERT_EQ(harness.sent.size(), 1u);
    EXPECT_EQ(harness.sent[0],
              Json({{"ok", false}, {"error", EXACT1_NO_PRESS}, {"cmd", "measure"}, {"id", 1}}));
    // A finished wait disarms the instrument unless listening still needs it.
    EXPECT_EQ(armed(), listening);
    harness.run({{"cmd", "measure"}, {"id", 2}});
    // Two answers come from one cancel: its own reply, returned here, and the late reply to
    // measure 2, found at the end of sent.
    EXPECT_EQ(harness.ok({{"cmd", "cancel"}})["cancelled"], true);
    EXPECT_EQ(harness.sent.back()["error"], "cancelled");
    EXPECT_EQ(armed(), listening) << listening;
    EXPECT_EQ(harness.ok({{"cmd", "cancel"}})["cancelled"], false);
  }
  // A request that timed out while listening leaves a press for a button event.
  press();
  EXPECT_EQ(harness.sent.back()["event"], "reading");
}

TEST_F(Exact1HostTest, CloseDuringAWaitAnswersItAndEndsTheHelper) {
  open_calibrated();
  // Taken before the close, after which the host no longer has a helper to name.
  const int pid = host().helper_pid();
  ASSERT_GT(pid, 0);
  harness.run({{"cmd", "measure"}, {"id", 3}});
  harness.ok({{"cmd", "close"}});
  // A close that was asked for sends the waiting measure its reply but no closed event, unlike a
  // loss.
  ASSERT_EQ(harness.sent.size(), 1u);
  EXPECT_EQ(harness.sent[0],
            Json({{"ok", false}, {"error", "device closed"}, {"cmd", "measure"}, {"id", 3}}));
  // Signal 0 only asks whether the process exists. A child that had ended but was not yet waited
  // for would still be found and give 0.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped
  EXPECT_EQ(harness.error({{"cmd", "measure"}}), NO_DEVICE);
}

TEST_F(Exact1HostTest, AHelperKilledMidWaitIsALoss) {
  open_calibrated();
  harness.run({{"cmd", "measure"}, {"id", 7}});
  ASSERT_EQ(::kill(host().helper_pid(), SIGKILL), 0);
  harness.tick();
  // The measure's reply comes first and the closed event second. Both carry the same reason, the
  // event without the leading "lost the instrument: ".
  ASSERT_EQ(harness.sent.size(), 2u);
  EXPECT_EQ(harness.sent[0]["id"], 7);
  const auto error = harness.sent[0]["error"].get<std::string>();
  EXPECT_THAT(error, StartsWith("lost the instrument: the eXact helper ended"));
  EXPECT_EQ(harness.sent[1],
            Json({{"event", "closed"},
                  {"reason", error.substr(std::string("lost the instrument: ").size())}}));
  EXPECT_EQ(harness.error({{"cmd", "measure"}}), NO_DEVICE);
}

// Every way the helper or the instrument can go while a measure waits: the measure gets one
// late reply, the loss's, and the closed event follows; the command that found the loss fails
// with the same text.
TEST_F(Exact1HostTest, ALossWhileAMeasureWaitsAnswersItExactlyOnce) {
  struct Case {
    const char* name;
    // Only brings the trouble about; the host does not know of it until find runs.
    std::function<void()> fault;
    // Runs what finds the loss; the reply of the command run, or null.
    std::function<Json()> find;
    std::string reason;   // what the loss's text begins with
    double timeout = 60;  // the measure's
  };
  // A failed assertion in here leaves just the lambda, not the test.
  const auto kill_helper = [this] { ASSERT_EQ(::kill(host().helper_pid(), SIGKILL), 0); };
  const auto unplug = [this] { exact({{"connected", false}}); };
  const auto cancel = [this] { return harness.run({{"cmd", "cancel"}}); };
  // The tick of 0.1 s is longer than the 0.05 s these cases give the measure, so the limit has
  // passed by the time the loss is found. The measure must still be told of the loss, not of a
  // missing press.
  const auto time_out = [this] {
    harness.tick(0.1);
    return Json();
  };
  const auto tick = [this] {
    harness.tick();
    return Json();
  };
  // The reasons are beginnings only, as the texts go on with a status or a request number that the
  // test does not fix.
  const Case cases[] = {
      {"killed, then the timeout", kill_helper, time_out, "the eXact helper ended (status ", 0.05},
      {"killed, then cancel", kill_helper, cancel, "the eXact helper ended (status "},
      {"unplugged, then cancel", unplug, cancel, "the eXact is no longer connected"},
      {"unplugged, then the timeout", unplug, time_out, "the eXact is no longer connected", 0.05},
      {"answers twice",
       [this] {
         exact({{"helper", "twice"}});
       },
       tick, "the eXact helper answered request "},
      {"garbage",
       [this] {
         // The reason names armed, the question a tick puts to the helper, so the unreadable
         // answer is met during the poll.
         exact({{"helper", "garbage"}});
       },
       tick, "the eXact helper answered armed with something unreadable"},
      {"output closed",
       [this] {
         exact({{"helper", "close_output"}});
       },
       tick, "the eXact helper closed its output during armed"},
  };
  for (const auto& c : cases) {
    // Each case from a closed host and a well-behaved helper.
    harness.run({{"cmd", "close"}});
    // The scene entry remembers the fault of the case before, so both members are written back
    // before the next open.
    exact({{"helper", ""}, {"connected", true}});
    open_calibrated();
    // Cleared after the setup, so that the count of two below covers this case alone.
    harness.sent.clear();
    ASSERT_EQ(harness.run({{"cmd", "measure"}, {"timeout", c.timeout}, {"id", 8}}), Json())
        << c.name;
    c.fault();
    const Json reply = c.find();
    // The checks below index both messages, so a wrong count is reported and the case left there,
    // while the remaining cases still run.
    if (harness.sent.size() != 2u) {
      ADD_FAILURE() << c.name << ": " << Json(harness.sent).dump();
      continue;
    }
    const auto& late = harness.sent[0];
    EXPECT_EQ(late["id"], 8) << c.name;
    EXPECT_EQ(late["cmd"], "measure") << c.name;
    const std::string error = late.value("error", "");
    EXPECT_THAT(error, StartsWith("lost the instrument: " + c.reason)) << c.name;
    EXPECT_EQ(
        harness.sent[1],
        Json({{"event", "closed"}, {"reason", error.substr(std::strlen("lost the instrument: "))}}))
        << c.name;
    // Only cancel has a reply of its own to compare: "SdkError: lost the instrument: the eXact is
    // no longer connected" when the cable was pulled.
    if (!reply.is_null())
      EXPECT_EQ(reply["error"], "SdkError: " + error) << c.name;
    EXPECT_EQ(host().helper_pid(), 0) << c.name;
    // Nothing more comes for it.
    harness.tick(1.0);
    EXPECT_EQ(harness.sent.size(), 2u) << c.name;
  }
}

TEST_F(Exact1HostTest, ALossWhileArmingFailsTheMeasureAndSendsNoLateReply) {
  open_calibrated();
  // The crash is tied to the arm request, so the session is already open and calibrated when it
  // strikes. The measure is not yet waiting then, and its failure is the direct reply; just the
  // closed event is sent on its own.
  exact({{"helper", "crash"}, {"helper_on", "arm"}});
  EXPECT_EQ(harness.error({{"cmd", "measure"}, {"id", 9}}),
            "SdkError: lost the instrument: the eXact helper ended (status 70) during arm");
  ASSERT_EQ(harness.sent.size(), 1u) << Json(harness.sent).dump();
  EXPECT_EQ(harness.sent[0]["event"], "closed");
}

TEST_F(Exact1HostTest, AHelperThatExitsAtOnceSaysSo) {
  const auto script = path_.string() + ".sh";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  // Without the right to execute, the script could not start and its exit status 3 would never be
  // seen.
  fs::permissions(script, fs::perms::owner_all);
  Exact1HostDeps deps;
  deps.find_helper = [script] { return std::optional<fs::path>(script); };
  deps.limits = quick_limits();
  deps.clock = &clock;
  // Replaces the host from SetUp, which uses the built helper.
  harness.attach(std::make_unique<Exact1Host>(std::move(deps)));
  EXPECT_EQ(harness.error({{"cmd", "open"}}),
            "SdkError: the eXact helper ended (status 3) before it was ready");
  // TearDown removes only the scene.
  fs::remove(script);
}

TEST_F(Exact1HostTest, AnUnpluggedInstrumentFoundByThePollIsALoss) {
  open_calibrated();
  harness.ok({{"cmd", "listen"}, {"type", "reflectance"}});
  exact({{"connected", false}});
  harness.tick();
  // With no measure waiting there is nobody to reply to, so listening ends with the closed event
  // alone.
  ASSERT_EQ(harness.sent.size(), 1u);
  EXPECT_EQ(harness.sent[0],
            Json({{"event", "closed"}, {"reason", "the eXact is no longer connected"}}));
  EXPECT_EQ(harness.ok({{"cmd", "hello"}})["connected"], false);
}

TEST_F(Exact1HostTest, AHelperThatFailsToConnectLeavesTheHostClosed) {
  struct Case {
    Json members;
    std::string error;
  };
  // The order matters, since each case's members are merged over the last: the third clears the
  // helper's fault before unplugging, and the fourth plugs in again before making connect fail.
  // The 1 s in the first text is connect_sec from quick_limits.
  const Case cases[] = {
      {{{"helper", "silent_connect"}},
       "SdkError: the eXact helper did not answer connect within 1 s"},
      {{{"helper", "crash"}}, "SdkError: the eXact helper ended (status 70) during connect"},
      {{{"helper", ""}, {"connected", false}},
       "SdkError: no eXact found - is it plugged in and switched on?"},
      {{{"connected", true}, {"fail", {{"connect", {{"code", 1}, {"text", "USB busy"}}}}}},
       "SdkError: USB busy"},
  };
  for (const auto& c : cases) {
    exact(c.members);
    EXPECT_EQ(harness.error({{"cmd", "open"}}), c.error) << c.members;
    // A failed open must not leave a helper running; the next case starts a new one.
    EXPECT_EQ(host().helper_pid(), 0);
  }
}

TEST_F(Exact1HostTest, HelloAndOpenWithoutTheHelperOrRosetta) {
  Exact1HostDeps deps;
  // An empty result means that no helper was found: hello reports it as null, and open fails
  // without starting a process.
  deps.find_helper = [] { return std::optional<fs::path>(); };
  deps.rosetta = [] { return false; };
  deps.clock = &clock;
  harness.attach(std::make_unique<Exact1Host>(std::move(deps)));
  const auto hello = harness.ok({{"cmd", "hello"}});
  EXPECT_EQ(hello["helper"], Json());
  EXPECT_EQ(hello["rosetta"], false);
  EXPECT_EQ(hello["sdk"], false);
  EXPECT_EQ(harness.error({{"cmd", "open"}}),
            "SdkError: the eXact helper (OVeXact) is not installed beside this host");

  harness.attach(
      make_exact1_host(path_, clock, []() -> bool { throw std::runtime_error("no sysctl"); }));
  const auto unsure = harness.ok({{"cmd", "hello"}});
  // A check that throws gives null, meaning unknown, which is distinct from the false above. It
  // does not stop hello, which passes the text on as error_detail.
  EXPECT_EQ(unsure["rosetta"], Json());
  EXPECT_EQ(unsure["sdk"], true);
  EXPECT_EQ(unsure["error_detail"], "no sysctl");
  // Off macOS the test does not apply and says why.
#ifndef __APPLE__
  EXPECT_THROW(rosetta_available(), std::runtime_error);
#endif
}

TEST_F(Exact1HostTest, TheHelperWithoutSimulationSaysTheVendorLibraryIsMissing) {
  ::setenv("OV_SIMULATE", "", 1);
  // The variable is changed after SetUp set it but before open starts the helper, so the helper
  // runs without simulation. The next SetUp turns simulation on again.
  EXPECT_THAT(harness.error({{"cmd", "open"}}),
              HasSubstr("the eXact library (XDS4) is not available to this OVeXact"));
}

TEST(Exact1Helper, IsFoundBesideTheProgramThenTwoLevelsAbove) {
  const auto root = fs::temp_directory_path() / ("ov-exact1-lookup-" + std::to_string(::getpid()));
  // Two levels down, so that two levels above the program is root itself.
  const auto program = root / "a" / "b";
  fs::create_directories(program);
  EXPECT_EQ(find_exact1_helper(program), std::nullopt);
  const auto above = root / "helpers" / "OVeXact" / exact1_helper_file();
  fs::create_directories(above.parent_path());
  std::ofstream(above) << "";
  EXPECT_EQ(find_exact1_helper(program), above);
  const auto beside = program / "helpers" / "OVeXact" / exact1_helper_file();
  fs::create_directories(beside.parent_path());
  std::ofstream(beside) << "";
  // Both files exist now, and the one beside the program wins. Empty files are enough, since the
  // lookup does not run them.
  EXPECT_EQ(find_exact1_helper(program), beside);
  fs::remove_all(root);
}

TEST(Exact1Protocol, ReadsRepliesAndRefusesMalformedOnes) {
  namespace p = exact1_protocol;
  // A reply must be an object, its ok a boolean, and a failure must carry an error text. Each of
  // these three breaks one of those rules and gives no reply instead of an exception.
  EXPECT_FALSE(p::read_reply("[1]"));
  EXPECT_FALSE(p::read_reply(R"({"ok":1})"));
  EXPECT_FALSE(p::read_reply(R"({"ok":false})"));
  const auto lost = p::read_reply(R"({"ok":false,"error":"gone","lost":true})");
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->lost);
  EXPECT_EQ(lost->error, "gone");

  const auto identity = p::read_identity(
      Json::parse(R"({"identity":{"ModelName":"eXact_Basic","SerialNumber":7,"Extra":"x"}})"));
  // SerialNumber is dropped because 7 is not a string, and Extra because it is not a known member,
  // although its value is a string.
  EXPECT_EQ(identity, (std::map<std::string, std::string>{{"ModelName", "eXact_Basic"}}));

  // A null reading means there is none, which is no error; a reading of the wrong shape throws,
  // such as a spectrum of 2 values where 31 are expected.
  EXPECT_EQ(p::read_reading(Json::parse(R"({"reading":null})")), std::nullopt);
  Json good = {{"reading", {{"M1", Json(std::vector<double>(31, 0.5))}}}};
  EXPECT_EQ(p::read_reading(good)->front().first, "M1");
  for (const char* bad :
       {R"({"reading":[1]})", R"({"reading":{"M0":[1,2]}})", R"({"reading":{"M0":"x"}})"}) {
    EXPECT_THROW(p::read_reading(Json::parse(bad)), SdkError) << bad;
  }
  // A flag must be a real boolean; 1 is not taken for true.
  EXPECT_THROW(p::read_flag(Json::parse(R"({"armed":1})"), "armed"), SdkError);
  EXPECT_EQ(p::read_request(R"({"op":"poll"})")->op, "poll");
  EXPECT_EQ(p::read_request(R"({"op":"poll"})")->n, std::nullopt);
  EXPECT_FALSE(p::read_request(R"({"op":3})"));
  // Numbers go out with a request and come back with its answer; odd ones count as missing.
  const auto request = p::read_request(p::request_record("poll", 41).dump());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->n, 41);
  // The comparison is on text, so the order counts as well: n stands right after ok.
  EXPECT_EQ(p::numbered({{"ok", true}, {"armed", true}}, 41).dump(),
            R"({"ok":true,"n":41,"armed":true})");
  EXPECT_EQ(p::read_reply(R"({"ok":true,"n":41})")->n, 41);
  for (const char* odd :
       {R"({"ok":true,"n":-1})", R"({"ok":true,"n":1.5})", R"({"ok":true,"n":"1"})"})
    EXPECT_EQ(p::read_reply(odd)->n, std::nullopt) << odd;
}

}  // namespace
}  // namespace ov::testing
