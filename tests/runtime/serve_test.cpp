// Dispatch, the caller check and the serve loop, driven through a real channel over pipes.
#include "runtime/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "hosts/common/common_commands.h"
#include "runtime/dispatch.h"
#include "runtime/framing.h"
#include "runtime/hooks.h"
#include "runtime/patch.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

using testing::ScopedEnv;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Logger test_log() {
  return get_logger("ov-test-host");
}

Json dispatched(const HandlerTable& table, const char* command) {
  HandlerResult result = dispatch(table, Json::parse(command), *test_log(), common_handlers());
  EXPECT_FALSE(result.deferred());
  return result.record();
}

TEST(Dispatch, BuildsTheEnvelope) {
  HandlerTable table;
  table["ping"] = [](const Json&) -> HandlerResult { return Json::parse(R"({"host":"h"})"); };
  table["odd"] = [](const Json&) -> HandlerResult {
    return Json::parse(R"({"x":1,"cmd":"renamed","ok":false,"id":9})");
  };
  table["open"] = [](const Json&) -> HandlerResult {
    throw SdkError("no device open - send open first");
  };
  table["boom"] = [](const Json&) -> HandlerResult { throw std::runtime_error("bug"); };
  table["displays"] = [](const Json&) -> HandlerResult { return Json::parse(R"({"own":1})"); };
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"cmd":"ping","id":7})", R"({"ok":true,"cmd":"ping","id":7,"host":"h"})"},
      {R"({"id":{"a":[1]},"cmd":"ping"})", R"({"ok":true,"cmd":"ping","id":{"a":[1]},"host":"h"})"},
      {R"({"cmd":"ping"})", R"({"ok":true,"cmd":"ping","host":"h"})"},
      // Result members named like envelope members replace them in place.
      {R"({"cmd":"odd","id":1})", R"({"ok":false,"cmd":"renamed","id":9,"x":1})"},
      {R"({"id":3})", R"({"ok":false,"cmd":"","id":3,"error":"unknown command ''"})"},
      {R"({"cmd":"nope","id":null})",
       R"({"ok":false,"cmd":"nope","id":null,"error":"unknown command 'nope'"})"},
      {R"({"cmd":5})", R"({"ok":false,"cmd":"5","error":"unknown command '5'"})"},
      {R"({"cmd":"open","id":2})",
       R"({"ok":false,"cmd":"open","id":2,"error":"SdkError: no device open - send open first"})"},
      {R"({"cmd":"boom"})", R"({"ok":false,"cmd":"boom","error":"InternalError: bug"})"},
      // The host's own displays wins over the common one.
      {R"({"cmd":"displays"})", R"({"ok":true,"cmd":"displays","own":1})"},
      // A value that is not an object has no cmd or id to read.
      {R"([1,2])",
       R"({"ok":false,"cmd":"","error":"RequestError: a command must be a JSON object"})"},
      {R"("ping")",
       R"({"ok":false,"cmd":"","error":"RequestError: a command must be a JSON object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(encode_compact(dispatched(table, c.command)), c.reply);
  }
}

TEST(Dispatch, LogsAFailingHandlerWithItsDetails) {
  HandlerTable table;
  table["open"] = [](const Json&) -> HandlerResult { throw SdkError("unplugged"); };
  ::testing::internal::CaptureStderr();
  dispatched(table, R"({"cmd":"open"})");
  dispatched(table, R"({"cmd":"unknown"})");  // nothing is logged for this one
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR ov-test-host: open failed\nSdkError: unplugged\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST(CallerCheck, FailsClosedAndMatchesExactly) {
  const std::string origin = "chrome-extension://abc/";
  struct Case {
    const char* origins;  // nullptr: variable absent
    HostArgs args;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"*", {"host"}, true},
      {" chrome-extension://abc/ ,", {"host", origin}, true},
      {" chrome-extension://abc/ ,", {"host", "chrome-extension://abc"}, false},
      {"chrome-extension://x/,chrome-extension://abc/",
       {"host", "--parent-window=5", origin},
       true},
      {"chrome-extension://abc/", {"host"}, false},
      {"", {"host", origin}, false},
      {nullptr, {"host", origin}, false},
      {"chrome-extension://abc/", {origin}, false},  // the program name is not an argument
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origins ? c.origins : "(absent)");
    ScopedEnv env("OV_TESSALINE_ORIGINS", c.origins);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(caller_allowed(*test_log(), c.args), c.allowed);
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(caller_origin({"host"}), "stdio");
  EXPECT_EQ(caller_origin({"host", "x", origin}), origin);
}

TEST(CallerCheck, LogsTheRefusal) {
  ScopedEnv env("OV_TESSALINE_ORIGINS", " chrome-extension://a/, chrome-extension://b/");
  ::testing::internal::CaptureStderr();
  caller_allowed(*test_log(), {"host", "chrome-extension://c/"});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("ERROR ov-test-host: caller 'chrome-extension://c/' not in the registered "
                        "origins ['chrome-extension://a/', 'chrome-extension://b/'] - refusing\n"));
}

TEST(NowIso, IsUtcWhateverTheLocalZone) {
  const auto utc = [](std::time_t t) {
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text);
  };
  std::string stamp, before, after;
  {
    ScopedEnv zone("TZ", "XYZ-5:45");
    ::tzset();
    before = utc(std::time(nullptr));
    stamp = now_iso();
    after = utc(std::time(nullptr));
  }
  ::tzset();
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " is not " << before;
}

// A host whose calls are recorded, with a deferred command answered from its idle tick.
class RecordingHost final : public Host {
 public:
  std::vector<std::string> calls;
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  std::optional<Json> pending_id;

  void bind(SendFn send) override {
    calls.push_back("bind");
    send_ = std::move(send);
  }
  HandlerTable handlers() override {
    calls.push_back("handlers");
    HandlerTable table;
    table["ping"] = [](const Json&) -> HandlerResult { return Json::parse(R"({"host":"h"})"); };
    table["measure"] = [this](const Json& command) -> HandlerResult {
      pending_id = command.value("id", Json());
      return DEFERRED;
    };
    table["answer"] = [this](const Json&) -> HandlerResult {
      Json late = Json::parse(R"({"ok":true,"cmd":"measure"})");
      late["id"] = *pending_id;
      send_(late);
      return Json::object();
    };
    table["open"] = [](const Json&) -> HandlerResult { return Json::object(); };
    return table;
  }
  void idle_tick() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++ticks;
    ticked.notify_all();
  }
  void close(const Json&) override {
    calls.push_back(patch_subsystem_loaded() ? "close (patch loaded)" : "close");
    throw SdkError("ignored at shutdown");
  }
  std::optional<bool> calibrated_for(const std::string& type) override {
    return type == "emission";
  }
  void wait_for_ticks(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    ticked.wait(lock, [&] { return ticks >= count; });
  }

 private:
  SendFn send_;
};

// Runs serve over pipes; `feed` writes the browser's side and closes it.
struct Session {
  int status = -1;
  std::vector<Json> frames;
};

Session run_session(Host& host, const HostArgs& args, ServeOptions options,
                    const std::function<void(int)>& feed) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  const int err = ::open("/dev/null", O_WRONLY);
  options.common_handlers = common_handlers();
  options.make_channel = [&] {
    return std::make_unique<Channel>(system_channel_os(), ChannelFds{in[0], out[1], err});
  };
  std::thread browser([&] { feed(in[1]); });
  Session session;
  ::testing::internal::CaptureStderr();
  session.status = serve(host, "ov-test-host", "1.2.3", test_log(), args, options);
  ::testing::internal::GetCapturedStderr();
  browser.join();
  ::close(in[0]);
  ::close(err);
  // The channel closed its private copy of out[1]; out[1] itself now points at /dev/null.
  ::close(out[1]);
  const ReadSome read_some = [&](char* buffer, std::size_t size) -> std::size_t {
    const long n = ::read(out[0], buffer, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
  while (auto payload = read_frame(read_some))
    session.frames.push_back(Json::parse(*payload));
  ::close(out[0]);
  return session;
}

void send_all(int fd, const std::vector<std::string>& payloads) {
  for (const std::string& payload : payloads) {
    const std::string bytes = frame_bytes(payload);
    (void)!::write(fd, bytes.data(), bytes.size());
  }
}

class ServeLoop : public ::testing::Test {
 protected:
  void SetUp() override { reset_patch_subsystem_for_tests(); }
  void TearDown() override { reset_patch_subsystem_for_tests(); }
  ScopedEnv origins_{"OV_TESSALINE_ORIGINS", "chrome-extension://abc/"};
  const HostArgs caller_{"ov-test-host", "chrome-extension://abc/"};
};

TEST_F(ServeLoop, AddsThePackageNumberToPingAndHelloOnly) {
  RecordingHost host;
  ServeOptions options;
  options.package_version = [] { return std::string("2.4.0"); };
  const Session session = run_session(host, caller_, options, [](int fd) {
    send_all(fd, {R"({"cmd":"ping","id":7})", R"({"cmd":"open"})", R"({"cmd":"hello"})"});
    ::close(fd);
  });
  EXPECT_EQ(session.status, 0);
  ASSERT_EQ(session.frames.size(), 3u);
  EXPECT_EQ(encode_compact(session.frames[0]),
            R"({"ok":true,"cmd":"ping","id":7,"host":"h","tessaline_version":"2.4.0"})");
  EXPECT_EQ(encode_compact(session.frames[1]), R"({"ok":true,"cmd":"open"})");
  // hello is unknown to this host, yet its reply carries the package number.
  EXPECT_EQ(encode_compact(session.frames[2]),
            R"({"ok":false,"cmd":"hello","error":"unknown command 'hello'",)"
            R"("tessaline_version":"2.4.0"})");
  EXPECT_THAT(host.calls, ElementsAre("bind", "handlers", "close"));
}

TEST_F(ServeLoop, WithoutAPackageNumberPingHasNone) {
  RecordingHost host;
  ServeOptions options;
  options.package_version = [] { return std::string(); };
  const Session session = run_session(host, caller_, options, [](int fd) {
    send_all(fd, {R"({"cmd":"ping"})"});
    ::close(fd);
  });
  ASSERT_EQ(session.frames.size(), 1u);
  EXPECT_EQ(encode_compact(session.frames[0]), R"({"ok":true,"cmd":"ping","host":"h"})");
}

TEST_F(ServeLoop, RefusedCallerGetsOneRecordAndTheHostIsUntouched) {
  RecordingHost host;
  const Session session =
      run_session(host, {"ov-test-host", "chrome-extension://zzz/"}, {}, [](int fd) {
        send_all(fd, {R"({"cmd":"ping"})"});
        ::close(fd);
      });
  EXPECT_EQ(session.status, 2);
  ASSERT_EQ(session.frames.size(), 1u);
  EXPECT_EQ(encode_compact(session.frames[0]),
            R"({"ok":false,"error":"this host serves the Ovalis Tessaline only"})");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(ServeLoop, DeferredCommandLeavesOthersServedAndTicksRunning) {
  RecordingHost host;
  ServeOptions options;
  options.poll_sec = 0.001;
  const Session session = run_session(host, caller_, options, [&](int fd) {
    send_all(fd, {R"({"cmd":"measure","id":1})", R"({"cmd":"ping","id":2})"});
    host.wait_for_ticks(3);
    send_all(fd, {R"({"cmd":"answer","id":3})"});
    ::close(fd);
  });
  ASSERT_EQ(session.frames.size(), 3u);
  EXPECT_EQ(session.frames[0]["id"], 2);
  EXPECT_EQ(encode_compact(session.frames[1]), R"({"ok":true,"cmd":"measure","id":1})");
  EXPECT_EQ(session.frames[2]["id"], 3);
}

// A monotonic clock that only the test moves.
class SteppedClock final : public Clock {
 public:
  double now = 0;
  double monotonic() const override { return now; }
  void sleep(double seconds) override { now += seconds; }
  std::string now_iso() const override { return "2026-01-01T00:00:00Z"; }
};

TEST_F(ServeLoop, IdleTicksKeepTheirCadenceWhileMessagesStream) {
  // Each ping takes 30 ms of the host's time; with a 50 ms poll a tick is due after every
  // second ping, even though the next ping is already waiting.
  class StreamedHost final : public Host {
   public:
    explicit StreamedHost(SteppedClock& clock) : clock_(clock) {}
    std::vector<std::string> calls;
    void bind(SendFn) override {}
    HandlerTable handlers() override {
      return {{"ping", [this](const Json&) -> HandlerResult {
                 clock_.sleep(0.03);
                 calls.push_back("ping");
                 return Json::object();
               }}};
    }
    void idle_tick() override { calls.push_back("tick"); }
    void close(const Json&) override {}

   private:
    SteppedClock& clock_;
  };
  SteppedClock clock;
  StreamedHost host(clock);
  ServeOptions options;
  options.poll_sec = 0.05;
  options.clock = &clock;
  const Session session = run_session(host, caller_, options, [](int fd) {
    std::string stream;  // one write: every ping is there before the first is read
    for (int i = 0; i < 10; ++i)
      stream += frame_bytes(R"({"cmd":"ping"})");
    (void)!::write(fd, stream.data(), stream.size());
    ::close(fd);
  });
  EXPECT_EQ(session.frames.size(), 10u);
  // Ticks while the browser was still silent are not the point here.
  const auto first_ping = std::find(host.calls.begin(), host.calls.end(), "ping");
  const std::vector<std::string> streamed(first_ping, host.calls.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i)
    expected.insert(expected.end(), {"ping", "ping", "tick"});
  EXPECT_EQ(streamed, expected);
}

TEST_F(ServeLoop, PublishesHooksWhileServing) {
  RecordingHost host;
  bool measure_published = false;
  std::optional<bool> calibrated;
  std::size_t published = 0;
  host.calls.reserve(8);
  // A patch loader that inspects the hooks from inside the loop.
  class Probe final : public PatchSubsystem {
   public:
    HandlerTable table;
    const HandlerTable& handlers() const override { return table; }
    void close_session() override {}
  };
  set_patch_loader([&]() -> std::unique_ptr<PatchSubsystem> {
    measure_published = static_cast<bool>(MEASURE);
    calibrated = CALIBRATED ? CALIBRATED("emission") : std::nullopt;
    published = HOST_HANDLERS.size();
    auto probe = std::make_unique<Probe>();
    probe->table["patch_open"] = [](const Json&) -> HandlerResult {
      SEND(Json::parse(R"({"event":"stability"})"));
      return Json::parse(R"({"run_id":"r"})");
    };
    return probe;
  });
  const Session session = run_session(host, caller_, {}, [](int fd) {
    send_all(fd, {R"({"cmd":"patch_open","id":1})"});
    ::close(fd);
  });
  EXPECT_TRUE(measure_published);
  EXPECT_EQ(calibrated, true);
  EXPECT_EQ(published, 4u);
  ASSERT_EQ(session.frames.size(), 2u);
  EXPECT_EQ(encode_compact(session.frames[0]), R"({"event":"stability"})");
  EXPECT_EQ(encode_compact(session.frames[1]),
            R"({"ok":true,"cmd":"patch_open","id":1,"run_id":"r"})");
}

TEST_F(ServeLoop, PatchSubsystemLoadsOnFirstPatchCommandAndClosesBeforeTheHost) {
  std::vector<std::string>* calls = nullptr;
  class Recorder final : public PatchSubsystem {
   public:
    explicit Recorder(std::vector<std::string>& log) : log_(log) {
      table_["patch_close"] = [](const Json&) -> HandlerResult { return Json::object(); };
    }
    const HandlerTable& handlers() const override { return table_; }
    void close_session() override {
      log_.push_back("painter quit");
      throw PatchError("ignored at shutdown");
    }

   private:
    std::vector<std::string>& log_;
    HandlerTable table_;
  };
  int loads = 0;
  set_patch_loader([&]() -> std::unique_ptr<PatchSubsystem> {
    ++loads;
    return std::make_unique<Recorder>(*calls);
  });

  {  // no patch command: nothing is created
    RecordingHost host;
    calls = &host.calls;
    run_session(host, caller_, {}, [](int fd) {
      send_all(fd, {R"({"cmd":"ping"})", R"({"cmd":"displays"})"});
      ::close(fd);
    });
    EXPECT_EQ(loads, 0);
    EXPECT_FALSE(patch_subsystem_loaded());
    EXPECT_THAT(host.calls, ElementsAre("bind", "handlers", "close"));
  }
  {
    RecordingHost host;
    calls = &host.calls;
    const Session session = run_session(host, caller_, {}, [](int fd) {
      send_all(fd, {R"({"cmd":"patch_close"})", R"({"cmd":"patch_close"})",
                    R"({"cmd":"patch_show","id":4})"});
      ::close(fd);
    });
    EXPECT_EQ(loads, 1);
    ASSERT_EQ(session.frames.size(), 3u);
    EXPECT_EQ(encode_compact(session.frames[2]),
              R"({"ok":false,"cmd":"patch_show","id":4,)"
              R"("error":"PatchError: patch_show is not available in this build"})");
    EXPECT_THAT(host.calls,
                ElementsAre("bind", "handlers", "painter quit", "close (patch loaded)"));
  }
}

TEST_F(ServeLoop, AnsweredAtOnceOptionsRefuseDeferredAndPublishASubset) {
  RecordingHost host;
  ServeOptions options;
  options.deferred_replies = false;
  options.published_handlers = std::vector<std::string>{"open", "measure"};
  options.publish_calibrated = false;
  std::size_t published = 0;
  bool calibrated_published = true;
  class Empty final : public PatchSubsystem {
   public:
    HandlerTable table;
    const HandlerTable& handlers() const override { return table; }
    void close_session() override {}
  };
  set_patch_loader([&]() -> std::unique_ptr<PatchSubsystem> {
    published = HOST_HANDLERS.size();
    calibrated_published = static_cast<bool>(CALIBRATED);
    return std::make_unique<Empty>();
  });
  const Session session = run_session(host, caller_, options, [](int fd) {
    send_all(fd, {R"({"cmd":"measure","id":1})", R"({"cmd":"patch_open"})"});
    ::close(fd);
  });
  ASSERT_EQ(session.frames.size(), 2u);
  EXPECT_EQ(session.frames[0]["ok"], false);
  EXPECT_EQ(session.frames[0]["id"], 1);
  EXPECT_EQ(published, 2u);
  EXPECT_FALSE(calibrated_published);
}

TEST_F(ServeLoop, AnErrorEscapingTheLoopStillClosesTheHostAndPropagates) {
  class BrokenTick final : public Host {
   public:
    std::vector<std::string> calls;
    void bind(SendFn) override { calls.push_back("bind"); }
    HandlerTable handlers() override { return {}; }
    void idle_tick() override { throw std::runtime_error("tick broke"); }
    void close(const Json&) override { calls.push_back("close"); }
  } host;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ServeOptions options;
  options.poll_sec = 0.001;  // the browser stays silent, so the first tick comes at once
  options.make_channel = [&] {
    return std::make_unique<Channel>(system_channel_os(), ChannelFds{in[0], out[1], 2});
  };
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(serve(host, "ov-test-host", "1.2.3", test_log(), caller_, options),
               std::runtime_error);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(host.calls, ElementsAre("bind", "close"));
  EXPECT_THAT(log, HasSubstr("INFO ov-test-host: ov-test-host exiting\n"));
  EXPECT_FALSE(static_cast<bool>(SEND));
  for (int fd : {in[0], in[1], out[0], out[1]})
    ::close(fd);
}

TEST_F(ServeLoop, LogsStartAndExitLines) {
  RecordingHost host;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ServeOptions options;
  options.make_channel = [&] {
    return std::make_unique<Channel>(system_channel_os(), ChannelFds{in[0], out[1], 2});
  };
  ::close(in[1]);
  ScopedEnv star("OV_TESSALINE_ORIGINS", "*");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(serve(host, "ov-test-host", "1.2.3", test_log(), {}, options), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("INFO ov-test-host: ov-test-host 1.2.3 started (pid " +
                             std::to_string(::getpid()) + ") for stdio\n"));
  EXPECT_THAT(log, HasSubstr("INFO ov-test-host: ov-test-host exiting\n"));
  ::close(in[0]);
  ::close(out[0]);
}

}  // namespace
}  // namespace ov
