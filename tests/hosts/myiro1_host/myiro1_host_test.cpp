// The MYIRO-1 host's rules driven through its handlers with a scripted FDX binding whose
// events come from another thread, and a hand-driven clock: port choice, calibrations in
// turn, the event waits, the measure condition and its key, and the readings.
#include "hosts/myiro1_host/myiro1_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "hosts/myiro1_host/vendor_myiro1.h"
#include "scripted_myiro1.h"
#include "support/host_harness.h"
#include "support/sdk_folder_check.h"

namespace ov {
namespace {

using testing::EVENT;
using testing::FakeClock;

// The scripted ports take their connection as a plain int, and a scoped enum does not convert to
// one by itself.
constexpr int WIFI = static_cast<int>(FdxConnection::WIFI);
constexpr int USB = static_cast<int>(FdxConnection::USB);

// Each test drives a real host through the harness while the scripted world plays the SDK: a test
// edits the world, sends a command or a tick, then looks at the reply, at the logged calls and at
// what the host sent unasked.
class Myiro1HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Myiro1HostDeps deps;
    deps.sdk_factory = testing::scripted_fdx_factory(world);
    deps.clock = &clock;
    deps.flag_wait_sec = 0.001;
    auto made = std::make_unique<Myiro1Host>(std::move(deps));
    // Taken before the move: the harness owns the host from then on, and this pointer is good only
    // until another host is attached.
    host = made.get();
    harness.attach(std::move(made));
  }

  Json run(const Json& command) { return harness.run(command); }
  Json ok(const Json& command) { return harness.ok(command); }
  std::string error(const Json& command) { return harness.error(command); }
  void tick() { harness.tick(); }
  void open_and_calibrate_all() {
    ok({{"cmd", "open"}});
    ok({{"cmd", "calibrate"}, {"type", "all"}});
    // Drops the calls of the opening and the calibrations, so a test's expected list starts with
    // its own first command.
    world.calls.clear();
  }
  // The calls made since the last look, then forgotten.
  std::vector<std::string> calls() { return std::exchange(world.calls, {}); }

  // The world and the clock are declared before the harness because members are destroyed in
  // reverse order: the host inside the harness uses both and has to go first.
  testing::ScriptedFdxWorld world;
  FakeClock clock;
  testing::HostHarness harness{clock, MYIRO1_HOST_NAME, MYIRO1_POLL_SEC};
  std::vector<Json>& sent = harness.sent;
  Myiro1Host* host = nullptr;
};

TEST_F(Myiro1HostTest, OpenPrefersUsbThenTheIndexThenTheFirstPort) {
  struct Case {
    std::vector<FdxPort> ports;
    int index;
    const char* connects;
    const char* connection;
  };
  // In the first case index 0 names the Wi-Fi port, yet USB wins. Without a USB port the index
  // decides, so 1 takes W2; 5 is past the end of a list of two and falls back to W1.
  const std::vector<Case> cases = {
      {{{"W1", "1", WIFI}, {"U1", "2", USB}}, 0, "connect U1", "USB"},
      {{{"W1", "1", WIFI}, {"U1", "2", USB}}, 1, "connect U1", "USB"},
      {{{"W1", "1", WIFI}, {"W2", "2", WIFI}}, 1, "connect W2", "WiFi"},
      {{{"W1", "1", WIFI}, {"W2", "2", WIFI}}, 5, "connect W1", "WiFi"},
  };
  for (const auto& c : cases) {
    world.ports = c.ports;
    world.calls.clear();
    const auto device = ok({{"cmd", "open"}, {"index", c.index}})["device"];
    // The whole list is compared, so the order counts too: the handler is registered before the
    // connection is made, and no event can slip by in between.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"register", c.connects, "shutdown 0"}))
        << c.connects;
    EXPECT_EQ(device["connection"], c.connection);
    EXPECT_EQ(ok({{"cmd", "state"}})["connection"], c.connection);
    // Lets the device go, so that the next case chooses a port again and does not meet one already
    // open.
    ok({{"cmd", "close"}});
  }
}

TEST_F(Myiro1HostTest, OpenFailuresSayWhatWentWrong) {
  world.ports.clear();
  EXPECT_EQ(error({{"cmd", "open"}}),
            "SdkError: no MYIRO-1 found - is it on and plugged in (or on the same network)?");
  // The port list is still empty here, so this also shows that a listing error is reported ahead
  // of "no MYIRO-1 found".
  world.ports_error = "bus error";
  EXPECT_EQ(error({{"cmd", "open"}}), "SdkError: cannot list devices: bus error");
  world.ports_error.clear();
  world.ports = {{"MYIRO-1 Wi-Fi", "W9", WIFI}};
  world.connect_error = "timeout";
  EXPECT_EQ(error({{"cmd", "open"}}), "SdkError: cannot connect to MYIRO-1 Wi-Fi: timeout");
  // A failed open lets its SDK go without a handler left behind.
  EXPECT_EQ(world.calls.back(), "unregister");
  EXPECT_EQ(host->calibrated_for("reflectance"), false);

  // The device's own record falls back on the port's when it cannot be read.
  world.connect_error.clear();
  world.info_fails = true;
  const auto device = ok({{"cmd", "open"}})["device"];
  // The serial number W9 is the port's, but the product name is the bare model name and not the
  // port's "MYIRO-1 Wi-Fi". A port has no firmware to offer, hence the empty string below.
  EXPECT_EQ(device["product_name"], "MYIRO-1");
  EXPECT_EQ(device["serial_number"], "W9");
  EXPECT_EQ(device["firmware"], "");
  EXPECT_EQ(device["has_accessory_sensor"], false);
  EXPECT_EQ(device["calibration"]["fitted"], "the calibration cap");
  EXPECT_EQ(device["calibration"]["measure_fitted"]["ambient"], "the ambient diffuser");
}

TEST_F(Myiro1HostTest, HelloListsThePortsOrSaysWhyNot) {
  world.ports = {{"U", "1", USB}, {"W", "2", WIFI}};
  const auto hello = ok({{"cmd", "hello"}});
  EXPECT_EQ(hello["sdk"], true);
  EXPECT_EQ(hello["sdk_version"], "2.0.1");
  EXPECT_EQ(hello["devices"], Json::parse(R"([
      {"index":0,"name":"U","serial_number":"1","connection":"USB"},
      {"index":1,"name":"W","serial_number":"2","connection":"WiFi"}])"));

  // hello still succeeds when the ports cannot be listed: the reason goes into error_detail and
  // the devices become an empty array, not a missing field.
  world.ports_error = "bus error";
  const auto unlisted = ok({{"cmd", "hello"}});
  EXPECT_EQ(unlisted["error_detail"], "cannot list devices: bus error");
  EXPECT_EQ(unlisted["devices"], Json::array());

  // The earlier hellos loaded the SDK without trouble, so this failure shows that hello loads it
  // anew while no device is open. The listing error is still set, but loading comes first and its
  // message is the one reported.
  world.load_error = "no libFDXSDK.dylib";
  const auto unloaded = ok({{"cmd", "hello"}});
  EXPECT_EQ(unloaded["sdk"], false);
  EXPECT_EQ(unloaded["error_detail"], "cannot load the FDX SDK: no libFDXSDK.dylib");
}

TEST_F(Myiro1HostTest, CalibratingAllStopsAndAnnouncesEachTypeAndKeepsWhatWasDone) {
  ok({{"cmd", "open"}});
  calls();
  world.set_calibration_error = "not now";  // logged; the calibration goes ahead
  // Ambient is the last of the three types, so its failure comes when the other two are already
  // done.
  world.calibration_events[FdxCalibration::IRRADIANCE] = {EVENT(FdxEvent::CALIB_START),
                                                          EVENT(FdxEvent::CALIB_FAILED)};
  world.event_error = FDX_CANT_USED;
  EXPECT_EQ(error({{"cmd", "calibrate"}, {"type", "all"}}),
            "SdkError: the ambient calibration failed (CANT_USED) - is the calibration cap on?");
  // Three calls per type, in the order reflectance 0, emission 1, ambient 2. Each calibrate
  // follows its announce although the announce was refused, and the stop before it ends whatever
  // the SDK was waiting for.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"stop", "announce 0", "calibrate 0", "stop", "announce 1",
                                      "calibrate 1", "stop", "announce 2", "calibrate 2"}));
  EXPECT_EQ(host->calibrated_for("reflectance"), true);
  EXPECT_EQ(host->calibrated_for("emission"), true);
  EXPECT_EQ(host->calibrated_for("ambient"), false);

  // With no events scripted, the calibration completes again.
  world.calibration_events.clear();
  const auto reply = ok({{"cmd", "calibrate"}, {"type", "ambient"}});
  EXPECT_EQ(reply["types"], Json({"ambient"}));
  // types names what this command did, calibrated what the session holds: ambient joins the two
  // kept from the failed run, which makes three.
  EXPECT_EQ(reply["calibrated"].size(), 3u);
  EXPECT_EQ(reply["next"], "take the cap off; then fit the ambient diffuser");
  EXPECT_EQ(ok({{"cmd", "calibrate"}})["next"],
            "take the cap off; then fit nothing - the aperture on the sample");
}

TEST_F(Myiro1HostTest, AnEventThatNeverComesTimesOutAndALateOneIsNotTakenForTheNext) {
  ok({{"cmd", "open"}});
  // A start without an end: the host has nothing to finish on and has to run into its limit.
  world.calibration_events[FdxCalibration::RADIANCE] = {EVENT(FdxEvent::CALIB_START)};
  const double before = clock.now;
  EXPECT_EQ(error({{"cmd", "calibrate"}, {"type", "emission"}}),
            "SdkError: the emission calibration timed out after 30 s");
  // The waiting passes on the hand-driven clock, so the 30 s limit is reached without the test
  // taking that long.
  EXPECT_GE(clock.now - before, 30.0);
  world.calibration_events.clear();
  ok({{"cmd", "calibrate"}, {"type", "emission"}});

  world.measure_events = {EVENT(FdxEvent::MEASURE_START)};
  EXPECT_EQ(error({{"cmd", "measure"}}), "SdkError: the emission measurement timed out after 15 s");
  // The late event of that measurement comes before the next one starts.
  world.fire(EVENT(FdxEvent::MEASURE_FAILED));
  world.measure_events = {EVENT(FdxEvent::MEASURE_START), EVENT(FdxEvent::MEASURE_COMPLETE)};
  EXPECT_EQ(ok({{"cmd", "measure"}})["type"], "emission");

  // An event that comes twice is taken once: the next listening arm starts from a clear flag.
  world.measure_events.push_back(EVENT(FdxEvent::MEASURE_COMPLETE));
  // The measurement that timed out used up number 1 and the one after it 2, so this is 3: a number
  // is spent even when no reading comes of it.
  EXPECT_EQ(ok({{"cmd", "measure"}})["seq"], 3);
  ok({{"cmd", "listen"}, {"type", "emission"}});
  // Had the doubled end been left standing, these ticks would take it for a key press and send a
  // reading.
  tick();
  tick();
  EXPECT_TRUE(sent.empty());
}

TEST_F(Myiro1HostTest, AMeasureConditionRefusedAsCantUsedIsTriedOnceMore) {
  open_and_calibrate_all();
  // The codes are used up one per attempt: the first is refused, the second accepted.
  world.condition_codes = {FDX_CANT_USED, 0};
  const double slept = clock.slept;
  EXPECT_EQ(ok({{"cmd", "measure"}})["type"], "emission");
  // The host has to pause before it tries again; the difference leaves out what was slept during
  // calibration.
  EXPECT_EQ(clock.slept - slept >= CANT_USED_PAUSE_SEC, true);
  // The retry repeats the stop as well as the condition, and the measurement starts only once the
  // condition is accepted.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"stop", "condition 1", "stop", "condition 1", "start"}));
  // The condition is known now: a second reading sets nothing.
  ok({{"cmd", "measure"}});
  EXPECT_EQ(calls(), std::vector<std::string>{"start"});

  // Another type needs another condition, so the known one does not help. A second CANT_USED is
  // final and is reported with its number, -9986.
  world.condition_codes = {FDX_CANT_USED, FDX_CANT_USED};
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "ambient"}}), "SdkError: refused (-9986)");
  world.condition_codes = {-12};
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "ambient"}}), "SdkError: refused (-12)");
  // Two stop and condition pairs belong to the CANT_USED refusals and one to -12: other codes are
  // not tried again. No start follows a refused condition.
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "condition 2", "stop", "condition 2", "stop",
                                               "condition 2"}));
}

TEST_F(Myiro1HostTest, AReflectanceReadingCarriesTheConditionsThatCameAndTheDevicesLab) {
  open_and_calibrate_all();
  // An illuminant without values is left out of both the spectra and the device's Lab, and the
  // reading succeeds with the rest.
  world.spectral[FdxIlluminant::M1].clear();
  const auto paper = ok({{"cmd", "measure"}, {"type", "reflectance"}});
  EXPECT_TRUE(paper["spectra"].contains("M0"));
  EXPECT_FALSE(paper["spectra"].contains("M1"));
  EXPECT_TRUE(paper["spectra"].contains("M2"));
  EXPECT_EQ(paper["device"], Json::parse(R"({"lab":{"M0":[90.123,-0.5,2.25],
      "M2":[90.123,-0.5,2.25]},"illuminant":"D50","observer":"2"})"));
  EXPECT_EQ(paper["fitted"], "nothing - the aperture on the sample");

  // With all of them empty there is nothing to report, so the command fails instead of returning a
  // reading without spectra.
  for (auto& [illuminant, values] : world.spectral)
    values.clear();
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "reflectance"}}),
            "SdkError: the instrument returned no spectral data");
}

TEST_F(Myiro1HostTest, ALightReadingKeepsTheInstrumentsGridAndItsOwnColorimetry) {
  open_and_calibrate_all();
  struct Case {
    const char* type;
    std::vector<double> own;
    std::string own_error;
    Json device;
  };
  // The first two cases give all three values, which are named by type. One value where three are
  // due yields an empty object, and an error is passed on inside device; in both of these the
  // reading itself still succeeds.
  const std::vector<Case> cases = {
      {"emission",
       {101.5, 0.3127, 0.329},
       "",
       {{"luminance_cd_m2", 101.5}, {"x", 0.3127}, {"y", 0.329}, {"source", "FDX LVXY"}}},
      {"ambient",
       {480, 5000, 0.002},
       "",
       {{"illuminance_lux", 480}, {"cct", 5000}, {"duv", 0.002}, {"source", "FDX EVTDUV"}}},
      {"emission", {101.5}, "", Json::object()},
      {"ambient", {}, "busy", {{"error", "busy"}}},
  };
  for (const auto& c : cases) {
    world.own = c.own;
    world.own_error = c.own_error;
    const auto reading = ok({{"cmd", "measure"}, {"type", c.type}});
    EXPECT_EQ(reading["device"], c.device) << c.type;
    // 360 to 730 nm in steps of 5 makes 370 / 5 + 1 = 75 points. The reply keeps this grid, and
    // only the maths works on a resampled copy.
    EXPECT_EQ(reading["wavelengths"].size(), 75u);
    EXPECT_EQ(reading["wavelengths"].front(), 360);
    EXPECT_EQ(reading["resampled_for_maths"]["from"], Json({360, 730, 5}));
  }
  // Wavelengths the SDK gives are kept as they are.
  world.light = {std::vector<double>(36, 1.0), {}};
  for (int nm = 380; nm <= 730; nm += 10)
    world.light.wavelengths.push_back(nm);
  const auto pipeline = ok({{"cmd", "measure"}});
  EXPECT_EQ(pipeline["wavelengths"].front(), 380);
  // This grid needs no resampling for the maths, so the field is absent altogether.
  EXPECT_FALSE(pipeline.contains("resampled_for_maths"));
}

TEST_F(Myiro1HostTest, ListenArmsTheKeyOnlyOnceItsTypeIsCalibrated) {
  ok({{"cmd", "open"}});
  calls();
  // Listening is accepted before the calibration exists; live false tells the caller that the key
  // does nothing yet.
  EXPECT_EQ(ok({{"cmd", "listen"}, {"type", "emission"}}),
            Json({{"ok", true}, {"cmd", "listen"}, {"listening", "emission"}, {"live", false}}));
  tick();
  tick();
  // Uncalibrated, the ticks leave the SDK alone: not even a stop is sent.
  EXPECT_TRUE(calls().empty());
  ok({{"cmd", "calibrate"}, {"type", "emission"}});
  calls();
  // Nobody sends listen again: the tick after the calibration finds the type ready and arms the
  // key by setting its condition. There is no start, since the press begins the measurement.
  tick();
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "condition 1"}));
  EXPECT_EQ(ok({{"cmd", "state"}})["armed_for"], "emission");

  // A press: the SDK measures and says so from its thread.
  world.press();
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event"], "reading");
  EXPECT_EQ(sent[0]["type"], "emission");
  EXPECT_EQ(sent[0]["seq"], 1);
  // Re-armed on the next tick, forced, with a sequence number of its own.
  tick();
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "condition 1"}));
  // A press that ends in failure is still answered with an event, which carries the SDK's error
  // number, so the listener learns that the press was seen.
  world.press(FdxEvent::MEASURE_FAILED, -3);
  tick();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["ok"], false);
  EXPECT_EQ(sent[1]["error"],
            "SdkError: the emission measurement did not complete: the SDK ended on "
            "MEASURE_FAILED, error -3");
  // The key needs a tick to be armed again before the next press can count. The failed press took
  // number 2, so this one gets 3.
  tick();
  world.press();
  tick();
  EXPECT_EQ(sent.back()["seq"], 3);
}

TEST_F(Myiro1HostTest, AKeyThatCannotBeArmedFallsSilentWithAWord) {
  open_and_calibrate_all();
  ok({{"cmd", "listen"}, {"type", "ambient"}});
  // Not CANT_USED, so there is no second attempt and the tick reports the refusal at once.
  world.condition_codes = {-20};
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"ok", false},
                           {"type", "ambient"},
                           {"error", "cannot arm the device key: refused (-20)"},
                           {"event", "reading"},
                           {"trigger", "button"}}));
  tick();
  EXPECT_EQ(sent.size(), 1u);  // the listen type is gone
}

TEST_F(Myiro1HostTest, ADisconnectWhileListeningEndsTheWaitAndLetsTheInstrumentGo) {
  open_and_calibrate_all();
  ok({{"cmd", "listen"}, {"type", "emission"}});
  tick();
  // The disconnect comes from the SDK while no command is running, so the tick has to notice it
  // and tell the listener.
  world.fire(EVENT(FdxEvent::DISCONNECT), -9005);
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"],
            "SdkError: the emission measurement did not complete: the SDK ended on DISCONNECT, "
            "error -9005");
  // Losing the instrument drops its calibrations and closes the device, so the next measure asks
  // for an open first.
  EXPECT_EQ(host->calibrated_for("emission"), false);
  EXPECT_EQ(error({{"cmd", "measure"}}), "SdkError: no device open - send open first");
  // The absent field shows that this open made a new connection and did not find the lost one
  // still held.
  EXPECT_FALSE(ok({{"cmd", "open"}}).contains("already_open"));
}

TEST_F(Myiro1HostTest, AButtonWaitThatTimedOutLeavesTheSdkWaitingUntilTheNextArming) {
  open_and_calibrate_all();
  // An empty result means no reply yet: the command stays pending, and its answer goes out later
  // through sent.
  EXPECT_EQ(run({{"cmd", "measure"}, {"trigger", "button"}, {"timeout", 2}, {"id", 5}}), Json());
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "condition 1"}));
  EXPECT_EQ(error({{"cmd", "measure"}, {"trigger", "button"}}),
            "SdkError: a button wait is already pending - cancel it first");
  // 2.1 s is just past the timeout of 2 s, so this one tick ends the wait.
  harness.tick(2.1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "no button press within the timeout");
  calls();
  ok({{"cmd", "measure"}, {"type", "reflectance"}});
  // The SDK was still set for the key, so a stop comes before the new condition and the start.
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "condition 0", "start"}));

  // A press fired for a pending wait answers it late.
  run({{"cmd", "measure"}, {"type", "reflectance"}, {"trigger", "button"}, {"id", 6}});
  world.press();
  tick();
  ASSERT_EQ(sent.size(), 2u);
  // The late answer carries the id and cmd of the command that asked, unlike a listening event, so
  // the caller can match it.
  EXPECT_EQ(sent[1]["id"], 6);
  EXPECT_EQ(sent[1]["cmd"], "measure");
  EXPECT_EQ(sent[1]["type"], "reflectance");
}

TEST_F(Myiro1HostTest, AFinalEventEndsOnlyTheOperationStartedSinceTheWaitBegan) {
  // Each case: what the SDK says on the second calibration's or the measurement's start.
  struct Case {
    const char* what;
    std::vector<int> calibration;  // the emission calibration's events in "all"
    std::vector<int> measurement;
    const char* error;
  };
  const int start = EVENT(FdxEvent::CALIB_START);
  const int m_start = EVENT(FdxEvent::MEASURE_START);
  // In the first and last case the end arrives before the start, so it belongs to something
  // earlier. In the second it comes after the start but is of the wrong kind. None may finish the
  // operation, so all three run into the time limit.
  const std::vector<Case> cases = {
      {"an echo of the reflectance calibration's end",
       {EVENT(FdxEvent::CALIB_COMPLETE), start},
       {},
       "SdkError: the emission calibration timed out after 30 s"},
      {"a measurement's end during a calibration",
       {start, EVENT(FdxEvent::MEASURE_COMPLETE)},
       {},
       "SdkError: the emission calibration timed out after 30 s"},
      {"an echo of an earlier measurement's end",
       {},
       {EVENT(FdxEvent::MEASURE_COMPLETE), m_start},
       "SdkError: the emission measurement timed out after 15 s"},
  };
  for (const auto& c : cases) {
    // Attaches a fresh host first and clears the world after it, so calls from the old host's end
    // are wiped too. The assignment resets the world in place, and the factory goes on using the
    // same object.
    SetUp();
    world = {};
    ok({{"cmd", "open"}});
    // A case fills one of the two event lists; an empty calibration list marks it as a measurement
    // case.
    if (!c.calibration.empty()) {
      world.calibration_events[FdxCalibration::RADIANCE] = c.calibration;
      // "all" is needed here because reflectance runs first and completes, which gives the
      // emission calibration an earlier end to be confused with.
      EXPECT_EQ(error({{"cmd", "calibrate"}, {"type", "all"}}), c.error) << c.what;
      EXPECT_EQ(host->calibrated_for("emission"), false) << c.what;
      continue;
    }
    ok({{"cmd", "calibrate"}, {"type", "emission"}});
    world.measure_events = c.measurement;
    EXPECT_EQ(error({{"cmd", "measure"}}), c.error) << c.what;
  }
}

TEST_F(Myiro1HostTest, AFinalEventAfterTheMeasurementGaveUpIsNoKeyPress) {
  open_and_calibrate_all();
  ok({{"cmd", "listen"}, {"type", "emission"}});
  world.measure_events = {EVENT(FdxEvent::MEASURE_START)};
  EXPECT_EQ(error({{"cmd", "measure"}}), "SdkError: the emission measurement timed out after 15 s");
  tick();                                         // the key is armed again
  world.fire(EVENT(FdxEvent::MEASURE_COMPLETE));  // the late end of the measurement given up
  tick();
  tick();
  // The end of the abandoned measurement has no start since the key was armed, which is what tells
  // it from a press.
  EXPECT_TRUE(sent.empty());
  world.press();
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["ok"], true);
  // The measurement given up took number 1, so the press that counts is 2.
  EXPECT_EQ(sent[0]["seq"], 2);
}

TEST_F(Myiro1HostTest, APressWhoseReadFindsTheInstrumentGoneTellsWhoeverWaits) {
  struct Case {
    bool listening;
    Json expected;
  };
  const std::string lost = std::string("SdkError: ") + NOT_CONNECTED;
  // The same failure takes two shapes: a listener gets a reading event with its type and trigger,
  // a pending command gets a reply with its cmd and id.
  const std::vector<Case> cases = {
      {true,
       {{"ok", false},
        {"error", lost},
        {"type", "emission"},
        {"event", "reading"},
        {"trigger", "button"}}},
      {false, {{"ok", false}, {"error", lost}, {"cmd", "measure"}, {"id", 7}}},
  };
  for (const auto& c : cases) {
    SetUp();
    world = {};
    open_and_calibrate_all();
    if (c.listening) {
      ok({{"cmd", "listen"}, {"type", "emission"}});
      tick();
    } else {
      EXPECT_EQ(run({{"cmd", "measure"}, {"trigger", "button"}, {"id", 7}}), Json());
    }
    // The press itself arrives as usual; it is fetching the data afterwards that finds the
    // instrument gone.
    world.data_error = "Device not connected";
    world.press();
    tick();
    // One message in the second case too, although the first has already sent one: attaching a new
    // host starts the list afresh.
    ASSERT_EQ(sent.size(), 1u) << c.listening;
    EXPECT_EQ(sent[0], c.expected);
    EXPECT_EQ(host->calibrated_for("emission"), false);
    // The loss is told once: with the wait ended and the device closed, a further tick has nothing
    // to add.
    tick();
    EXPECT_EQ(sent.size(), 1u);
  }
}

TEST_F(Myiro1HostTest, AReadingTakenWhileAButtonWaitIsPendingHasANumberAndTimeOfItsOwn) {
  open_and_calibrate_all();
  // Noted before the wait is armed, as the starting point for the duration checked at the end.
  const double armed_at = clock.now;
  EXPECT_EQ(run({{"cmd", "measure"}, {"trigger", "button"}, {"id", 5}}), Json());
  calls();
  // A second button wait is refused before anything is armed.
  EXPECT_EQ(error({{"cmd", "measure"}, {"type", "reflectance"}, {"trigger", "button"}}),
            "SdkError: a button wait is already pending - cancel it first");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(ok({{"cmd", "state"}})["armed_for"], "emission");

  // Time passes while the wait is pending, so a duration wrongly counted from the arming would
  // show as 3 and not 0 in the ambient reading.
  clock.now += 3;
  const auto now = ok({{"cmd", "measure"}, {"type", "ambient"}});
  // The pending wait holds no number yet: the ambient reading takes 1, and the press that comes
  // later gets 2.
  EXPECT_EQ(now["seq"], 1);
  EXPECT_EQ(now["sdk_call_sec"], 0);
  // The key goes back to the pending wait's condition.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"stop", "condition 2", "start", "stop", "condition 1"}));
  clock.now += 2;
  world.press();
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], 5);
  EXPECT_EQ(sent[0]["type"], "emission");
  EXPECT_EQ(sent[0]["seq"], 2);
  // The wait's own duration runs from its arming to the press, 3 + 2 = 5 s on the clock, whatever
  // was measured in between.
  EXPECT_NEAR(sent[0]["sdk_call_sec"].get<double>(), clock.now - armed_at, 1e-4);
}

TEST_F(Myiro1HostTest, CloseStopsUnregistersAndDisconnectsWhateverFails) {
  open_and_calibrate_all();
  // These calls fail when made; the disconnect after them has to be reached all the same, or the
  // instrument would stay held.
  world.failing_on_close = {"stop", "unregister"};
  ok({{"cmd", "close"}});
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "unregister", "disconnect"}));
  EXPECT_EQ(host->calibrated_for("emission"), false);
  // The state reply keeps the field and sets it to null, so a closed device reads differently from
  // a missing key.
  EXPECT_EQ(ok({{"cmd", "state"}})["connection"], nullptr);
}

TEST(Myiro1SdkFolder, IsTheFirstThatHoldsTheLibrary) {
  // The shared check is given the environment variable, the helper folder and the library's file
  // name. The lambda is generic, so it takes the list of roots in whatever type the check passes.
  testing::expect_library_found_past_an_empty_folder(
      "ov-myiro1-sdk-folder", MYIRO1_SDK_DIR_ENV,
      std::filesystem::path("helpers") / "mac_recent" / "myiro1", myiro1_library_file,
      [](const auto& roots) { return myiro1_sdk_folder(roots); });
}

}  // namespace
}  // namespace ov
