// The i1Studio host's rules driven through its handlers with a scripted binding and a
// hand-driven clock: the knob, calibrations per type, the live key, and close.
#include "hosts/i1studio_host/i1studio_host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hosts/i1studio_host/vendor_i1studio.h"
#include "scripted_i1studio.h"
#include "support/host_harness.h"
#include "support/sdk_folder_check.h"

namespace ov {
namespace {

using testing::FakeClock;

// The message quotes the position that was read, so it fits only a knob standing on 'Substrate'.
constexpr const char* TURN_TO_CALIBRATION =
    "SdkError: turn the wheel to the calibration position for calibration - it is on "
    "'Substrate'";

// Fixture around a scripted SDK. A test sets the knob, the key, return codes and error texts in
// world, sends commands through the harness, and then checks the replies, the calls noted in
// world.calls and the records in sent. The clock moves by hand, so key polls happen only on tick.
class I1StudioHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    I1StudioHostDeps deps;
    deps.binding_factory = testing::scripted_i1studio_factory(world);
    deps.clock = &clock;
    auto made = std::make_unique<I1StudioHost>(std::move(deps));
    // The plain pointer is taken before ownership moves to the harness, and is good for as long as
    // the harness keeps the host. Tests use it to ask calibrated_for.
    host = made.get();
    harness.attach(std::move(made));
  }

  Json run(const Json& command) { return harness.run(command); }
  Json ok(const Json& command) { return harness.ok(command); }
  std::string error(const Json& command) { return harness.error(command); }
  void tick() { harness.tick(); }
  // Leaves the knob on the white tile, so a test that goes on to measure must call turn_for first.
  void open_and_calibrate_all() {
    ok({{"cmd", "open"}});
    world.knob = "WhiteTile";
    ok({{"cmd", "calibrate"}, {"type", "all"}});
  }
  // The knob where `type` is measured.
  void turn_for(const std::string& type) { world.knob = i1studio_measure_position(type); }

  testing::ScriptedI1StudioWorld world;
  FakeClock clock;
  // Built from clock and therefore declared after it; sent below is a reference into the harness
  // and must follow it in turn.
  testing::HostHarness harness{clock, I1STUDIO_HOST_NAME, I1STUDIO_POLL_SEC};
  std::vector<Json>& sent = harness.sent;
  I1StudioHost* host = nullptr;
};

TEST_F(I1StudioHostTest, HelloReportsTheConnectedInstrumentAndResetsTheFreshSdk) {
  const auto reply = ok({{"cmd", "hello"}});
  EXPECT_EQ(reply["sdk"], true);
  EXPECT_EQ(reply["sdk_version"], "1.9.1");
  EXPECT_EQ(reply["connected"], true);
  EXPECT_EQ(reply["devices"], Json::parse(R"([{"index":0,"serial_number":"S123",
      "supplier":"Calibrite","sdk_supplier":"X-Rite"}])"));
  // The list is compared whole: hello on a closed host resets the SDK once and makes no other
  // noted call.
  EXPECT_EQ(world.calls, std::vector<std::string>{"reset"});

  // Open, the instrument's session is left alone.
  open_and_calibrate_all();
  // Emptied so that the check below sees only what this hello does. A reset here would cost the
  // open session its calibrations.
  world.calls.clear();
  ok({{"cmd", "hello"}});
  EXPECT_TRUE(world.calls.empty());
  EXPECT_EQ(host->calibrated_for("emission"), true);

  world.connected = false;
  ok({{"cmd", "close"}});
  EXPECT_EQ(ok({{"cmd", "hello"}})["devices"], Json::array());

  // Earlier hellos loaded the SDK without trouble, so this failure shows that a closed host loads
  // it again for each hello. The command still succeeds and carries the failure in its fields.
  world.load_error = "cannot load the i1Studio SDK: no such file";
  const auto failed = ok({{"cmd", "hello"}});
  EXPECT_EQ(failed["sdk"], false);
  EXPECT_EQ(failed["devices"], Json::array());
  EXPECT_EQ(failed["error_detail"], "cannot load the i1Studio SDK: no such file");
  EXPECT_FALSE(failed.contains("connected"));
}

TEST_F(I1StudioHostTest, OpenNeedsAConnectedInstrumentAndDescribesIt) {
  world.connected = false;
  EXPECT_EQ(error({{"cmd", "open"}, {"index", 3}}),
            "SdkError: no i1Studio found - is it plugged in, is another program holding it?");
  world.connected = true;
  // Index 3 opens the only instrument there is, so the number does not select anything.
  const auto device = ok({{"cmd", "open"}, {"index", 3}})["device"];
  EXPECT_EQ(device["product_name"], "ColorChecker Studio");
  EXPECT_EQ(device["supplier"], "Calibrite");
  EXPECT_EQ(device["sdk_supplier"], "X-Rite");
  EXPECT_EQ(device["measurement_modes"],
            Json({"SingleReflectance", "SingleEmission", "SingleAmbientLight"}));
  EXPECT_EQ(device["m_conditions"], Json({"M2"}));
  EXPECT_EQ(device["knob"], "WhiteTile");
  EXPECT_EQ(device["calibration"], Json::parse(R"({"required":true,"position":"WhiteTile",
      "calibrated":{},"measure_positions":{"reflectance":"Substrate","emission":"Substrate",
      "ambient":"Ambient"}})"));
  // A second open is not an error; the reply says that the device was open already.
  EXPECT_EQ(ok({{"cmd", "open"}})["already_open"], true);
}

TEST_F(I1StudioHostTest, CommandsTakeTheirDefaultTypes) {
  ok({{"cmd", "open"}});
  // The two commands differ in their default: calibrate takes reflectance and measure takes
  // emission, so using both without a type ends in the refusal below.
  EXPECT_EQ(ok({{"cmd", "calibrate"}})["types"], Json({"reflectance"}));
  EXPECT_EQ(world.calls.back(), "calibrate SingleReflectance");
  // The knob is still at the white tile, yet the message speaks of calibration: that check comes
  // before the one on the knob.
  EXPECT_EQ(error({{"cmd", "measure"}}),
            "SdkError: calibrate first: no emission calibration in this session");
}

TEST_F(I1StudioHostTest, CalibratingAllTakesOneTurnAndKeepsWhatWasDoneBeforeAFailure) {
  ok({{"cmd", "open"}});
  const auto all = ok({{"cmd", "calibrate"}, {"type", "all"}});
  EXPECT_EQ(all["types"], Json({"reflectance", "emission", "ambient"}));
  EXPECT_EQ(all["calibrated_at"], clock.iso);
  EXPECT_EQ(all["next"], "turn the wheel to the ambient position (diffuser up)");
  EXPECT_EQ(all["expires_in_sec"], nullptr);  // -1: no such calibration

  // Closing drops the three calibrations, so what is calibrated after the failure can only come
  // from the second run.
  ok({{"cmd", "close"}});
  ok({{"cmd", "open"}});
  // Fails the second of the three types: reflectance is done by then and stays, emission fails,
  // and ambient is never reached.
  world.calibrate_codes["SingleEmission"] = 7;
  // The line break and extra blanks must be folded: the reply says "lamp failure".
  world.error_text = " lamp\n   failure ";
  EXPECT_EQ(error({{"cmd", "calibrate"}, {"type", "all"}}),
            "SdkError: Calibrate (emission, 2 of 3; the wheel reads 'WhiteTile', reflectance "
            "done) failed (7): lamp failure");
  EXPECT_EQ(host->calibrated_for("reflectance"), true);
  EXPECT_EQ(host->calibrated_for("emission"), false);
  EXPECT_EQ(host->calibrated_for("ambient"), false);

  world.error_text = "";
  world.calibrate_codes["SingleReflectance"] = 3;
  // The code for emission is still set but plays no part, since the default is reflectance alone,
  // hence "1 of 1". "None done" counts this run only; reflectance was calibrated in the run
  // before. An empty SDK text is replaced by a fixed phrase.
  EXPECT_EQ(error({{"cmd", "calibrate"}}),
            "SdkError: Calibrate (reflectance, 1 of 1; the wheel reads 'WhiteTile', none done) "
            "failed (3): no detail from the SDK");
}

TEST_F(I1StudioHostTest, TheKnobIsCheckedOnlyWhenItCanBeRead) {
  ok({{"cmd", "open"}});
  world.knob = "Substrate";
  EXPECT_EQ(error({{"cmd", "calibrate"}, {"type", "all"}}), TURN_TO_CALIBRATION);
  // The refusal comes before the SDK is asked to calibrate anything.
  EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "calibrate SingleReflectance"), 0);

  // Unreadable (an empty answer or a failed read): the operator is trusted.
  for (const auto& [answer, failure] :
       {std::pair{"", ""}, std::pair{"Substrate", "sensor gone quiet"}}) {
    world.knob = answer;
    // In the second case the answer 'Substrate' would refuse both commands, but the failed read
    // outranks it.
    world.knob_failure = failure;
    EXPECT_EQ(ok({{"cmd", "calibrate"}, {"type", "ambient"}})["types"], Json({"ambient"}));
    const auto reading = ok({{"cmd", "measure"}, {"type", "ambient"}});
    EXPECT_EQ(reading["knob"], "Unknown");
    EXPECT_EQ(reading["mode"], "SingleAmbientLight");
  }
  world.knob_failure.clear();

  // Ambient was calibrated in the loop and the knob can be read again, so only its position is
  // left to refuse the measurement.
  world.knob = "Projector";
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "ambient"}}),
            "SdkError: turn the wheel to the ambient position (diffuser up) for a ambient "
            "measurement - it is on 'Projector'");
}

TEST_F(I1StudioHostTest, KnobAndHeadReportThePositionAndTheCalibrationTimes) {
  EXPECT_EQ(ok({{"cmd", "knob"}})["knob"], "unknown");  // closed
  open_and_calibrate_all();
  turn_for("emission");
  struct Case {
    const char* since;
    const char* until;
    Json age;
    Json expires;
  };
  // Texts as the SDK gives them and the numbers expected: "12.7" is cut to 12 and " 300 " is
  // trimmed to 300. "-1", an empty text and a word all become null, while "0" stays 0, so an
  // expired calibration differs from an unknown one.
  for (const auto& c : {Case{"12.7", " 300 ", 12, 300}, Case{"-1", "", nullptr, nullptr},
                        Case{"soon", "0", nullptr, 0}}) {
    world.options["TimeSinceLastCalibration"] = c.since;
    world.options["TimeUntilCalibrationExpire"] = c.until;
    auto knob = ok({{"cmd", "knob"}});
    EXPECT_EQ(knob["calibration_age_sec"], c.age) << c.since;
    EXPECT_EQ(knob["calibration_expires_in_sec"], c.expires) << c.until;
    EXPECT_EQ(knob["means"],
              "the measuring position (sensor down on the sample or against the screen)");
    EXPECT_EQ(knob["calibrated"].size(), 3u);
    auto head = ok({{"cmd", "head"}});
    // Each reply names its own command; without that field the two must be equal.
    knob.erase("cmd");
    head.erase("cmd");
    EXPECT_EQ(head, knob);
  }
}

TEST_F(I1StudioHostTest, AReadingCarriesItsModeKnobAndSerial) {
  open_and_calibrate_all();
  turn_for("reflectance");
  const auto paper = ok({{"cmd", "measure"}, {"type", "reflectance"}});
  EXPECT_EQ(paper["spectra"].size(), 1u);
  EXPECT_TRUE(paper["spectra"].contains("M2"));
  EXPECT_EQ(paper["mode"], "SingleReflectance");
  EXPECT_EQ(paper["knob"], "Substrate");
  EXPECT_EQ(paper["serial_number"], "S123");
  // The three calibrations before it don't count: the first reading has number 1.
  EXPECT_EQ(paper["seq"], 1);

  // The trigger itself succeeds here, so the error comes from the sample count.
  world.samples = 0;
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "reflectance"}}),
            "SdkError: the instrument captured nothing");
  // Set back to one sample, so that the next failure can only come from the trigger code.
  world.samples = 1;
  world.trigger_code = 4;
  world.error_text = "no light";
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "reflectance"}}),
            "SdkError: TriggerMeasurement (reflectance) failed (4): no light");
}

TEST_F(I1StudioHostTest, ARefusedMeasureStillNamesTheTypeTheKeyMeasures) {
  ok({{"cmd", "open"}});
  ok({{"cmd", "calibrate"}, {"type", "reflectance"}});
  // Calibrating left the knob on the tile, which refuses the measurement. The type it named must
  // be remembered all the same, as the key press below shows.
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "reflectance"}}),
            "SdkError: turn the wheel to the measuring position (sensor down on the sample or "
            "against the screen) for a reflectance measurement - it is on 'WhiteTile'");
  turn_for("reflectance");
  // Polls once with the key up; the host needs to see the press begin.
  tick();
  world.key_down = true;
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "reading");
  EXPECT_EQ(sent[0]["type"], "reflectance");
  EXPECT_EQ(sent[0]["ok"], true);
}

TEST_F(I1StudioHostTest, AHeldKeyFiresAMeasureWaitButNotAListeningOne) {
  open_and_calibrate_all();
  turn_for("emission");
  world.key_down = true;
  ok({{"cmd", "listen"}, {"type", "emission"}});
  tick();
  tick();
  EXPECT_TRUE(sent.empty());  // held since before listening began
  // Only a release followed by a new press counts for listening.
  world.key_down = false;
  tick();
  world.key_down = true;
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["trigger"], "button");

  sent.clear();
  // The command waits for the key, so there is no reply yet and run gives null Json; the answer
  // arrives in sent under the same id.
  EXPECT_EQ(run({{"cmd", "measure"}, {"type", "emission"}, {"trigger", "button"}, {"id", 4}}),
            Json());
  tick();  // still held: a measure wait counts it at once
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], 4);
  EXPECT_EQ(sent[0]["cmd"], "measure");
  EXPECT_EQ(sent[0]["ok"], true);
}

TEST_F(I1StudioHostTest, CancelAndListenNullSilenceOnlyWhatTheyShould) {
  open_and_calibrate_all();
  turn_for("emission");
  ok({{"cmd", "listen"}, {"type", "emission"}});
  tick();
  // No measurement is waiting, so there is nothing to cancel, and the listening is not touched.
  EXPECT_EQ(ok({{"cmd", "cancel"}})["cancelled"], false);
  world.key_down = true;
  tick();
  ASSERT_EQ(sent.size(), 1u);  // the key stayed live

  sent.clear();
  world.key_down = false;
  EXPECT_EQ(ok({{"cmd", "listen"}, {"type", nullptr}})["listening"], nullptr);
  // Two full presses, each seen to begin, so the silence is not due to a key that was held all
  // along.
  for (const bool down : {false, true, false, true}) {
    world.key_down = down;
    tick();
  }
  EXPECT_TRUE(sent.empty());
  // Naming a type in a measure makes the key live again after listening was turned off. Its own
  // reply is returned directly, so sent holds just the press that follows.
  ok({{"cmd", "measure"}, {"type", "emission"}});
  world.key_down = false;
  tick();
  world.key_down = true;
  tick();
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(I1StudioHostTest, AListeningPressChecksItsCalibrationAndKnobBeforeCapturing) {
  open_and_calibrate_all();
  // Accepted with the knob still on the white tile: listening checks the position only when the
  // key is pressed.
  ok({{"cmd", "listen"}, {"type", "ambient"}});
  tick();
  world.knob = "Substrate";
  world.key_down = true;
  tick();
  ASSERT_EQ(sent.size(), 1u);
  // The refused press is still reported, as a record with ok false, and the count below shows that
  // no capture was started.
  EXPECT_EQ(sent[0]["ok"], false);
  EXPECT_EQ(sent[0]["error"],
            "SdkError: turn the wheel to the ambient position (diffuser up) for a ambient "
            "measurement - it is on 'Substrate'");
  EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "trigger SingleAmbientLight"), 0);
}

TEST_F(I1StudioHostTest, CloseResetsTheSdkEvenWhenTheResetFails) {
  open_and_calibrate_all();
  turn_for("emission");
  // Left waiting for the key on purpose, so that close has a pending command to answer.
  run({{"cmd", "measure"}, {"type", "emission"}, {"trigger", "button"}, {"id", 2}});
  world.reset_failure = "busy";
  world.calls.clear();
  // Close succeeds although the reset fails; the waiting measure gets its error and the
  // calibrations are forgotten.
  ok({{"cmd", "close"}});
  EXPECT_EQ(world.calls, std::vector<std::string>{"reset"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "device closed");
  EXPECT_EQ(host->calibrated_for("emission"), false);
  EXPECT_EQ(error({{"cmd", "measure"}}), "SdkError: no device open - send open first");
  // Opening again must not bring the old calibrations back.
  ok({{"cmd", "open"}});
  EXPECT_EQ(host->calibrated_for("emission"), false);
}

// Needs no host, hence a plain TEST. An empty folder earlier in the search must be passed over:
// the library file decides, not the folder alone.
TEST(I1StudioSdkFolder, IsTheFirstThatHoldsTheLibrary) {
  testing::expect_library_found_past_an_empty_folder(
      "ov-i1studio-sdk-folder", I1STUDIO_SDK_DIR_ENV,
      std::filesystem::path("helpers") / "win64" / "i1studio", i1studio_library_file,
      [](const auto& roots) { return i1studio_sdk_folder(roots); });
}

}  // namespace
}  // namespace ov
