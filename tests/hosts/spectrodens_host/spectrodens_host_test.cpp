// The SpectroDens host driven through its handlers with a scripted library that delivers its
// events only when the host services the run loop, and a hand-driven clock.
#include "hosts/spectrodens_host/spectrodens_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "scripted_spectrodens.h"
#include "support/host_harness.h"

namespace ov {
namespace {

using testing::DensScript;
using testing::FakeClock;
using testing::grey;

// Drives SpectroDensHost through its commands against a scripted library and a fake clock. A test
// fills the script with events, samples and remission values; the host meets them when a tick or a
// waiting command services the run loop, and the script records the library calls made. Direct
// answers return from ok() and error(), and later replies and events land in sent. Script, clock
// and harness are shared by the helpers, so a test that wants a fresh instrument replaces script
// and then calls SetUp() again, in that order, because the host's dependencies capture the
// pointer.
class SpectroDensHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no events queued, run_loop sleeps on this clock. Its default is null, so it must be set
    // before the host runs.
    script->clock = &clock;
    SpectroDensHostDeps deps;
    deps.library_factory = testing::scripted_dens(script);
    deps.usb_present = testing::scripted_bus(script);
    deps.clock = &clock;
    harness.attach(std::make_unique<SpectroDensHost>(std::move(deps)));
  }
  Json ok(const Json& command) { return harness.ok(command); }
  std::string error(const Json& command) { return harness.error(command); }
  void tick(double advance = SPECTRODENS_POLL_SEC) { harness.tick(advance); }
  void open_and_calibrate() {
    ok({{"cmd", "open"}});
    ok({{"cmd", "calibrate"}});
  }
  long count(const std::string& call) const {
    return std::count(script->calls.begin(), script->calls.end(), call);
  }
  // The operator presses the button: the instrument sends the selected condition's sample.
  void press(std::vector<double> values = grey()) {
    // The values go to the back of the remission queue. Anything a test left there is read first.
    script->deliver_sample(std::move(values));
    tick();
  }
  void measure(int id) { EXPECT_EQ(harness.run({{"cmd", "measure"}, {"id", id}}), Json()); }
  // Ticks for `seconds` of the clock.
  void run_for(double seconds) {
    const double end = clock.now + seconds;
    while (clock.now < end)
      tick();
  }

  std::shared_ptr<DensScript> script = std::make_shared<DensScript>();
  FakeClock clock;
  testing::HostHarness harness{clock, SPECTRODENS_HOST_NAME, SPECTRODENS_POLL_SEC};
  // Bound to the harness's own list, so it must be declared after harness.
  std::vector<Json>& sent = harness.sent;
};

TEST_F(SpectroDensHostTest, OpenWaitsOnTheRunLoopForTheConnection) {
  const auto device = ok({{"cmd", "open"}})["device"];
  EXPECT_GT(script->loops, 0);  // the connection came through the run loop
  EXPECT_EQ(device["product_name"], "SpectroDens Premium");
  // The scripted serial holds the byte 0xff, which is not valid UTF-8, and it is reported as
  // U+FFFD (ef bf bd). The literal is split because "42" would otherwise be read as more hex
  // digits of the escape.
  EXPECT_EQ(device["serial_number"],
            "SD\xef\xbf\xbd"
            "42");
  EXPECT_EQ(device["hardware_version"], 3);
  EXPECT_EQ(device["firmware"], "1.20");
  EXPECT_EQ(device["m_conditions"], Json({"M0", "M1", "M2"}));
  EXPECT_EQ(device["wavelengths"].size(), 31u);
  EXPECT_EQ(device["calibration"]["required"], true);
  EXPECT_EQ(ok({{"cmd", "open"}})["already_open"], true);
  EXPECT_EQ(count("densInit"), 1);
}

TEST_F(SpectroDensHostTest, WithoutAConnectionItInitialisesOnceMoreThenLooksAtTheBus) {
  struct Case {
    std::vector<std::vector<int>> inits;
    std::optional<bool> on_bus;
    const char* error;  // none: opened by the second init
  };
  // Each inner list holds the events of one densInit: {{}, {DENS_CONNECTED}} stays silent the
  // first time and connects the second.
  const std::vector<Case> cases = {
      {{{}, {DENS_CONNECTED}}, false, nullptr},
      {{{}, {}},
       true,
       "SdkError: the SpectroDens is on USB but does not answer - switch it off and on again, "
       "then Connect"},
      {{{}, {}},
       false,
       "SdkError: no SpectroDens found - check that it is switched on and on its USB cable"},
      {{{}, {}},
       std::nullopt,
       "SdkError: no SpectroDens found - check that it is switched on and on its USB cable"},
  };
  for (const auto& c : cases) {
    script = std::make_shared<DensScript>();
    SetUp();
    script->inits = c.inits;
    script->on_bus = c.on_bus;
    const double start = clock.now;
    if (c.error == nullptr) {
      ok({{"cmd", "open"}});
      // The bus is consulted only once both attempts have failed.
      EXPECT_EQ(script->bus_tests, 0);
    } else {
      EXPECT_EQ(error({{"cmd", "open"}}), c.error);
      EXPECT_EQ(script->bus_tests, 1);
      // The library was let go: the next hello loads it again.
      ok({{"cmd", "hello"}});
      EXPECT_EQ(script->loads, 2);
    }
    EXPECT_EQ(count("densInit"), 2);
    // A failed open sits through both connection waits. A successful one sits through the first
    // only, hence the factor 0.5 on two waits.
    EXPECT_GE(clock.now - start, 2 * DENS_CONNECT_WAIT_SEC * (c.error ? 1 : 0.5));
    // The first session is closed before the second densInit, so the order is densInit, densClose,
    // densInit.
    EXPECT_EQ(script->calls[1], "densClose");
  }
}

TEST_F(SpectroDensHostTest, ThePressGivesM0AndTheHostFetchesM1AndM2AfterTheFilterSettles) {
  open_and_calibrate();
  measure(5);
  EXPECT_EQ(script->calls.back(), "condition 0");  // armed for M0
  EXPECT_EQ(ok({{"cmd", "state"}})["armed"], true);
  // One entry for each densStartSample, here M1 and M2. M0 needs none, as the press itself brings
  // it.
  script->samples = {{DENS_SAMPLE_READY}, {DENS_SAMPLE_READY}};
  script->remissions.clear();
  press();
  EXPECT_EQ(count("densStartSample"), 0);
  EXPECT_EQ(ok({{"cmd", "state"}})["cycle"], Json({"M0"}));
  run_for(0.5);
  EXPECT_EQ(count("densStartSample"), 0);  // the filter is still moving
  // Queued only now, after the press has used its own values, so these two go to M1 and M2.
  script->remissions = {grey(), grey()};
  run_for(2);
  EXPECT_EQ(count("densStartSample"), 2);
  ASSERT_EQ(sent.size(), 1u);
  const auto& reply = sent[0];
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply["spectra"].size(), 3u);
  EXPECT_FALSE(reply.contains("missing_conditions"));
  EXPECT_EQ(reply["seq"], 1);
  EXPECT_EQ(ok({{"cmd", "state"}})["armed"], false);
}

TEST_F(SpectroDensHostTest, AConditionThatDoesNotComeIsDeliveredMissingNeverFailed) {
  struct Case {
    const char* what;
    std::function<void(DensScript&)> after_m0;  // what the instrument does once M0 is in
    Json missing;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"a sample that never comes",
       [](DensScript& s) { s.samples = {{}}; },
       {"M1", "M2"},
       "M1 not delivered by the instrument"},
      {"a stall after M0",
       [](DensScript& s) {
         // The text decides the case: the scripted library calls an error a stall when its message
         // contains "stall".
         s.last_error = "USB interrupt pipe stall";
         s.events.push_back(DENS_ERROR);
       },
       {"M1", "M2"},
       "USB stall after M0"},
      {"a short sample for M1",
       [](DensScript& s) {
         s.samples = {{DENS_SAMPLE_READY}, {DENS_SAMPLE_READY}};
         // 30 values instead of 31 spoil M1 alone. The cycle goes on and M2 is still read.
         s.remissions = {grey(30), grey()};
       },
       {"M1"},
       ""},
  };
  for (const auto& c : cases) {
    script = std::make_shared<DensScript>();
    SetUp();
    open_and_calibrate();
    measure(1);
    press();
    c.after_m0(*script);
    // Long enough for a sample that never comes: one filter settle, one full sample wait and a
    // second over. After that miss the host reports M2 missing too, without a wait of its own.
    run_for(DENS_FILTER_SETTLE_SEC + DENS_SAMPLE_WAIT_SEC + 1);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0]["ok"], true) << c.what;
    // Each of the three conditions is accounted for, as a spectrum or as missing: the short M1
    // sample gives 2 + 1.
    EXPECT_EQ(sent[0]["spectra"].size() + sent[0]["missing_conditions"].size(), 3u) << c.what;
    EXPECT_EQ(sent[0]["missing_conditions"], c.missing) << c.what;
    EXPECT_EQ(sent[0]["note"], c.note) << c.what;
  }
}

TEST_F(SpectroDensHostTest, BeforeRevisionThreeAPressIsTheWholeReading) {
  // Set before the open. On this hardware the reading is complete with one spectrum, so nothing is
  // fetched and nothing counts as missing.
  script->hardware = 2;
  open_and_calibrate();
  measure(1);
  press();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["spectra"].size(), 1u);
  EXPECT_FALSE(sent[0].contains("missing_conditions"));
  EXPECT_EQ(count("densStartSample"), 0);
}

TEST_F(SpectroDensHostTest, CalibrationCompletesFromAnywhereAndAStallEndsItsWaitAtOnce) {
  ok({{"cmd", "open"}});
  EXPECT_EQ(error({{"cmd", "measure"}}),
            "SdkError: calibrate first: no calibration in this session");
  // The CAL button, with no calibrate running.
  script->events.push_back(19);
  tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"event", "calibrated"}, {"calibrated_at", clock.iso}}));
  measure(1);
  EXPECT_EQ(ok({{"cmd", "state"}})["calibration"]["required"], false);
  // Ends the measure started above, so that it is not still pending during the calibrations below.
  ok({{"cmd", "cancel"}});

  // A stall during calibrate fails at once.
  script->calibration = {DENS_ERROR};
  script->last_error = "USB interrupt pipe stall";
  const double start = clock.now;
  EXPECT_EQ(error({{"cmd", "calibrate"}}),
            "SdkError: the calibration did not complete: USB stall during calibration (USB "
            "interrupt pipe stall) - place the instrument on the white tile and press CAL on the "
            "instrument, then try again");
  // The stall ends the wait on the fake clock at once, instead of after the 30 s that the next
  // case runs through.
  EXPECT_LT(clock.now - start, 1.0);

  // Another error is only logged; with no completion the wait runs out.
  script->last_error = "white tile dirty";
  // The script still answers with DENS_ERROR, but this text holds no "stall", so the host keeps
  // waiting for a completion.
  EXPECT_EQ(error({{"cmd", "calibrate"}}),
            "SdkError: the calibration did not complete: no answer in 30 s - place the "
            "instrument on the white tile and press CAL on the instrument, then try again");
  EXPECT_GE(clock.now - start, DENS_CALIBRATION_WAIT_SEC);
}

TEST_F(SpectroDensHostTest, AMeasureEndsButTheCycleStaysForTheNextPress) {
  open_and_calibrate();
  // Timed out before the press: the cycle stays armed, and the press is a button event.
  EXPECT_EQ(harness.run({{"cmd", "measure"}, {"id", 1}, {"timeout", 2}}), Json());
  // Just past the 2 s timeout, with no press yet.
  run_for(2.1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            Json({{"ok", false}, {"error", DENS_NO_PRESS}, {"cmd", "measure"}, {"id", 1}}));
  script->samples = {{DENS_SAMPLE_READY}, {DENS_SAMPLE_READY}};
  script->remissions = {grey()};
  press();
  script->remissions = {grey(), grey()};
  run_for(2);
  ASSERT_EQ(sent.size(), 2u);
  // The measure has already had its answer, so the reading carries no reply and goes out as an
  // event.
  EXPECT_EQ(sent[1]["event"], "reading");
  EXPECT_EQ(sent[1]["type"], "reflectance");

  // Cancelled after M0: answered at once; the cycle's reading goes out as a button event.
  sent.clear();
  measure(2);
  script->samples = {{DENS_SAMPLE_READY}, {DENS_SAMPLE_READY}};
  press();
  EXPECT_EQ(ok({{"cmd", "cancel"}})["cancelled"], true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "cancelled");
  script->remissions = {grey(), grey()};
  run_for(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["event"], "reading");
  // M0 was taken before the cancel and is kept: the event holds it together with M1 and M2.
  EXPECT_EQ(sent[1]["spectra"].size(), 3u);
}

TEST_F(SpectroDensHostTest, AMeasurePendingAcrossACalibrationStaysArmed) {
  struct Case {
    const char* what;
    std::vector<int> calibration;  // what the instrument says to the calibration
  };
  const std::vector<Case> cases = {{"completed", {18}}, {"no answer", {}}};
  for (const auto& c : cases) {
    script = std::make_shared<DensScript>();
    SetUp();
    open_and_calibrate();
    measure(3);
    script->calibration = c.calibration;
    // run() rather than ok(), since the "no answer" case ends in an error and only the state
    // afterwards matters.
    harness.run({{"cmd", "calibrate"}});
    EXPECT_EQ(ok({{"cmd", "state"}})["armed"], true) << c.what;
    // Selecting M0 is the last library call, so the cycle was armed again after
    // densStartCalibration, whether or not that completed.
    EXPECT_EQ(script->calls.back(), "condition 0") << c.what;  // the first condition again
    script->samples = {{DENS_SAMPLE_READY}, {DENS_SAMPLE_READY}};
    press();
    script->remissions = {grey(), grey()};
    run_for(2);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0]["id"], 3) << c.what;
    EXPECT_EQ(sent[0]["ok"], true) << c.what;
    EXPECT_EQ(sent[0]["spectra"].size(), 3u) << c.what;
  }
}

TEST_F(SpectroDensHostTest, ListeningArmsAgainAfterEachReadingAndASampleWithNothingArmedIsDropped) {
  ok({{"cmd", "open"}});
  press();  // nothing armed
  EXPECT_TRUE(sent.empty());
  // Listening is accepted before a calibration but does not arm. The calibrate that follows arms
  // it without a second listen.
  EXPECT_EQ(ok({{"cmd", "listen"}, {"type", "reflectance"}})["armed"], false);  // not calibrated
  ok({{"cmd", "calibrate"}});
  EXPECT_EQ(ok({{"cmd", "state"}})["armed"], true);
  // The second round gets its reading only if the host armed itself again after the first.
  for (int i = 0; i < 2; ++i) {
    script->samples = {{DENS_SAMPLE_READY}, {DENS_SAMPLE_READY}};
    press();
    script->remissions = {grey(), grey()};
    run_for(2);
  }
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(ok({{"cmd", "state"}})["armed"], true);
  EXPECT_EQ(error({{"cmd", "listen"}, {"type", "emission"}}),
            "SdkError: unknown measurement type 'emission'");
}

TEST_F(SpectroDensHostTest, AnUnplugAnswersTheWaitingMeasureAndClosesTheHost) {
  open_and_calibrate();
  measure(4);
  script->events.push_back(DENS_DISCONNECTED);
  tick();
  // The order matters: the waiting measure is answered first, then the close is announced.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Json({{"ok", false},
                           {"error", "lost the instrument: the instrument disconnected"},
                           {"cmd", "measure"},
                           {"id", 4}}));
  EXPECT_EQ(sent[1], Json({{"event", "closed"}, {"reason", "the instrument disconnected"}}));
  EXPECT_EQ(error({{"cmd", "measure"}}), "SdkError: no device open - send open first");
  EXPECT_EQ(count("densClose"), 1);
}

TEST_F(SpectroDensHostTest, AHangingCloseIsAbandoned) {
  ok({{"cmd", "open"}});
  std::promise<void> release;
  script->close_blocks = release.get_future().share();
  // Measured in real time, because densClose blocks on a real future that the fake clock cannot
  // move.
  const auto start = std::chrono::steady_clock::now();
  ok({{"cmd", "close"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(error({{"cmd", "calibrate"}}), "SdkError: no device open - send open first");
  // Lets the densClose that is still waiting on the future return.
  release.set_value();
}

TEST_F(SpectroDensHostTest, HelloReportsTheBusAndTheFramework) {
  script->on_bus = true;
  auto reply = ok({{"cmd", "hello"}});
  EXPECT_EQ(reply["usb_present"], true);
  EXPECT_EQ(reply["sdk"], true);
  EXPECT_EQ(reply["framework"], "/x/SpectroDens.framework");
  EXPECT_EQ(reply["connected"], false);
  ok({{"cmd", "hello"}});
  EXPECT_EQ(script->loads, 1);  // kept once loaded

  script = std::make_shared<DensScript>();
  SetUp();
  script->load_error = "SpectroDens.framework not found beside the host";
  // An empty optional means the bus could not be tested. Hello passes it on as null, distinct from
  // false.
  script->on_bus = std::nullopt;
  reply = ok({{"cmd", "hello"}});
  EXPECT_EQ(reply["usb_present"], nullptr);
  // A library that fails to load does not fail hello, which reports the reason as a detail. Open
  // turns the same text into an error.
  EXPECT_EQ(reply["sdk"], false);
  EXPECT_EQ(reply["error_detail"], "SpectroDens.framework not found beside the host");
  EXPECT_EQ(error({{"cmd", "open"}}), "SdkError: SpectroDens.framework not found beside the host");
}

}  // namespace
}  // namespace ov
