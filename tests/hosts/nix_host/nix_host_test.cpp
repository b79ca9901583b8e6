// The Nix host on its simulated instrument, over a real pseudo-terminal pair: readings
// without calibration, a pulled cable, protocol refusals, the Spectro L, two instruments, and
// the adapter for a real Nix.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "hosts/common/idle_release.h"
#include "hosts/nix_host/nix_host.h"
#include "hosts/nix_host/nix_sim_protocol.h"
#include "hosts/nix_host/simulated_nix.h"
#include "hosts/nix_host/vendor_nix.h"
#include "hosts/sim/scene.h"
#include "hosts/sim/spectra.h"
#include "platform/serial_port.h"
#include "support/fake_clock.h"
#include "support/host_harness.h"

namespace ov::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* NO_DEVICE = "SdkError: no device open - send open first";

// The scene file carries the name of the running test, so tests run side by side in separate
// processes do not overwrite each other's scene.
class NixHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ =
        fs::temp_directory_path() /
        ("ov-nix-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
         ".json");
    // The scene is written before the simulation that reads it is built, so the first command
    // already finds a plain, connected instrument.
    nix({});
    NixHostDeps deps;
    auto simulation = std::make_shared<sim::Simulation>(std::make_shared<sim::SceneSource>(path_),
                                                        load_color, clock);
    // No wait time is passed, so the factory's default holds; the late-answer test passes 2.0 to
    // get a short one.
    deps.wired = simulated_nix_factory(std::move(simulation));
    deps.clock = &clock;
    harness.attach(std::make_unique<NixHost>(std::move(deps)));
  }
  void TearDown() override {
    // The host is closed while its scene still exists, and only then is the file removed.
    harness.close();
    fs::remove(path_);
  }
  // Replaces the nix entry of the scene in one step.
  void nix(Json entry) {
    // An entry given as {} is a JSON null, which this assignment turns into an object. It also
    // overrides a measure_sec from the caller, so a test that needs a slow reading must write the
    // scene itself.
    entry["measure_sec"] = 0.0;
    const auto tmp = path_.string() + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. A reader then meets either the old scene or the new one, not half of
    // one.
    std::ofstream(tmp) << Json({{"instruments", {{"nix", entry}}}}).dump();
    fs::rename(tmp, path_);
  }
  Json measure() { return harness.run({{"cmd", "measure"}, {"id", 5}}); }

  // Declared before the harness, which is built with a reference to it: members are initialised in
  // this order and destroyed in reverse.
  FakeClock clock;
  HostHarness harness{clock, NIX_HOST_NAME, NIX_POLL_SEC};
  fs::path path_;
};

TEST_F(NixHostTest, OpensTheFirstPortAndMeasuresWithoutACalibration) {
  nix({{"count", 2}});
  const auto hello = harness.ok({{"cmd", "hello"}});
  ASSERT_EQ(hello["ports"].size(), 2u);
  EXPECT_EQ(hello["sdk"], true);
  EXPECT_EQ(hello["connected"], false);
  EXPECT_FALSE(hello.contains("error_detail"));

  const auto device = harness.ok({{"cmd", "open"}})["device"];
  // Open names no port here, so with two instruments listed the host must take the first.
  EXPECT_EQ(device["port"], hello["ports"][0]);
  EXPECT_EQ(device["product_name"], "Nix Spectro 2 (simulated)");
  EXPECT_EQ(device["serial_number"], "SIM-NIX2-0001");
  EXPECT_EQ(device["m_conditions"], Json({"M0", "M1", "M2"}));
  EXPECT_EQ(device["wavelengths"].size(), 31u);
  EXPECT_EQ(device["calibration"], Json::parse(R"({"required":false,"supported":true,
              "on":"the instrument's own reference tile T0001","tile":"T0001",
              "calibrated_at":null,"kept_by_instrument":true})"));
  // A second open is answered from the session in place, not refused.
  EXPECT_EQ(harness.ok({{"cmd", "open"}})["already_open"], true);

  const auto reading = measure();
  ASSERT_EQ(reading["ok"], true) << reading;
  EXPECT_EQ(reading["type"], "reflectance");
  EXPECT_EQ(reading["wavelengths"].front(), 400);
  EXPECT_EQ(reading["spectra"]["M2"].size(), 31u);
  EXPECT_EQ(reading["serial_number"], "SIM-NIX2-0001");
  EXPECT_EQ(reading["seq"], 1);
  // The number counts readings within the session: 1 for the first, 2 for this one.
  EXPECT_EQ(measure()["seq"], 2);

  // The type "all" comes down to the single type this instrument has, so the reply names
  // reflectance.
  const auto calibrated = harness.ok({{"cmd", "calibrate"}, {"type", "all"}});
  EXPECT_EQ(calibrated["type"], "reflectance");
  EXPECT_EQ(calibrated["tile"], "T0001");
  EXPECT_EQ(calibrated["next"], "place the instrument on the sample");
  // The time was null in the open reply; after calibrating, the state must repeat the very value
  // the calibrate reply gave.
  EXPECT_EQ(harness.ok({{"cmd", "state"}})["calibration"]["calibrated_at"],
            calibrated["calibrated_at"]);
  EXPECT_TRUE(harness.sent.empty());
}

TEST_F(NixHostTest, APulledCableMidMeasureClosesFirstThenFailsThenNoDevice) {
  harness.ok({{"cmd", "open"}});
  // The cable goes after a successful open, so the host finds out only when it next talks to the
  // port.
  nix({{"connected", false}});
  const auto reply = measure();
  // The closed event left before the failed reply.
  ASSERT_EQ(harness.sent.size(), 1u);
  // Exactly one event is expected, so the loss is not announced again for the failed reply.
  EXPECT_EQ(harness.sent[0],
            Json({{"event", "closed"}, {"reason", "the instrument was unplugged"}}));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_THAT(reply["error"].get<std::string>(),
              StartsWith("SdkError: lost the instrument - is the USB cable in? ("));
  // This is the system's text for EIO, kept inside the parentheses of the host's own message.
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("Input/output error"));
  EXPECT_EQ(measure()["error"], NO_DEVICE);
  // A default Json is null: the state no longer names a port once the session is gone.
  EXPECT_EQ(harness.ok({{"cmd", "state"}})["port"], Json());

  // Plugged in again, it comes back on a new port.
  nix({});
  EXPECT_EQ(harness.ok({{"cmd", "open"}})["device"]["serial_number"], "SIM-NIX2-0001");
  EXPECT_EQ(measure()["ok"], true);
}

TEST_F(NixHostTest, ARefusalKeepsTheSession) {
  const auto port = harness.ok({{"cmd", "open"}})["device"]["port"];
  // Each entry makes one request fail with a text. The host puts its own words before that text
  // and leaves the code out of the message.
  nix({{"fail",
        {{"measure", {{"code", 4}, {"text", "sensor not ready"}}},
         {"calibrate", {{"code", 4}, {"text", "tile dirty"}}}}}});
  EXPECT_EQ(measure()["error"], "SdkError: the measurement failed: sensor not ready");
  EXPECT_EQ(harness.error({{"cmd", "calibrate"}}),
            "SdkError: the calibration was refused: tile dirty");
  EXPECT_TRUE(harness.sent.empty());
  nix({});
  const auto again = measure();
  EXPECT_EQ(again["ok"], true) << again;
  // The same port without another open shows that the session survived both refusals.
  EXPECT_EQ(harness.ok({{"cmd", "state"}})["port"], port);
}

TEST_F(NixHostTest, ALateAnswerIsNeverTakenForTheNextMeasure) {
  // Requests wait 2 s here; the first reading takes 3 s, so its answer comes while the next
  // request waits.
  NixHostDeps deps;
  auto simulation = std::make_shared<sim::Simulation>(std::make_shared<sim::SceneSource>(path_),
                                                      load_color, clock);
  deps.wired = simulated_nix_factory(std::move(simulation), 2.0);
  deps.clock = &clock;
  // Takes the place of the host attached in SetUp, whose simulation has the default wait.
  harness.attach(std::make_unique<NixHost>(std::move(deps)));
  // Writes the sample as well as the instrument, which nix() cannot do, and returns the scene so
  // that the expected spectrum is computed from the same values.
  const auto scene = [this](double brightener, double measure_sec) {
    const Json json = {{"sample", {{"brightener", brightener}}},
                       {"instruments", {{"nix", {{"measure_sec", measure_sec}}}}}};
    const auto tmp = path_.string() + ".tmp";
    std::ofstream(tmp) << json.dump();
    fs::rename(tmp, path_);
    return json;
  };
  scene(0.0, 3.0);
  harness.ok({{"cmd", "open"}});
  EXPECT_EQ(measure()["error"],
            "SdkError: the measurement failed: the simulated Nix did not "
            "answer MEAS within 2 s");
  // The brightener goes from 0 to 1 between the requests, so a stale answer would show in the M1
  // spectrum.
  const Json now = scene(1.0, 0.0);
  const auto reading = measure();
  ASSERT_EQ(reading["ok"], true) << reading;
  // The sample in front of the instrument now, not the one of the late answer.
  const auto pipeline = sim::sample_reflectance(sim::parse_scene(now).sample, "M1");
  // Takes indices 2 to 32 of the pipeline's values, 31 in all, to match the instrument's 31
  // wavelengths, which begin at 400.
  const Spectrum expected(pipeline.begin() + 2, pipeline.begin() + 33);
  ASSERT_EQ(reading["spectra"]["M1"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(reading["spectra"]["M1"][i].get<double>(), expected[i], 1e-5) << i;
}

TEST_F(NixHostTest, ASpectroLHasNoUserCalibration) {
  nix({{"model", "Spectro L"}});
  const auto device = harness.ok({{"cmd", "open"}})["device"];
  EXPECT_EQ(device["calibration"]["supported"], false);
  EXPECT_EQ(device["calibration"]["on"], Json());
  EXPECT_EQ(device["calibration"]["tile"], Json());
  EXPECT_EQ(harness.error({{"cmd", "calibrate"}}),
            "SdkError: Nix Spectro L (simulated) has no user calibration - it measures as it is");
  // Lacking a calibration does not block a reading.
  EXPECT_EQ(measure()["ok"], true);
}

TEST_F(NixHostTest, RefusalsBeforeTheInstrumentIsAsked) {
  struct Case {
    Json command;
    std::string error;
  };
  // The same commands are refused for want of a session before their arguments matter: listen with
  // a valid type fails here and succeeds once a device is open.
  const Case closed[] = {
      {{{"cmd", "measure"}}, NO_DEVICE},
      {{{"cmd", "calibrate"}}, NO_DEVICE},
      {{{"cmd", "listen"}, {"type", "reflectance"}}, NO_DEVICE},
  };
  for (const auto& c : closed)
    EXPECT_EQ(harness.error(c.command), c.error) << c.command;
  EXPECT_EQ(harness.ok({{"cmd", "cancel"}})["cancelled"], false);

  harness.ok({{"cmd", "open"}});
  const Case open[] = {
      {{{"cmd", "measure"}, {"trigger", "button"}},
       "SdkError: a Nix has no measuring button - measure from the page"},
      {{{"cmd", "measure"}, {"type", "emission"}},
       "SdkError: unknown measurement type 'emission' (this instrument measures reflectance "
       "only)"},
      {{{"cmd", "calibrate"}, {"type", "ambient"}},
       "SdkError: unknown measurement type 'ambient' (this instrument measures reflectance "
       "only)"},
  };
  for (const auto& c : open)
    EXPECT_EQ(harness.error(c.command), c.error) << c.command;
  // Listening is accepted but arms nothing, since there is no button: listening stays null, and
  // the cancel that follows has nothing to cancel.
  EXPECT_EQ(harness.ok({{"cmd", "listen"}, {"type", "reflectance"}}),
            Json::parse(R"({"ok":true,"cmd":"listen","listening":null,"has_button":false})"));
  EXPECT_EQ(harness.ok({{"cmd", "cancel"}})["cancelled"], false);
  harness.tick(30);
  EXPECT_TRUE(harness.sent.empty());
}

TEST_F(NixHostTest, OpenSaysWhatIsMissing) {
  nix({{"connected", false}});
  EXPECT_EQ(harness.error({{"cmd", "open"}}),
            "SdkError: no Nix on USB - connect it with its cable (Bluetooth is not used)");
  // This scene no longer says connected is false, so the port is found again and the failure moves
  // from finding it to identifying the instrument.
  nix({{"fail", {{"identify", {{"code", 1}, {"text", "busy"}}}}}});
  EXPECT_THAT(harness.error({{"cmd", "open"}}),
              ::testing::MatchesRegex("SdkError: cannot open the Nix on /dev/.*: busy"));
  EXPECT_EQ(harness.ok({{"cmd", "hello"}})["connected"], false);
}

TEST(VendorNix, OpensThePortThenSaysItHasNoCableProtocol) {
  const auto wired = vendor_nix_factory()();
  // Which ports turn up depends on the machine, so only the absence of an exception is checked.
  EXPECT_NO_THROW(wired->find_ports());
  // Provides a port that really opens, so the SdkError below comes from after the opening, unlike
  // the system_error of the missing port.
  PseudoTerminal device;
  try {
    wired->session(device.port_name())->open();
    FAIL() << "opened";
  } catch (const SdkError& e) {
    EXPECT_THAT(e.what(), HasSubstr("this build has no adapter for the Nix cable protocol"));
  }
  // A port that is not there is the system's error.
  EXPECT_THROW(wired->session("/dev/ov-no-such-port")->open(), std::system_error);
}

TEST(NixSimProtocol, ReadsRepliesAndRefusesMalformedOnes) {
  const auto spectra =
      nix_sim::spectra_fields({{"M0", Spectrum(31, 0.5)}, {"M1", Spectrum(31, 0.25)}});
  const auto line = nix_sim::ok_line(spectra);
  // The parser takes a line without its terminator, so the last character is cut off. The view
  // points into line, which must outlive it.
  const auto reply = nix_sim::parse_reply(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(reply && reply->ok);
  const auto read = nix_sim::read_spectra(reply->fields);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].first, "M1");
  EXPECT_DOUBLE_EQ(read[1].second[30], 0.25);

  // A trailing carriage return is not part of the refusal text.
  EXPECT_EQ(nix_sim::parse_reply("NO lamp\r")->refusal, "lamp");
  // Numbered requests and the replies that carry their numbers back.
  const auto numbered = nix_sim::parse_reply("12 NO lamp");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->number, 12);
  EXPECT_EQ(numbered->refusal, "lamp");
  EXPECT_EQ(nix_sim::parse_reply("OK")->number, std::nullopt);
  EXPECT_EQ(nix_sim::reply_number(nix_sim::numbered_reply(7, "OK")), 7);
  // A number alone is no reply: OK or NO must follow it.
  EXPECT_FALSE(nix_sim::parse_reply("12"));
  EXPECT_EQ(nix_sim::read_request(nix_sim::request_line("MEAS", 3)).number, 3);
  EXPECT_EQ(nix_sim::read_request("MEAS").word, "MEAS");
  // A suffix that is not a number leaves the request unnumbered instead of making it fail.
  EXPECT_EQ(nix_sim::read_request("MEAS x").number, std::nullopt);
  EXPECT_EQ(nix_sim::parse_reply("NO")->refusal, "refused");
  // In turn: nothing, a word that merely begins with OK, a field without a key, a field without an
  // equals sign, and an unknown word.
  for (const char* bad : {"", "OKAY", "OK =x", "OK novalue", "maybe"})
    EXPECT_FALSE(nix_sim::parse_reply(bad)) << bad;
  // These parse as replies and fail only when read as spectra: too few values, a value that is not
  // a number, and no spectra at all.
  for (const char* bad : {"OK M0=1,2,3",
                          "OK M0="
                          "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,nan",
                          "OK"}) {
    EXPECT_THROW(nix_sim::read_spectra(nix_sim::parse_reply(bad)->fields), SdkError) << bad;
  }
  EXPECT_THROW(nix_sim::read_device(nix_sim::parse_reply("OK name=x\tserial=1")->fields), SdkError);
}

}  // namespace
}  // namespace ov::testing
