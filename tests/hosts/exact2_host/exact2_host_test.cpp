// The eXact 2 host driven through its handlers with a scripted SDK and choreography, and a
// hand-driven clock.
#include "hosts/exact2_host/exact2_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/errors.h"
#include "hosts/exact2_host/vendor_exact2.h"
#include "scripted_exact2.h"
#include "support/host_harness.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::Exact2Script;
using testing::FakeClock;

// Runs the host on a scripted SDK that the fixture and the host's binding share. A test swaps the
// script's callbacks or flags, sends a command or ticks the clock, and then checks the reply, the
// messages in sent and the SDK calls the script recorded. The callbacks stand for the instrument:
// they report through Exact2HostEvents, and the host turns what was announced into replies. As
// with the real instrument, open and calibrate have to come before a measure.
class Exact2HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script->clock = &clock;
    Exact2HostDeps deps;
    deps.binding = testing::scripted_exact2(script);
    // Reads the member at each lookup, so a test can set library after the host is made.
    deps.find_library = [this] { return library; };
    deps.clock = &clock;
    auto made = std::make_unique<Exact2InstrumentHost>(std::move(deps));
    // Ownership goes to the harness in the next step, so the plain pointer is taken first. It is
    // good only while this host stays attached.
    host = made.get();
    harness.attach(std::move(made));
  }
  Json ok(const Json& command) { return harness.ok(command); }
  std::string error(const Json& command) { return harness.error(command); }
  void open_and_calibrate() {
    ok({{"cmd", "open"}});
    ok({{"cmd", "calibrate"}});
  }
  // Counts calls whose recorded text matches exactly, arguments included.
  long count(const std::string& call) const {
    return std::count(script->calls.begin(), script->calls.end(), call);
  }

  std::shared_ptr<Exact2Script> script = std::make_shared<Exact2Script>();
  std::optional<fs::path> library;
  FakeClock clock;
  testing::HostHarness harness{clock, EXACT2_HOST_NAME, EXACT2_POLL_SEC};
  // A second name for the harness's list, so it must be declared after the harness.
  std::vector<Json>& sent = harness.sent;
  Exact2InstrumentHost* host = nullptr;
};

TEST_F(Exact2HostTest, OpenConnectsOverUsbAndDescribesTheInstrumentFromTheSdk) {
  const auto device = ok({{"cmd", "open"}, {"wifi", true}})["device"];
  // The wifi member in the command changes nothing: the connection is made over USB.
  EXPECT_EQ(script->calls.front(), "choreography USB");
  EXPECT_EQ(device["product_name"], "eXact 2");
  EXPECT_EQ(device["serial_number"], "SN-42");
  EXPECT_EQ(device["connection"], "USB");
  EXPECT_EQ(device["m_conditions"], Json({"M0", "M1", "M2"}));
  EXPECT_EQ(device["wavelengths"].size(), 31u);
  EXPECT_EQ(device["wavelengths"].back(), 700);
  EXPECT_EQ(device["firmware"], "2.03.1");
  EXPECT_EQ(device["calibration"], Json({{"required", true},
                                         {"on", "the instrument's white reference"},
                                         {"calibrated_at", nullptr}}));
  // Opening an open device succeeds without connecting again, hence the single do_connect.
  EXPECT_EQ(ok({{"cmd", "open"}})["already_open"], true);
  EXPECT_EQ(count("do_connect"), 1);
}

TEST_F(Exact2HostTest, AFailedConnectSaysWhyAndLeavesTheHostClosed) {
  struct Case {
    testing::Announce announce;
    const char* reason;
  };
  // Reasons are chosen in order: the text given with the failed connection, else the last SDK
  // error, with its code 0x104 shown as [0x0104]. The third case announces nothing and relies on
  // the error left by the second, so the order of the cases matters.
  const std::vector<Case> cases = {
      {[](Exact2HostEvents& e) { e.connected(false, "device busy"); }, "device busy"},
      {[](Exact2HostEvents& e) {
         e.error("no instrument", 0x104);
         e.connected(false, "");
       },
       "[0x0104] no instrument"},
      {[](Exact2HostEvents&) {}, "[0x0104] no instrument"},  // the last SDK error stands
  };
  for (const auto& c : cases) {
    script->connect = c.announce;
    EXPECT_EQ(error({{"cmd", "open"}}),
              std::string("SdkError: cannot connect over USB: ") + c.reason);
    EXPECT_EQ(error({{"cmd", "calibrate"}}), "SdkError: no device open - send open first");
  }
  // With no error ever announced, the reason says so.
  SetUp();
  script->connect = [](Exact2HostEvents&) {};
  EXPECT_EQ(error({{"cmd", "open"}}), "SdkError: cannot connect over USB: no reason given");
}

TEST_F(Exact2HostTest, ReflectanceIsTheOneTypeAndItsCalibration) {
  ok({{"cmd", "open"}});
  const char* refused =
      "SdkError: unknown measurement type 'emission' (this instrument "
      "measures reflectance only)";
  // The type is checked before anything else happens, so calibrate and measure refuse it with one
  // text; listen has a shorter one.
  EXPECT_EQ(error({{"cmd", "calibrate"}, {"type", "emission"}}), refused);
  EXPECT_EQ(error({{"cmd", "measure"}}),
            "SdkError: calibrate first: no calibration in this session");
  // "all" is accepted and comes back as the one type there is.
  const auto cal = ok({{"cmd", "calibrate"}, {"type", "all"}});
  EXPECT_EQ(cal["type"], "reflectance");
  EXPECT_EQ(cal["calibrated_at"], clock.iso);
  EXPECT_EQ(cal["next"], "place the instrument on the sample");
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "emission"}}), refused);
  EXPECT_EQ(error({{"cmd", "listen"}, {"type", "ambient"}}),
            "SdkError: unknown measurement type 'ambient'");
  EXPECT_EQ(host->calibrated_for("reflectance"), true);

  // The instrument's own text is placed inside the host's message, followed by a hint about the
  // usual cause.
  script->calibrate = [](Exact2HostEvents& e) { e.calibrated(false, "tile dirty"); };
  EXPECT_EQ(error({{"cmd", "calibrate"}}),
            "SdkError: the calibration was refused: tile dirty - is the instrument on its white "
            "reference?");
}

TEST_F(Exact2HostTest, AReadingIsLabelledWithTheSdkGridAndRefusedOffIt) {
  open_and_calibrate();
  const auto reading = ok({{"cmd", "measure"}});
  EXPECT_EQ(reading["wavelengths"].size(), 31u);
  EXPECT_EQ(reading["wavelengths"].front(), 400);
  EXPECT_EQ(reading["spectra"].size(), 3u);
  EXPECT_EQ(reading["serial_number"], "SN-42");
  EXPECT_EQ(reading["seq"], 1);

  struct Case {
    testing::Announce announce;
    const char* error;
  };
  // A reading that the SDK calls good is still refused when it does not fit: 36 values on a grid
  // of 31 are not cut to length, and a success without spectra is an error.
  const std::vector<Case> cases = {
      {[](Exact2HostEvents& e) {
         e.measured(true, {testing::grey_spectra(36), ""});
       },
       "SdkError: M0 has 36 values but the grid has 31 - the host must pass the instrument's "
       "own wavelengths"},
      {[](Exact2HostEvents& e) { e.measured(true, {}); },
       "SdkError: the instrument returned no spectral data"},
      {[](Exact2HostEvents& e) {
         e.measured(false, {{}, "aperture open"});
       },
       "SdkError: the measurement failed: aperture open"},
  };
  for (const auto& c : cases) {
    script->measure = c.announce;
    EXPECT_EQ(error({{"cmd", "measure"}}), c.error);
  }
  // Each attempt used up its number.
  script->measure = [](Exact2HostEvents& e) { e.measured(true, {testing::grey_spectra(), ""}); };
  // One good reading and three failed ones took numbers 1 to 4.
  EXPECT_EQ(ok({{"cmd", "measure"}})["seq"], 5);
}

TEST_F(Exact2HostTest, TheKeyIsPolledOnlyForAWaitOrAListenAndAtMostEvery400Ms) {
  open_and_calibrate();
  for (int i = 0; i < 40; ++i)
    harness.tick();
  // An open and calibrated device alone is no reason to ask for the key.
  EXPECT_EQ(count("do_check_data_ready"), 0);

  ok({{"cmd", "listen"}, {"type", "reflectance"}});
  for (int i = 0; i < 100; ++i)
    harness.tick();
  // Makes sure there are enough checks for the loop below to compare; with none it would pass
  // without testing anything.
  ASSERT_GE(script->checks.size(), 10u);
  // The small allowance covers rounding in clock times added up from many ticks.
  for (std::size_t i = 1; i < script->checks.size(); ++i)
    EXPECT_GE(script->checks[i] - script->checks[i - 1], EXACT2_KEY_POLL_SEC - 1e-6);
  EXPECT_TRUE(sent.empty());

  // A free press goes out as a button event; the key keeps listening.
  script->ready = true;
  // The next check of the key may not be due at the first tick, so several are allowed, stopping
  // at the first message.
  for (int i = 0; i < 10 && sent.empty(); ++i)
    harness.tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "reading");
  EXPECT_EQ(sent[0]["trigger"], "button");
  EXPECT_EQ(sent[0]["type"], "reflectance");
  EXPECT_EQ(count("do_read_button_data"), 1);

  // A check that fails for another reason than an unplug is tried again later.
  script->check_error = "busy";
  // A whole second is longer than the pause between key checks, so one is due in this tick. It
  // fails, and listening must survive it for the press that follows.
  harness.tick(1);
  script->check_error.reset();
  script->ready = true;
  harness.tick(1);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(ok({{"cmd", "listen"}, {"type", nullptr}})["listening"], nullptr);
}

TEST_F(Exact2HostTest, AFailedPressIsSentOnlyToAWaitingMeasure) {
  open_and_calibrate();
  script->read_button = [](Exact2HostEvents& e) { e.measured(false, {{}, "lamp fault"}); };
  ok({{"cmd", "listen"}, {"type", "reflectance"}});
  script->ready = true;
  harness.tick(1);
  // The failed press was read from the instrument, so the empty list shows that the host kept
  // quiet and not that it missed the press.
  EXPECT_EQ(count("do_read_button_data"), 1);
  EXPECT_TRUE(sent.empty());

  // The same failure now has a measure waiting for it, which gets the error with its own cmd and
  // id.
  EXPECT_EQ(harness.run({{"cmd", "measure"}, {"trigger", "button"}, {"id", 3}}), Json());
  EXPECT_EQ(ok({{"cmd", "state"}})["armed_for"], "reflectance");
  script->ready = true;
  harness.tick(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"ok", false},
                           {"error", "SdkError: the measurement failed: lamp fault"},
                           {"cmd", "measure"},
                           {"id", 3}}));
}

TEST_F(Exact2HostTest, CloseDuringAButtonWaitSendsNoLateReply) {
  open_and_calibrate();
  // The close below has to succeed even though the SDK fails to disconnect.
  script->disconnect_fails = true;
  EXPECT_EQ(harness.run({{"cmd", "measure"}, {"trigger", "button"}, {"id", 1}}), Json());
  EXPECT_EQ(error({{"cmd", "measure"}, {"trigger", "button"}}),
            "SdkError: a button wait is already pending - cancel it first");
  ok({{"cmd", "close"}});
  // A press is ready after the close, yet none of the 100 ticks may ask for it or answer the
  // dropped wait.
  script->ready = true;
  for (int i = 0; i < 100; ++i)
    harness.tick();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(count("request_stop"), 1);
  EXPECT_EQ(count("do_disconnect"), 1);
  EXPECT_EQ(count("do_check_data_ready"), 0);
  // The wait went with the close, so there is nothing left to cancel.
  EXPECT_EQ(ok({{"cmd", "cancel"}})["cancelled"], false);
  // The calibration went with the session.
  ok({{"cmd", "open"}});
  EXPECT_EQ(ok({{"cmd", "state"}})["calibrated_at"], nullptr);
}

TEST_F(Exact2HostTest, HelloNamesTheLibraryAndTheSdk) {
  // The spaces around the value are there to be trimmed: hello reports 2.4.0.
  testing::ScopedEnv staged(EXACT2_SDK_VERSION_ENV, " 2.4.0 ");
  auto reply = ok({{"cmd", "hello"}});
  EXPECT_EQ(reply["library"], nullptr);
  ASSERT_EQ(script->sdk_paths.size(), 1u);  // the binding's own lookup was still tried
  EXPECT_EQ(script->sdk_paths[0], std::nullopt);
  EXPECT_EQ(reply["sdk"], true);
  EXPECT_EQ(reply["sdk_interface"], "2.1");
  EXPECT_EQ(reply["sdk_version_staged"], "2.4.0");
  EXPECT_EQ(reply["connected"], false);
  EXPECT_FALSE(reply.contains("devices"));

  // The same host is asked again, and hello looks up the library and tries the SDK anew instead of
  // repeating its first answer.
  library = "/opt/x/libeXact2.dylib";
  script->sdk_error = "image not found";
  reply = ok({{"cmd", "hello"}});
  EXPECT_EQ(reply["library"], "/opt/x/libeXact2.dylib");
  // A library that is found but cannot be loaded does not fail hello; the cause goes into
  // error_detail.
  EXPECT_EQ(reply["sdk"], false);
  EXPECT_EQ(reply["error_detail"], "cannot load the eXact 2 SDK: image not found");
}

TEST(Exact2Events, AnSdkErrorShowsItsCodeInHexadecimal) {
  Exact2Events events(get_logger("exact2-test"));
  events.error("lamp", 0x2a);
  // Codes are padded to four digits, so 0x2a becomes 0x002a. A code of 0 adds no bracket.
  EXPECT_EQ(events.last_error, "[0x002a] lamp");
  events.error("plain", 0);
  EXPECT_EQ(events.last_error, "plain");
  events.connected(true, "SN");
  events.disconnected(false);
  // A disconnect that reports failure leaves the connection standing; only a successful one clears
  // it.
  EXPECT_EQ(events.connected_ok, true);
  events.disconnected(true);
  EXPECT_EQ(events.connected_ok, false);
}

class Exact2LibraryLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("ov-exact2-lookup-" + std::to_string(::getpid()));
    // Two folders deep, so that two levels up is root.
    program = root / "a" / "b";
    fs::create_directories(program);
  }
  void TearDown() override { fs::remove_all(root); }
  // Puts a text file under the library's name. That is enough for the lookup, which goes by the
  // path and does not load the file.
  fs::path put(const fs::path& folder) {
    fs::create_directories(folder);
    const auto file = folder / exact2_library_name();
    std::ofstream(file) << "not a library";
    return file;
  }
  fs::path root;
  fs::path program;
};

TEST_F(Exact2LibraryLookup, TheSettingThenFrameworksAndLibBesideTheProgramThenTwoLevelsUp) {
  // Clears the setting first, so that one in the tester's own environment cannot decide the
  // result.
  testing::ScopedEnv unset(EXACT2_SDK_PATH_ENV, nullptr);
  EXPECT_EQ(find_exact2_library(program), std::nullopt);
  // The places are filled from the last choice to the first, so each new file has to win over
  // those already there.
  const auto above = put(root / "lib");
  EXPECT_EQ(find_exact2_library(program), above);
  const auto beside_lib = put(program / "lib");
  EXPECT_EQ(find_exact2_library(program), beside_lib);
  const auto beside = put(program / "frameworks");
  EXPECT_EQ(find_exact2_library(program), beside);

  {
    // The setting may name a folder, with spaces around it, or the file itself. Either way it wins
    // over the frameworks folder beside the program, which also holds a library.
    testing::ScopedEnv folder(EXACT2_SDK_PATH_ENV, " " + (root / "lib").string() + " ");
    EXPECT_EQ(find_exact2_library(program), above);
  }
  {
    testing::ScopedEnv file(EXACT2_SDK_PATH_ENV, beside_lib.string());
    EXPECT_EQ(find_exact2_library(program), beside_lib);
  }
  {
    // A setting that names nothing leaves the lookup to the binding.
    testing::ScopedEnv nothing(EXACT2_SDK_PATH_ENV, (root / "nowhere").string());
    // All three usual places hold a library by now, so the empty result shows that a wrong setting
    // does not fall back to them.
    EXPECT_EQ(find_exact2_library(program), std::nullopt);
  }
}

TEST_F(Exact2LibraryLookup, TheLibusbPreloadWarnsAndGoesOn) {
  const auto log = get_logger("exact2-test");
  // A missing file and a file that cannot be loaded both give false and no exception, so the
  // caller can carry on.
  EXPECT_FALSE(preload_libusb(program / EXACT2_LIBUSB_NAME, log));
  std::ofstream(program / EXACT2_LIBUSB_NAME) << "not a library";
  EXPECT_FALSE(preload_libusb(program / EXACT2_LIBUSB_NAME, log));
}

TEST_F(Exact2LibraryLookup, TheVendorBindingLoadsTheLibraryThenSaysItHasNoAdapter) {
  const auto binding = vendor_exact2_binding(get_logger("exact2-test"));
  const auto file = put(program / "frameworks");
  try {
    // The file is plain text, so loading it fails, and the error must name its path. The line
    // after this one is reached only if nothing was thrown.
    binding.make_sdk(file);
    FAIL() << "an SDK without an adapter";
  } catch (const SdkError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot load " + file.string()));
  }
}

}  // namespace
}  // namespace ov
