// The i1Pro host's state machine driven through its handlers with a scripted binding and a
// hand-driven clock.
#include "hosts/i1pro_host/i1pro_host.h"

#include <gtest/gtest.h>

#include "scripted_i1pro.h"
#include "support/host_harness.h"

namespace ov {
namespace {

using testing::FakeClock;
using testing::ScriptedWorld;

const char* const CALIBRATE_FIRST_EMISSION =
    "SdkError: calibrate first: no emission calibration in this session";

class I1ProHostTest : public ::testing::Test {
 protected:
  void SetUp() override { make_host(); }

  void make_host() {
    I1ProHostDeps deps;
    deps.binding_factory = testing::scripted_factory(world);
    deps.clock = &clock;
    auto made = std::make_unique<I1ProHost>(std::move(deps));
    host = made.get();
    harness.attach(std::move(made));
    table = harness.table();
  }

  // The reply as the page sees it (nothing for a deferred command).
  Json run(const Json& command) { return harness.run(command); }
  Json ok(const Json& command) { return harness.ok(command); }
  std::string error(const Json& command) { return harness.error(command); }
  void tick(double advance = BUTTON_POLL_SEC) { harness.tick(advance); }
  testing::ScriptedGeneration& g3() { return world.generations[true]; }
  void open_and_calibrate_all() {
    ok({{"cmd", "open"}});
    g3().head = "Standard;Ambient";
    ok({{"cmd", "calibrate"}, {"type", "all"}});
  }

  ScriptedWorld world;
  FakeClock clock;
  testing::HostHarness harness{clock, I1PRO_HOST_NAME, BUTTON_POLL_SEC};
  std::vector<Json>& sent = harness.sent;
  I1ProHost* host = nullptr;
  HandlerTable table;
};

TEST_F(I1ProHostTest, PingAnswersWithoutTouchingAnSdk) {
  const auto reply = ok({{"cmd", "ping"}, {"id", 7}});
  EXPECT_EQ(reply["host"], "ov-i1pro-host");
  EXPECT_EQ(reply["version"], "0.3.0");
  EXPECT_EQ(reply["instrument"], "i1pro");
  EXPECT_EQ(reply["types"], Json({"reflectance", "emission", "ambient"}));
  EXPECT_TRUE(world.constructed.empty());
  EXPECT_EQ(table.size(), 10u);
}

TEST_F(I1ProHostTest, HelloReportsEachGenerationAndResetsTheSdk) {
  world.generations[true].load_error = "cannot load the i1Pro 3 SDK: no such file";
  world.generations[false].devices = 2;
  const auto reply = ok({{"cmd", "hello"}});
  EXPECT_EQ(reply["sdk"]["3"],
            Json({{"loaded", false}, {"error", "cannot load the i1Pro 3 SDK: no such file"}}));
  EXPECT_EQ(reply["sdk"]["2"], Json({{"loaded", true}, {"devices", 2}}));
  EXPECT_EQ(reply["devices"], Json::parse(R"([{"index":0,"generation":2},
                                              {"index":1,"generation":2}])"));
  EXPECT_EQ(world.calls.back(), "g2 global Reset All");
}

TEST_F(I1ProHostTest, HelloLeavesTheSdkAloneWhileADeviceIsOpen) {
  open_and_calibrate_all();
  world.calls.clear();
  ok({{"cmd", "hello"}});
  for (const auto& call : world.calls)
    EXPECT_EQ(call.find("global Reset"), std::string::npos) << call;
  EXPECT_EQ(host->calibrated_for("emission"), true);
  ok({{"cmd", "close"}});
  ok({{"cmd", "hello"}});
  EXPECT_EQ(world.calls.back(), "g2 global Reset All");
}

TEST_F(I1ProHostTest, OpenTriesTheGenerationsAskedFor) {
  struct Case {
    Json generation;
    std::vector<bool> tried;
  };
  const std::vector<Case> cases = {
      {"2", {false}}, {2, {false}}, {"3", {true}}, {4, {true, false}}, {Json(), {true, false}}};
  for (const auto& c : cases) {
    world = ScriptedWorld();
    world.generations[true].devices = 0;
    world.generations[false].devices = 0;
    make_host();
    Json command = {{"cmd", "open"}};
    if (!c.generation.is_null())
      command["generation"] = c.generation;
    EXPECT_EQ(error(command),
              "SdkError: no i1Pro found - is it plugged in, is another program holding it?")
        << c.generation;
    EXPECT_EQ(world.constructed, c.tried) << c.generation;
  }
}

TEST_F(I1ProHostTest, OpenReportsTheLastFailure) {
  world.generations[true].load_error = "cannot load the i1Pro 3 SDK: gone";
  world.generations[false].open_code = 12;
  world.generations[false].error_text = "busy";
  EXPECT_EQ(error({{"cmd", "open"}}), "SdkError: OpenDevice failed (12): busy");
  EXPECT_EQ(error({{"cmd", "open"}, {"generation", 3}}),
            "SdkError: cannot load the i1Pro 3 SDK: gone");
  EXPECT_EQ(error({{"cmd", "open"}, {"index", 1}, {"generation", 2}}),
            "SdkError: no i1Pro found - is it plugged in, is another program holding it?");
  EXPECT_EQ(error({{"cmd", "head"}}), "SdkError: no device open - send open first");
}

TEST_F(I1ProHostTest, OpenDescribesTheDeviceAndASecondOpenKeepsCalibrations) {
  g3().head = "Standard;Ambient";
  const auto device = ok({{"cmd", "open"}, {"index", "0"}})["device"];
  EXPECT_EQ(device["product_name"], "i1Pro 3");
  EXPECT_EQ(device["serial_number"], "1234567");
  EXPECT_EQ(device["firmware"], "B");
  EXPECT_EQ(device["sdk_version"], "1.2.3");
  EXPECT_EQ(device["generation"], 3);
  EXPECT_EQ(device["has_head_sensor"], true);
  EXPECT_EQ(device["has_polarizer"], false);
  EXPECT_EQ(device["types"], Json({"reflectance", "emission", "ambient"}));
  EXPECT_EQ(device["head"], "Standard;Ambient");
  EXPECT_EQ(device["calibration"]["calibrated"], Json::object());

  ok({{"cmd", "calibrate"}, {"type", "emission"}});
  const auto again = ok({{"cmd", "open"}});
  EXPECT_EQ(again["already_open"], true);
  EXPECT_EQ(again["device"]["calibration"]["calibrated"],
            Json({{"emission", "2024-05-01T10:00:00Z"}}));
  EXPECT_EQ(host->calibrated_for("emission"), true);
  EXPECT_EQ(host->calibrated_for("ambient"), false);
}

TEST_F(I1ProHostTest, CalibrateAllCalibratesEveryModeInOrder) {
  ok({{"cmd", "open"}});
  g3().head = "Standard;Ambient";
  const auto reply = ok({{"cmd", "calibrate"}, {"type", "all"}});
  EXPECT_EQ(reply["modes"],
            Json({"DualReflectanceSpot", "ReflectanceSpot", "EmissionSpot", "AmbientLightSpot"}));
  EXPECT_EQ(reply["mode"], "AmbientLightSpot");
  EXPECT_EQ(reply["next"], "attach the diffuser for the ambient reading");
  EXPECT_EQ(reply["calibrated_at"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(reply["calibrated"].size(), 3u);
  std::vector<std::string> calibrated;
  for (const auto& call : world.calls) {
    if (call.starts_with("g3 calibrate "))
      calibrated.push_back(call.substr(13));
  }
  EXPECT_EQ(calibrated, (std::vector<std::string>{"DualReflectanceSpot", "ReflectanceSpot",
                                                  "EmissionSpot", "AmbientLightSpot"}));
  EXPECT_EQ(ok({{"cmd", "calibrate"}, {"type", "emission"}})["next"], "");
}

TEST_F(I1ProHostTest, ACalibrationFailingHalfwayKeepsTheModesBefore) {
  ok({{"cmd", "open"}});
  g3().calibrate_codes["EmissionSpot"] = 7;
  EXPECT_EQ(error({{"cmd", "calibrate"}, {"type", "all"}}),
            "SdkError: Calibrate (EmissionSpot) - is the head on its white tile, diffuser off? "
            "failed (7): no detail from the SDK");
  const auto head = ok({{"cmd", "head"}});
  EXPECT_EQ(head["modes"].size(), 2u);
  EXPECT_EQ(head["calibrated"], Json({{"reflectance", "2024-05-01T10:00:00Z"}}));
  EXPECT_EQ(head["mode"], "EmissionSpot");
}

TEST_F(I1ProHostTest, TypesAndModesAreChecked) {
  ok({{"cmd", "open"}});
  g3().options["AvailableMeasurementModes"] = "ReflectanceSpot;EmissionSpot";
  make_host();
  ok({{"cmd", "open"}});
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "spot"}}),
            "SdkError: unknown measurement type 'spot' (reflectance, emission, ambient)");
  EXPECT_EQ(error({{"cmd", "calibrate"}, {"type", "ambient"}}),
            "SdkError: this head offers no ambient mode (it lists ReflectanceSpot, EmissionSpot)");
  EXPECT_EQ(error({{"cmd", "listen"}, {"type", "light"}}),
            "SdkError: unknown measurement type 'light' (reflectance, emission, ambient)");
  EXPECT_EQ(ok({{"cmd", "listen"}})["listening"], Json());

  // The key listening for a type the head lacks asks for its calibration first.
  ok({{"cmd", "listen"}, {"type", "ambient"}});
  tick();
  g3().key_down = true;
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "SdkError: calibrate first: no ambient calibration in this session");
}

TEST_F(I1ProHostTest, HeadChecksFollowTheOffTileLatch) {
  open_and_calibrate_all();
  // Still on the tile: the sensor cannot tell the tile from the diffuser.
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "ambient"}}),
            "SdkError: lift the instrument off its calibration tile, then attach the diffuser - "
            "the tile reads the same as the diffuser on the head sensor");
  EXPECT_TRUE(ok({{"cmd", "measure"}, {"type", "reflectance"}}).contains("spectra"));
  EXPECT_EQ(ok({{"cmd", "head"}})["diffuser"], Json());

  g3().head = "Standard";
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "ambient"}}),
            "SdkError: attach the ambient diffuser - the head sensor reports 'Standard'");
  g3().head = "Standard;Ambient";
  const auto head = ok({{"cmd", "head"}});
  EXPECT_EQ(head["diffuser"], true);
  EXPECT_EQ(head["off_tile_seen"], true);
  EXPECT_EQ(ok({{"cmd", "measure"}, {"type", "ambient"}})["type"], "ambient");
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "reflectance"}}),
            "SdkError: take the diffuser off for reflectance measurements - the head sensor "
            "reports 'Standard;Ambient', which is the diffuser or the white tile");

  // A new calibration clears the latch.
  ok({{"cmd", "calibrate"}, {"type", "ambient"}});
  EXPECT_EQ(ok({{"cmd", "head"}})["off_tile_seen"], false);
}

TEST_F(I1ProHostTest, IdleTicksReadTheHeadAboutOnceASecondAndKeepTheLatchCurrent) {
  open_and_calibrate_all();
  // The operator lifts the instrument and fits the diffuser without sending anything.
  g3().head = "Standard";
  world.calls.clear();
  for (int i = 0; i < 20; ++i)
    tick();  // one second of idle ticks
  const auto reads = std::count(world.calls.begin(), world.calls.end(), "g3 head");
  EXPECT_GE(reads, 1);
  EXPECT_LE(reads, 2);
  g3().head = "Standard;Ambient";
  EXPECT_EQ(ok({{"cmd", "measure"}, {"type", "ambient"}})["type"], "ambient");
}

TEST_F(I1ProHostTest, PolarizerAndEmptyHeadsAreRefused) {
  ok({{"cmd", "open"}});
  g3().head = "M3";
  EXPECT_EQ(error({{"cmd", "calibrate"}}),
            "SdkError: remove the polarizer (M3) head - this host calibrates the standard modes");
  g3().head = "Standard;Ambient";
  ok({{"cmd", "calibrate"}, {"type", "all"}});
  g3().head = "M3";
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "emission"}}),
            "SdkError: remove the polarizer (M3) head for emission measurements");

  g3().head_answers = {"", "", ""};
  const double before = clock.slept;
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "emission"}}),
            "SdkError: the head sensor reads nothing - is the instrument still connected? If "
            "not, plug it in and press Connect");
  EXPECT_DOUBLE_EQ(clock.slept - before, 2 * HEAD_RETRY_PAUSE_SEC);
  EXPECT_EQ(ok({{"cmd", "head"}})["head"], "M3");
}

TEST_F(I1ProHostTest, CapturesReadEveryConditionAndCountReadings) {
  open_and_calibrate_all();
  g3().head = "Standard";
  world.calls.clear();
  const auto reading = ok({{"cmd", "measure"}, {"type", "reflectance"}, {"id", 3}});
  EXPECT_EQ(reading["type"], "reflectance");
  EXPECT_EQ(reading["spectra"].size(), 2u);  // DualReflectanceSpot: M0;M1
  EXPECT_TRUE(reading["spectra"].contains("M1"));
  EXPECT_EQ(reading["mode"], "DualReflectanceSpot");
  EXPECT_EQ(reading["serial_number"], "1234567");
  EXPECT_EQ(reading["seq"], 1);
  EXPECT_TRUE(reading.contains("sdk_call_sec"));

  const auto light = ok({{"cmd", "measure"}});
  EXPECT_EQ(light["type"], "emission");
  EXPECT_EQ(light["mode"], "EmissionSpot");
  EXPECT_EQ(light["seq"], 2);
  // Without listed conditions the light spectrum is read as M0.
  EXPECT_NE(std::find(world.calls.begin(), world.calls.end(), "g3 spectrum M0"), world.calls.end());

  g3().trigger_code = 4;
  g3().error_text = "lamp";
  EXPECT_EQ(error({{"cmd", "measure"}}),
            "SdkError: TriggerMeasurement (emission) failed (4): lamp");
  g3().trigger_code = 0;
  EXPECT_EQ(ok({{"cmd", "measure"}})["seq"], 4);  // the failed attempt used up number 3
}

TEST_F(I1ProHostTest, NotConnectedInAnyCaseClosesTheHost) {
  open_and_calibrate_all();
  g3().head = "Standard";
  g3().trigger_code = 9;
  g3().error_text = "DEVICE NOT CONNECTED";
  EXPECT_EQ(error({{"cmd", "measure"}}),
            "SdkError: the instrument is no longer connected - plug it in and press Connect; its "
            "calibration is lost");
  EXPECT_EQ(error({{"cmd", "measure"}}), "SdkError: no device open - send open first");
  EXPECT_EQ(host->calibrated_for("emission"), false);

  // Reopened, the session starts uncalibrated, but reading numbers go on.
  g3().trigger_code = 0;
  ok({{"cmd", "open"}});
  EXPECT_EQ(error({{"cmd", "measure"}}), CALIBRATE_FIRST_EMISSION);
  g3().head = "Standard;Ambient";
  ok({{"cmd", "calibrate"}, {"type", "emission"}});
  g3().head = "Standard";
  EXPECT_EQ(ok({{"cmd", "measure"}})["seq"], 2);
}

TEST_F(I1ProHostTest, ButtonMeasureTimesOutAndRefusesASecondWait) {
  open_and_calibrate_all();
  g3().head = "Standard";
  EXPECT_EQ(run({{"cmd", "measure"}, {"trigger", "button"}, {"timeout", 5}, {"id", "m1"}}), Json());
  EXPECT_EQ(error({{"cmd", "measure"}, {"trigger", "button"}}),
            "SdkError: a button wait is already pending - cancel it first");
  tick(4.9);
  EXPECT_TRUE(sent.empty());
  tick(0.2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"ok", false},
                           {"error", "no button press within the timeout"},
                           {"cmd", "measure"},
                           {"id", "m1"}}));
}

TEST_F(I1ProHostTest, ATimeoutThatIsNotAFiniteNumberIsRefused) {
  open_and_calibrate_all();
  g3().head = "Standard";
  const struct {
    Json timeout;
    std::string shown;
  } cases[] = {
      {"nan", R"("nan")"},     {"inf", R"("inf")"},   {" -Infinity ", R"(" -Infinity ")"},
      {"1e999", R"("1e999")"}, {Json::array(), "[]"}, {"5 s", R"("5 s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(error({{"cmd", "measure"}, {"trigger", "button"}, {"timeout", c.timeout}}),
              "RequestError: timeout must be a number, not " + c.shown);
  }
  // Nothing was armed: a wait with a good timeout is accepted.
  EXPECT_EQ(run({{"cmd", "measure"}, {"trigger", "button"}, {"timeout", " 2.5 "}}), Json());
}

TEST_F(I1ProHostTest, AKeyHeldWhenAWaitIsArmed) {
  open_and_calibrate_all();
  g3().head = "Standard";
  // A measure wait fires at the first poll even when the key was already down.
  g3().key_down = true;
  run({{"cmd", "measure"}, {"trigger", "button"}, {"id", Json()}});
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["ok"], true);
  EXPECT_EQ(sent[0]["type"], "emission");
  EXPECT_EQ(sent[0]["cmd"], "measure");
  EXPECT_FALSE(sent[0].contains("id"));  // a null id is not echoed

  // A listening wait armed while the key is held needs a release and a new press.
  sent.clear();
  tick();
  tick();
  EXPECT_TRUE(sent.empty());
  g3().key_down = false;
  tick();
  g3().key_down = true;
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "reading");
  EXPECT_EQ(sent[0]["trigger"], "button");
  EXPECT_EQ(sent[0]["type"], "emission");
  EXPECT_FALSE(sent[0].contains("cmd"));
}

TEST_F(I1ProHostTest, AnUncalibratedKeyPressIsRefusedAsAnEvent) {
  ok({{"cmd", "open"}});
  g3().head = "Standard";
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "emission"}}), CALIBRATE_FIRST_EMISSION);
  tick();  // arms the listening wait with the key up
  g3().key_down = true;
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"ok", false},
                           {"error", CALIBRATE_FIRST_EMISSION},
                           {"type", "emission"},
                           {"event", "reading"},
                           {"trigger", "button"}}));
}

TEST_F(I1ProHostTest, CancelFinishesOnlyAMeasureWait) {
  open_and_calibrate_all();
  g3().head = "Standard";
  ok({{"cmd", "listen"}, {"type", "emission"}});
  tick();
  EXPECT_EQ(ok({{"cmd", "cancel"}})["cancelled"], false);
  EXPECT_TRUE(sent.empty());

  run({{"cmd", "measure"}, {"trigger", "button"}, {"id", 5}});
  EXPECT_EQ(ok({{"cmd", "cancel"}})["cancelled"], true);
  ASSERT_EQ(sent.size(), 1u);  // sent before the reply to cancel returned
  EXPECT_EQ(sent[0], Json({{"ok", false}, {"error", "cancelled"}, {"cmd", "measure"}, {"id", 5}}));

  run({{"cmd", "measure"}, {"trigger", "button"}, {"id", 6}});
  ok({{"cmd", "close"}});
  EXPECT_EQ(sent.back(),
            Json({{"ok", false}, {"error", "device closed"}, {"cmd", "measure"}, {"id", 6}}));
}

TEST_F(I1ProHostTest, AFailingButtonPollSilencesTheKey) {
  open_and_calibrate_all();
  ok({{"cmd", "listen"}, {"type", "reflectance"}});
  g3().button_failure = "usb stalled";
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "button poll failed: usb stalled");
  EXPECT_EQ(sent[0]["type"], "reflectance");
  EXPECT_EQ(sent[0]["event"], "reading");
  tick();
  tick();
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(I1ProHostTest, TheMeasureHookLeavesTheKeyOnEmission) {
  open_and_calibrate_all();
  g3().head = "Standard";
  ok({{"cmd", "listen"}, {"type", "reflectance"}});
  const auto reading = table.at("measure")({{"type", "emission"}});
  EXPECT_FALSE(reading.deferred());
  EXPECT_EQ(reading.record()["type"], "emission");
  tick();
  g3().key_down = true;
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "emission");
  EXPECT_EQ(sent[0]["ok"], true);
}

TEST_F(I1ProHostTest, IdleReleaseAfterTwentyMinutes) {
  open_and_calibrate_all();
  g3().head = "Standard";
  ok({{"cmd", "listen"}, {"type", "emission"}});
  tick(IDLE_CLOSE_SEC - 1);
  ok({{"cmd", "ping"}});  // records no activity
  tick(0.5);
  EXPECT_TRUE(sent.empty());
  tick(1.0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"event", "closed"}, {"reason", "idle 1200 s"}}));
  EXPECT_EQ(error({{"cmd", "head"}}), "SdkError: no device open - send open first");
  EXPECT_EQ(world.calls.back(), "g3 global Reset All");
}

TEST_F(I1ProHostTest, NoIdleReleaseWhileAMeasureWaitIsPending) {
  open_and_calibrate_all();
  g3().head = "Standard";
  run({{"cmd", "measure"}, {"trigger", "button"}, {"timeout", 1500}, {"id", 1}});
  tick(1300);
  EXPECT_TRUE(sent.empty());
  tick(201);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["error"], "no button press within the timeout");
  EXPECT_EQ(sent[1]["event"], "closed");
}

TEST_F(I1ProHostTest, AKeyPressThatFindsTheInstrumentGoneReportsIt) {
  open_and_calibrate_all();
  g3().head = "Standard";
  run({{"cmd", "measure"}, {"trigger", "button"}, {"id", 2}});
  g3().key_down = true;
  g3().trigger_code = 9;
  g3().error_text = "device not connected";
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"],
            "SdkError: the instrument is no longer connected - plug it in and press Connect; its "
            "calibration is lost");
  EXPECT_EQ(sent[0]["id"], 2);
  EXPECT_EQ(host->calibrated_for("emission"), false);
}

}  // namespace
}  // namespace ov
