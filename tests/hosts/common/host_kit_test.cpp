// The host kit's parts on their own: the armed wait, the idle release, the calibration book,
// the command-member readers, the not-connected check, and the ping members and identity-only
// host from a host-table row.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "hosts/common/armed_wait.h"
#include "hosts/common/calibration_book.h"
#include "hosts/common/connection.h"
#include "hosts/common/fields.h"
#include "hosts/common/identity_host.h"
#include "hosts/common/idle_release.h"
#include "hosts/common/sdk_folder.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

using testing::FakeClock;

const std::array<std::string, 3> TYPES = {"reflectance", "emission", "ambient"};

// A logger that writes into a string.
Logger string_logger(std::ostringstream& out) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // One message a line, ended by "\n" on every system (spdlog ends lines with "\r\n" on
  // Windows by default).
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  return std::make_shared<spdlog::logger>("kit_test", sink);
}

class ArmedWaitTest : public ::testing::Test {
 protected:
  SendFn send = [this](const Json& record) { sent.push_back(record); };
  ArmedWait wait{send};
  std::vector<Json> sent;
  bool key = false;
  KeyPoll poll(double now = 0) {
    return wait.poll(now, [this] { return key; });
  }
};

TEST_F(ArmedWaitTest, MeasureWaitsEndWithTheirFixedTextsAsLateReplies) {
  struct Case {
    const char* how;
    const char* text;
  };
  for (const auto& c : {Case{"cancel", WAIT_CANCELLED}, Case{"close", WAIT_DEVICE_CLOSED},
                        Case{"deadline", WAIT_TIMED_OUT}}) {
    sent.clear();
    wait.arm_measure(7, "emission", 5.0);
    EXPECT_THROW(wait.arm_measure(8, "emission", 5.0), SdkError) << c.how;
    if (std::string(c.how) == "cancel")
      EXPECT_TRUE(wait.cancel());
    else if (std::string(c.how) == "close")
      wait.close();
    else
      EXPECT_FALSE(poll(5.01).fired.has_value());
    ASSERT_EQ(sent.size(), 1u) << c.how;
    EXPECT_EQ(sent[0], Json({{"ok", false}, {"error", c.text}, {"cmd", "measure"}, {"id", 7}}))
        << c.how;
    EXPECT_FALSE(wait.armed()) << c.how;
  }
  // At the deadline itself the wait is still on.
  wait.arm_measure(Json(), "emission", 5.0);
  poll(5.0);
  EXPECT_TRUE(wait.measure_pending());
}

TEST_F(ArmedWaitTest, ListeningWaitsAreDroppedSilentlyAndNeedAFreshPress) {
  wait.arm_listening_if_due(true);
  EXPECT_FALSE(wait.armed());  // no listen type
  wait.set_listen_type("ambient");
  wait.arm_listening_if_due(false);
  EXPECT_FALSE(wait.armed());  // nothing open
  wait.arm_listening_if_due(true);
  EXPECT_TRUE(wait.listening());
  EXPECT_FALSE(wait.cancel());
  wait.close();
  EXPECT_FALSE(wait.armed());
  EXPECT_TRUE(sent.empty());

  // A key held when the wait is armed fires only after a release and a new press.
  key = true;
  wait.arm_listening_if_due(true);
  EXPECT_FALSE(poll().fired.has_value());
  key = false;
  EXPECT_FALSE(poll().fired.has_value());
  key = true;
  const auto fired = poll().fired;
  ASSERT_TRUE(fired.has_value());
  EXPECT_FALSE(wait.armed());  // out of its slot while the host captures
  wait.deliver(*fired, {{"ok", true}, {"Y", 1.0}});
  EXPECT_EQ(sent.back(), Json({{"ok", true},
                               {"Y", 1.0},
                               {"type", "ambient"},
                               {"event", "reading"},
                               {"trigger", "button"}}));

  // A measure wait fires at the first poll with the key already down, and takes the place of
  // a listening wait.
  wait.arm_listening_if_due(true);
  wait.arm_measure(Json(), "emission", 100.0);
  const auto measured = poll().fired;
  ASSERT_TRUE(measured.has_value());
  wait.deliver(*measured, fired_result([] { return Json({{"type", "emission"}}); }));
  EXPECT_EQ(sent.back(), Json({{"ok", true}, {"type", "emission"}, {"cmd", "measure"}}));
}

TEST_F(ArmedWaitTest, AKeyThatCannotBeReadEndsTheWaitAndSilencesTheKey) {
  wait.set_listen_type("reflectance");
  wait.arm_listening_if_due(true);
  const auto outcome =
      wait.poll(0, []() -> bool { throw std::runtime_error("Device not connected"); });
  EXPECT_EQ(outcome.failure, "Device not connected");
  EXPECT_EQ(sent.back(), Json({{"ok", false},
                               {"error", "button poll failed: Device not connected"},
                               {"type", "reflectance"},
                               {"event", "reading"},
                               {"trigger", "button"}}));
  EXPECT_FALSE(wait.listen_type().has_value());

  // A measure wait keeps the listen type; its failure goes out as its late reply.
  wait.set_listen_type("emission");
  wait.arm_measure(3, "emission", 10);
  wait.poll(0, []() -> bool { throw SdkError("stalled"); });
  EXPECT_EQ(sent.back()["error"], "button poll failed: stalled");
  EXPECT_EQ(sent.back()["id"], 3);
  EXPECT_EQ(wait.listen_type(), "emission");
}

TEST(FiredResult, AFailedCaptureCarriesItsKind) {
  EXPECT_EQ(fired_result([]() -> Json { throw SdkError("calibrate first"); }),
            Json({{"ok", false}, {"error", "SdkError: calibrate first"}}));
}

TEST(IdleRelease, ReleasesOnlyPastTheLimitAndWhenAllowed) {
  FakeClock clock;
  std::ostringstream log;
  std::vector<Json> sent;
  const SendFn send = [&](const Json& r) { sent.push_back(r); };
  int released = 0;
  const auto release = [&] { ++released; };

  IdleRelease idle(clock, string_logger(log), "head");
  clock.now += IDLE_CLOSE_SEC;
  EXPECT_FALSE(idle.check(true, release, send));  // exactly the limit is not past it
  clock.now += 0.01;
  EXPECT_FALSE(idle.check(false, release, send));
  idle.record_activity();
  clock.now += IDLE_CLOSE_SEC + 0.01;
  EXPECT_TRUE(idle.check(true, release, send));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(sent, std::vector<Json>{Json({{"event", "closed"}, {"reason", "idle 1200 s"}})});
  EXPECT_EQ(log.str(), "auto-closing the head after 1200 s idle\n");

  IdleRelease quick(clock, string_logger(log), "instrument", SHORT_IDLE_CLOSE_SEC);
  clock.now += 30.5;
  EXPECT_TRUE(quick.check(true, release, SendFn()));  // unbound: nothing is sent
  EXPECT_EQ(quick.closed_event()["reason"], "idle 30 s");
}

TEST(CalibrationBook, StampsPerEntryAndTheRecordsBuiltFromThem) {
  FakeClock clock;
  CalibrationBook book(clock);
  EXPECT_EQ(book.stamp("EmissionSpot"), "2024-05-01T10:00:00Z");
  clock.iso = "2024-05-01T10:05:00Z";
  book.stamp("ReflectanceSpot");
  book.stamp("DualReflectanceSpot");

  // Types map to the first mode the device offers; a type without one is never calibrated.
  const EntryOf mode_of = [](const std::string& type) -> std::optional<std::string> {
    if (type == "reflectance")
      return "DualReflectanceSpot";
    if (type == "emission")
      return "EmissionSpot";
    return std::nullopt;
  };
  EXPECT_EQ(book.calibrated(TYPES, mode_of).dump(),
            R"({"reflectance":"2024-05-01T10:05:00Z","emission":"2024-05-01T10:00:00Z"})");
  EXPECT_TRUE(book.calibrated_for("emission", mode_of));
  EXPECT_FALSE(book.calibrated_for("ambient", mode_of));
  // Entries: the order given first, then the others.
  const std::array<std::string, 2> order = {"ReflectanceSpot", "AmbientLightSpot"};
  EXPECT_EQ(book.entries(order).dump(),
            R"({"ReflectanceSpot":"2024-05-01T10:05:00Z","DualReflectanceSpot":)"
            R"("2024-05-01T10:05:00Z","EmissionSpot":"2024-05-01T10:00:00Z"})");

  // Per-type hosts use the type itself.
  book.clear();
  book.stamp("ambient");
  EXPECT_TRUE(book.calibrated_for("ambient"));
  EXPECT_EQ(book.calibrated(TYPES).dump(), R"({"ambient":"2024-05-01T10:05:00Z"})");
}

TEST(Fields, NumbersAreReadLenientlyButMustBeFinite) {
  struct Case {
    Json value;
    std::optional<double> number;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {5, 5.0},    {2.5, 2.5},  {" 2.5\t", 2.5},        {"1e3", 1000.0}, {Json(), {}},
      {"nan", {}}, {"inf", {}}, {"-Infinity", {}},      {"1e999", {}},   {"", {}},
      {"5 s", {}}, {true, {}},  {Json::array({1}), {}},
  };
  for (const auto& c : cases) {
    const Json command = {{"timeout", c.value}};
    if (c.value.is_null()) {
      EXPECT_EQ(number_member(command, "timeout"), std::nullopt);
    } else if (c.number.has_value()) {
      EXPECT_EQ(number_member(command, "timeout"), c.number) << c.value;
    } else {
      EXPECT_THROW(number_member(command, "timeout"), RequestError) << c.value;
    }
  }
  EXPECT_EQ(number_member(Json::object(), "timeout"), std::nullopt);
  try {
    number_member({{"timeout", "nan"}}, "timeout");
    ADD_FAILURE();
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), R"(timeout must be a number, not "nan")");
  }
  try {
    number_member({{"timeout", "soon"}}, "timeout");
    ADD_FAILURE();
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), R"(timeout must be a number, not "soon")");
  }

  EXPECT_EQ(whole_member({{"index", "3"}}, "index", 0), 3.0);
  EXPECT_EQ(whole_member(Json::object(), "index", 0), 0.0);
  EXPECT_EQ(whole_member({{"index", -1}}, "index", 0), -1.0);
  try {
    whole_member({{"index", 1.5}}, "index", 0);
    ADD_FAILURE();
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), "index must be a whole number, not 1.5");
  }
}

TEST(Fields, TextsAndTypes) {
  const Json command = {{"type", "ambient"}, {"generation", 2}, {"none", Json()}};
  EXPECT_EQ(text_member(command, "type", "x"), "ambient");
  EXPECT_EQ(text_member(command, "generation", "x"), "2");
  EXPECT_EQ(text_member(command, "none", "x"), "x");
  EXPECT_EQ(text_member(command, "absent", "x"), "x");

  EXPECT_EQ(known_type("ambient", TYPES), "ambient");
  EXPECT_THROW(known_type("Ambient", TYPES), SdkError);
  EXPECT_STREQ(unknown_type("spot", TYPES).what(),
               "unknown measurement type 'spot' (reflectance, emission, ambient)");
  EXPECT_STREQ(unknown_type("light", TYPES, "this instrument measures reflectance only").what(),
               "unknown measurement type 'light' (this instrument measures reflectance only)");
}

TEST(Text, TrimSplitAndQuote) {
  EXPECT_EQ(trim(" \t a b\r\n\f\v"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  using List = std::vector<std::string>;
  EXPECT_EQ(split_list(" M0; M1 ;;M2; ", ';'), (List{"M0", "M1", "M2"}));
  EXPECT_EQ(split_list("", ';'), List{});
  EXPECT_EQ(split_list("a,b", ';'), List{"a,b"});
  EXPECT_EQ(split_list(" x , ,y,", ','), (List{"x", "y"}));
  EXPECT_EQ(in_quotes("a b"), "'a b'");
  EXPECT_EQ(quoted_list({"x", "y"}), "['x', 'y']");
  EXPECT_EQ(quoted_list({}), "[]");
}

TEST(NotConnected, ReleasesAndFailsOnlyWhenTheSdkSaysSo) {
  for (const auto* text : {"Device not connected", "DEVICE NOT CONNECTED", "not Connected"})
    EXPECT_TRUE(says_not_connected(text)) << text;
  for (const auto* text : {"", "connected", "not  connected", "invalid device handle"})
    EXPECT_FALSE(says_not_connected(text)) << text;

  std::ostringstream log;
  int released = 0;
  ConnectionWatch watch(string_logger(log), [&] { ++released; });
  EXPECT_FALSE(watch.release_if_gone("busy", "Calibrate failed (4): busy"));
  EXPECT_NO_THROW(watch.throw_if_gone("busy", "Calibrate failed (4): busy"));
  EXPECT_EQ(released, 0);
  try {
    watch.throw_if_gone("Device not connected", "GetSpectrum M0 failed (5): Device not connected");
    ADD_FAILURE();
  } catch (const SdkError& e) {
    EXPECT_STREQ(e.what(), NOT_CONNECTED);
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(log.str(),
            "GetSpectrum M0 failed (5): Device not connected - releasing the instrument\n");
}

TEST(SdkFolder, TheFirstFolderThatExistsOrThatHoldsTheLibrary) {
  namespace fs = std::filesystem;
  const auto base = fs::temp_directory_path() / "ov-sdk-folder-test";
  fs::remove_all(base);
  const auto program = base / "program";
  const auto app = base / "app";
  fs::create_directories(program / "frameworks");  // empty
  fs::create_directories(app / "frameworks");
  fs::create_directories(app / "helpers" / "sdk");
  std::ofstream(app / "helpers" / "sdk" / "libsdk.so") << "library";
  const std::vector<fs::path> candidates = {"frameworks", fs::path("helpers") / "sdk"};
  const SdkLibraryFile library = [](const fs::path& folder) { return folder / "libsdk.so"; };
  testing::ScopedEnv unset("OV_TEST_SDK_DIR", nullptr);

  EXPECT_EQ(find_sdk_folder("OV_TEST_SDK_DIR", {program, app}, candidates), program / "frameworks");
  EXPECT_EQ(find_sdk_folder("OV_TEST_SDK_DIR", {program, app}, candidates, library),
            app / "helpers" / "sdk");
  std::ofstream(program / "frameworks" / "libsdk.so") << "library";
  EXPECT_EQ(find_sdk_folder("OV_TEST_SDK_DIR", {program, app}, candidates, library),
            program / "frameworks");
  // None holds it: the first candidate of the first root, for the loader to name.
  EXPECT_EQ(
      find_sdk_folder("OV_TEST_SDK_DIR", {base / "none", base / "nothing"}, candidates, library),
      base / "none" / "frameworks");
  {
    testing::ScopedEnv named("OV_TEST_SDK_DIR", (base / "named").string());
    EXPECT_EQ(find_sdk_folder("OV_TEST_SDK_DIR", {program, app}, candidates, library),
              base / "named");
  }
  fs::remove_all(base);
}

// Every member from the row, in the order the page reads them; the types only where the row
// says ping lists them.
TEST(PingRecord, IsTheRowsIdentity) {
  for (const HostRow& row : HOST_ROWS) {
    SCOPED_TRACE(row.link_name);
    std::string expected = fmt::format(R"({{"host":"{}","version":"{}","instrument":"{}")",
                                       row.link_name, row.version, row.instrument);
    if (row.ping_has_types)
      expected += fmt::format(R"(,"types":["{}"])", fmt::join(row.types, R"(",")"));
    EXPECT_EQ(encode_compact(ping_record(row)), expected + "}");
  }
}

TEST(IdentityHost, AnswersPingAndHelloFromItsRow) {
  const HostRow& row = host_row("i1display");
  IdentityHost host(row);
  const HandlerTable table = host.handlers();
  EXPECT_EQ(table.at("ping")(Json::object()).record(), ping_record(row));
  const Json hello = table.at("hello")(Json::object()).record();
  EXPECT_EQ(hello["host"], "ov-i1display-host");
  EXPECT_EQ(hello["sdk"], false);
  EXPECT_EQ(hello["error_detail"], "the i1display instrument is not supported by this build yet");
}

}  // namespace
}  // namespace ov
