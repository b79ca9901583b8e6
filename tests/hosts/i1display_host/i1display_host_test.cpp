// The i1Display host driven through its table with a scripted driver, a recorded keep-awake,
// a scripted display list and a hand-driven clock.
#include "hosts/i1display_host/i1display_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hosts/common/identity_host.h"
#include "hosts/common/serve_options.h"
#include "scripted_i1display.h"
#include "support/fake_clock.h"
#include "support/host_harness.h"

namespace ov::testing {
namespace {

using ::testing::ElementsAre;

// The model comes back in the correction record, so "Alpha 27" or "Beta 32" in a reply tells which
// display was used.
const Json DISPLAY_A = {{"manufacturer", "ACM"}, {"model", "Alpha 27"}, {"product_code", 4660}};
const Json DISPLAY_B = {{"manufacturer", "BRV"}, {"model", "Beta 32"}, {"product_code", 17}};

// The test steers the host through script, displays and clock, and reads what it did from
// script->calls, awake and harness.sent.
class I1DisplayHostTest : public ::testing::Test {
 protected:
  void SetUp() override { make_host(); }

  // Also called in the middle of a test to attach a fresh host. The driver factory takes the
  // script pointer as it is now, so a test that replaces script must call this again; displays is
  // read at each query and needs no new host.
  void make_host() {
    I1DisplayHostDeps deps;
    deps.driver_factory = scripted_factory(script);
    deps.list_displays = [this]() -> Json {
      if (displays.is_string())
        throw std::runtime_error(displays.get<std::string>());
      return displays;
    };
    deps.keep_awake = std::make_unique<RecordedKeepAwake>(awake);
    deps.clock = &clock;
    harness.attach(std::make_unique<I1DisplayHost>(std::move(deps)));
  }
  // For measurements that are expected to succeed. Members of extra are added to the command and
  // overwrite those of the same name.
  Json measure(const Json& extra = Json::object()) {
    Json command = {{"cmd", "measure"}};
    command.update(extra);
    return harness.ok(command);
  }
  // Take from as calls.size() before the step under test; it must not exceed the present size.
  std::vector<std::string> calls_since(std::size_t from) const {
    return {script->calls.begin() + static_cast<std::ptrdiff_t>(from), script->calls.end()};
  }

  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::shared_ptr<std::vector<std::string>> awake = std::make_shared<std::vector<std::string>>();
  Json displays = Json::array({DISPLAY_A});  // a text: the query fails with it
  // Must precede harness, which is initialised with it, and outlive the attached host, which keeps
  // its address.
  FakeClock clock;
  HostHarness harness{clock, I1DISPLAY_HOST_NAME, I1DISPLAY_POLL_SEC};
};

TEST_F(I1DisplayHostTest, TheRowServesWithTheHostsOwnLoopDifferences) {
  const ServeOptions options = serve_options(I1DISPLAY_ROW);
  EXPECT_EQ(options.poll_sec, 0.25);
  EXPECT_FALSE(options.deferred_replies);
  EXPECT_EQ(options.published_handlers, std::vector<std::string>({"open", "measure"}));
  EXPECT_FALSE(options.publish_calibrated);
  EXPECT_EQ(harness.ok({{"cmd", "ping"}}),
            Json::parse(R"({"ok":true,"cmd":"ping","host":"ov-i1display-host","version":"0.5.1",)"
                        R"("instrument":"i1display"})"));
}

TEST_F(I1DisplayHostTest, OpenReportsTheDeviceAndKeepsTheMachineAwake) {
  script->diffuser = DIFFUSER_OVER;
  const auto reply = harness.ok({{"cmd", "open"}, {"index", 1}, {"display", DISPLAY_B}});
  EXPECT_EQ(reply["device"],
            Json::parse(R"({"product_name":"i1Display Pro","serial_number":"D3-42",)"
                        R"("firmware":"","correction":{"kind":"EDR","model":"Beta 32"},)"
                        R"("diffuser_position":1,"is_ambient":true})"));
  // The order matters: the driver is opened, the correction loaded, and only then is the diffuser
  // read.
  EXPECT_THAT(script->calls,
              ElementsAre(R"(open {"index":1})", "correction " + DISPLAY_B.dump(), "diffuser"));
  EXPECT_THAT(*awake, ElementsAre("hold"));

  // Open again: the identity only; the display of this command is ignored.
  const auto again = harness.ok({{"cmd", "open"}, {"display", DISPLAY_A}});
  EXPECT_EQ(
      again["device"],
      Json::parse(R"({"product_name":"i1Display Pro","serial_number":"D3-42","firmware":""})"));
  EXPECT_EQ(again["already_open"], true);
  // The second open reuses the driver in hand instead of making another.
  EXPECT_EQ(script->made, 1);

  // A diffuser that cannot be read leaves its two members out.
  harness.ok({{"cmd", "close"}});
  // Failing to read the diffuser does not fail the open itself.
  script->fail_diffuser = true;
  const auto device = harness.ok({{"cmd", "open"}})["device"];
  EXPECT_FALSE(device.contains("diffuser_position"));
  EXPECT_FALSE(device.contains("is_ambient"));
}

// The driver's own words go in brackets inside the host's advice. After each failure there must be
// no driver and no keep-awake left over.
TEST_F(I1DisplayHostTest, AnOpenThatFailsSaysWhatToCheckAndHoldsNothing) {
  script->fail_open = "device busy";
  EXPECT_EQ(harness.error({{"cmd", "open"}, {"index", 2}}),
            "RuntimeError: cannot open i1Display index 2 (device busy) - is it plugged in, is "
            "xrdd holding it?");
  script->loads = false;
  // Measure opens the instrument by itself, at index 0 and not at the index 2 of the open that
  // failed.
  EXPECT_EQ(harness.error({{"cmd", "measure"}}),
            "RuntimeError: cannot open i1Display index 0 (cannot load the i1Display SDK: not "
            "here) - is it plugged in, is xrdd holding it?");
  // The driver still cannot load here, yet the answer is about the index: the range is checked
  // before any driver is made.
  EXPECT_EQ(harness.error({{"cmd", "open"}, {"index", 1e300}}),
            "RequestError: index must lie within +-1000000000, not 1e+300");
  // The hold is taken only once an open has succeeded.
  EXPECT_TRUE(awake->empty());
  script->loads = true;
  script->fail_open.clear();
  EXPECT_FALSE(harness.ok({{"cmd", "open"}}).contains("already_open"));
}

TEST_F(I1DisplayHostTest, TheCorrectionFollowsTheDisplayOrFallsBackToTheGenericRecord) {
  const Json generic = {{"kind", "generic CMF"}};
  const Json driver_generic = {{"kind", "generic CMF"}, {"by", "driver"}};
  // One open per case. A display named in the command is used first, then the connected one if it
  // is the only one; otherwise the driver is asked with null.
  struct Case {
    const char* what;
    Json named;   // the open's display
    Json listed;  // what displays lists (a text: the query fails)
    bool corrections;
    std::string fail;
    Json asked;  // the display the driver is asked for; "-" when not asked
    Json correction;
  };
  // "by": "driver" marks the driver's own generic answer. Without corrections in the driver the
  // host writes its plain generic record instead. A failing query or correction does not fail the
  // open.
  const Case cases[] = {
      {"named",
       DISPLAY_B,
       Json::array({DISPLAY_A}),
       true,
       "",
       DISPLAY_B,
       {{"kind", "EDR"}, {"model", "Beta 32"}}},
      {"the only one",
       nullptr,
       Json::array({DISPLAY_A}),
       true,
       "",
       DISPLAY_A,
       {{"kind", "EDR"}, {"model", "Alpha 27"}}},
      {"two displays", nullptr, Json::array({DISPLAY_A, DISPLAY_B}), true, "", nullptr,
       driver_generic},
      {"query fails", nullptr, "no X", true, "", nullptr, driver_generic},
      {"no corrections", DISPLAY_B, Json::array(), false, "", DISPLAY_B, generic},
      {"correction fails", DISPLAY_B, Json::array(), true, "EDR file unreadable", DISPLAY_B,
       driver_generic},
  };
  for (const auto& c : cases) {
    // A new script and a new host for each case, so no open device or remembered display carries
    // over and the call list starts empty.
    script = std::make_shared<DriverScript>();
    script->has_corrections = c.corrections;
    script->fail_correction = c.fail;
    displays = c.listed;
    make_host();
    Json open = {{"cmd", "open"}};
    if (!c.named.is_null())
      open["display"] = c.named;
    EXPECT_EQ(harness.ok(open)["device"]["correction"], c.correction) << c.what;
    // Entry 0 is the open, entry 1 the first correction asked for. With no display to name, null
    // dumps as "null" and the entry reads "correction null".
    EXPECT_EQ(script->calls.at(1), "correction " + c.asked.dump()) << c.what;
    // The record chosen at open is carried into the reading.
    EXPECT_EQ(measure()["correction"], c.correction) << c.what;
  }
}

TEST_F(I1DisplayHostTest, MeasureBuildsTheReadingRecord) {
  script->reading.integration_time_sec = 0.4;
  // The blanks around the serial number are trimmed in the reply.
  script->reading.serial_number = " D3-42 ";
  // The 0.00004 must vanish: host_time is rounded and comes out as 1000.0.
  clock.now = 1000.00004;
  const auto emission = measure({{"id", 5}});
  // Compared as text, which also pins the order of the members. The xy is the driver's own and not
  // worked out from the xyz shown: 95/303 would give 0.3135, not 0.3127.
  EXPECT_EQ(emission.dump(),
            R"({"ok":true,"cmd":"measure","id":5,"type":"emission","units":{"Y":"cd/m2"},)"
            R"("xyz":[95.0,100.0,108.0],"xy":[0.3127,0.329],"Y":100.0,"seq":1,)"
            R"("sdk_call_sec":0.0,"host_time":1000.0,"integration_time_sec":0.4,)"
            R"("is_ambient":false,"diffuser_position":0,"serial_number":"D3-42",)"
            R"("correction":{"kind":"EDR","model":"Alpha 27"}})");

  // A correction the driver gives with the reading wins over the host's record.
  script->reading.correction = {{"kind", "EDR"}, {"model", "from the reading"}};
  EXPECT_EQ(measure()["correction"]["model"], "from the reading");

  // The script's diffuser lets the ambient reading through, but the reply's is_ambient and
  // diffuser_position come from the reading, which is reset here: hence false and 0 below.
  script->diffuser = DIFFUSER_OVER;
  script->reading = I1DisplayReading{};
  script->reading.Y = 250.0;
  const auto ambient = measure({{"type", "ambient"}});
  // Ambient light is in lux, with Y repeated as illuminance_lux and no correction member. The seq
  // is 3 because two emission readings came before.
  EXPECT_EQ(ambient.dump(), R"({"ok":true,"cmd":"measure","type":"ambient","units":{"Y":"lux"},)"
                            R"("xyz":[0.0,0.0,0.0],"xy":null,"Y":250.0,"seq":3,"sdk_call_sec":0.0,)"
                            R"("host_time":1000.0,"integration_time_sec":0.0,"is_ambient":false,)"
                            R"("diffuser_position":0,"serial_number":"","illuminance_lux":250.0})");
  // One hold from the open that the first measure made, then one "active" for each of the three
  // readings.
  EXPECT_THAT(*awake, ElementsAre("hold", "active", "active", "active"));
}

// Ambient needs the diffuser over the lens and emission needs it away. An empty type is treated as
// a display reading.
TEST_F(I1DisplayHostTest, RefusalsUseNoSequenceNumber) {
  struct Case {
    const char* type;
    int diffuser;
    const char* error;
  };
  const Case cases[] = {
      {"ambient", DIFFUSER_AWAY,
       "RuntimeError: rotate the diffuser over the lens for an ambient "
       "reading"},
      {"", DIFFUSER_OVER,
       "RuntimeError: rotate the diffuser away from the lens - a display "
       "reading through it would be meaningless"},
      {"reflectance", DIFFUSER_AWAY,
       "RuntimeError: the i1Display measures emission (the display) "
       "and ambient light, not reflectance"},
  };
  for (const auto& c : cases) {
    script->diffuser = c.diffuser;
    EXPECT_EQ(harness.error({{"cmd", "measure"}, {"type", c.type}}), c.error) << c.type;
  }
  // A position other than 0 or 1 is not checked.
  script->diffuser = 2;
  // Still 1 after three refusals: a number is taken only when the driver is about to measure.
  EXPECT_EQ(measure()["seq"], 1);
  EXPECT_EQ(measure({{"type", "ambient"}})["seq"], 2);
  // A failed measurement uses its number and passes the driver's failure on; the host stays
  // open.
  script->fail_measure = "i1d3: integration overflow";
  EXPECT_EQ(harness.error({{"cmd", "measure"}}), "SdkError: i1d3: integration overflow");
  script->fail_measure.clear();
  // The readings above took 1 and 2 and the failed one 3, so this is 4.
  EXPECT_EQ(measure()["seq"], 4);
  // This failure does not say that the instrument is gone, so the same driver stays in use.
  EXPECT_EQ(script->made, 1);
}

TEST_F(I1DisplayHostTest, ANewDisplayInMeasureReappliesTheCorrectionFirst) {
  harness.ok({{"cmd", "open"}, {"display", DISPLAY_A}});
  auto from = script->calls.size();
  // The display already in force is not loaded again; only the diffuser check and the reading
  // reach the driver.
  EXPECT_EQ(measure({{"display", DISPLAY_A}})["correction"]["model"], "Alpha 27");
  EXPECT_THAT(calls_since(from), ElementsAre("diffuser", "emission"));

  from = script->calls.size();
  // The new correction must be in the driver before it reads, or the numbers would belong to the
  // previous display.
  EXPECT_EQ(measure({{"display", DISPLAY_B}})["correction"]["model"], "Beta 32");
  EXPECT_THAT(calls_since(from),
              ElementsAre("correction " + DISPLAY_B.dump(), "diffuser", "emission"));

  // Even a command refused for its type changes the display first.
  harness.error({{"cmd", "measure"}, {"type", "nope"}, {"display", DISPLAY_A}});
  EXPECT_EQ(script->calls.back(), "correction " + DISPLAY_A.dump());
  // Closed, the display is remembered and loaded at the next open.
  harness.ok({{"cmd", "close"}});
  harness.error({{"cmd", "measure"}, {"type", "nope"}, {"display", DISPLAY_B}});
  // With no driver open, the new display causes no call, so the last one is still the close.
  EXPECT_EQ(script->calls.back(), "close");
  EXPECT_EQ(measure()["correction"]["model"], "Beta 32");
}

// The host first tries the new display, then asks with null. Without that second call the driver
// would go on applying display A's correction to readings of display B.
TEST_F(I1DisplayHostTest, AFailedCorrectionPutsTheDriverBackOnTheGenericFunctions) {
  harness.ok({{"cmd", "open"}, {"display", DISPLAY_A}});
  EXPECT_EQ(script->in_force, "Alpha 27");
  script->fail_correction = "EDR file unreadable";
  const auto from = script->calls.size();
  const auto reading = measure({{"display", DISPLAY_B}});
  EXPECT_THAT(calls_since(from), ElementsAre("correction " + DISPLAY_B.dump(), "correction null",
                                             "diffuser", "emission"));
  EXPECT_EQ(script->in_force, nullptr);  // display A's correction no longer applies
  EXPECT_EQ(reading["correction"], Json({{"kind", "generic CMF"}, {"by", "driver"}}));
}

TEST_F(I1DisplayHostTest, IdleCloseIsSilentAndTheNextMeasureReopensInstrumentZero) {
  harness.ok({{"cmd", "open"}, {"index", 3}});
  // 20 s and 10 s make exactly the limit of 30 s, and the close comes only beyond it, at 30.25 s.
  // Had one of the three commands between counted as activity, the close would come later.
  harness.tick(20);
  for (const char* cmd : {"ping", "hello", "displays"})
    harness.ok({{"cmd", cmd}});  // no activity
  harness.tick(10);              // exactly 30 s: not yet
  // The enumerate is from hello; displays, sent after it, does not call the driver.
  EXPECT_EQ(script->calls.back(), "enumerate");
  harness.tick(0.25);
  EXPECT_EQ(script->calls.back(), "close");
  EXPECT_THAT(*awake, ElementsAre("hold", "release"));
  EXPECT_TRUE(harness.sent.empty());

  const auto from = script->calls.size();
  EXPECT_EQ(measure()["seq"], 1);
  // The earlier index 3 is not remembered: an open made by measure takes index 0.
  EXPECT_EQ(calls_since(from).at(0), R"(open {"index":0})");
  // Measuring is activity.
  harness.tick(29);
  measure();
  harness.tick(29);
  // 58 s have passed since the reopening, but only 29 s since the last reading.
  EXPECT_NE(script->calls.back(), "close");
}

TEST_F(I1DisplayHostTest, CloseGivesTheKeepAwakeBackEvenWhenTheDriverFails) {
  harness.ok({{"cmd", "close"}});  // nothing open: the bare envelope
  harness.ok({{"cmd", "open"}});
  script->fail_close = "i1d3: close failed";
  EXPECT_EQ(harness.error({{"cmd", "close"}}), "SdkError: i1d3: close failed");
  // The first release is from the close with nothing open, which gives the keep-awake back all the
  // same. The last one comes although the driver's close threw.
  EXPECT_THAT(*awake, ElementsAre("release", "hold", "release"));
  // The host forgot the driver all the same.
  script->fail_close.clear();
  EXPECT_FALSE(harness.ok({{"cmd", "open"}}).contains("already_open"));
  EXPECT_EQ(script->made, 2);
}

// A failure that says the device is not connected makes the host close the driver and release the
// keep-awake, unlike the overflow failure above, which leaves it open.
TEST_F(I1DisplayHostTest, AnInstrumentFoundGoneIsClosedOnTheHostsSide) {
  harness.ok({{"cmd", "open"}});
  script->fail_measure = "i1d3: device not connected";
  EXPECT_EQ(harness.error({{"cmd", "measure"}}), "SdkError: i1d3: device not connected");
  EXPECT_EQ(script->calls.back(), "close");
  EXPECT_THAT(*awake, ElementsAre("hold", "active", "release"));
  script->fail_measure.clear();
  // The failed reading took 1, and the count goes on across the reopening with a second driver.
  EXPECT_EQ(measure()["seq"], 2);
  EXPECT_EQ(script->made, 2);
}

TEST_F(I1DisplayHostTest, HelloListsTheDevicesOrSaysWhyNot) {
  // A listing without an index gets its position, here 0, while a given index such as 7 is kept.
  // Texts are trimmed, and missing ones become empty strings.
  script->listings = {{std::nullopt, " i1Display Pro ", "A1", "2.28"},
                      {7, std::nullopt, std::nullopt, std::nullopt}};
  const auto reply = harness.ok({{"cmd", "hello"}});
  EXPECT_EQ(reply["sdk"], true);
  EXPECT_EQ(reply[RUNTIME_KEY], runtime_version());
  EXPECT_EQ(reply["devices"],
            Json::parse(R"([{"index":0,"product_name":"i1Display Pro","serial_number":"A1",)"
                        R"("firmware":"2.28"},{"index":7,"product_name":"","serial_number":"",)"
                        R"("firmware":""}])"));
  EXPECT_FALSE(reply.contains("error_detail"));

  script->loads = false;
  // An SDK that cannot load does not fail hello: the reply is still ok, with sdk false, an empty
  // device list and the reason in error_detail.
  const auto failed = harness.ok({{"cmd", "hello"}});
  EXPECT_EQ(failed["sdk"], false);
  EXPECT_EQ(failed["devices"], Json::array());
  EXPECT_EQ(failed["error_detail"], "cannot load the i1Display SDK: not here");
}

}  // namespace
}  // namespace ov::testing
