// The simulated i1Display on its own: the sensor and its corrections, the diffuser, unplugging,
// scripted failures.
#include "hosts/i1display_host/simulated_i1display.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "hosts/sim/spectra.h"
#include "support/fake_clock.h"

namespace ov::testing {
namespace {

const Json DISPLAY = {{"manufacturer", "ACM"}, {"model", "Alpha 27"}, {"product_code", 4660}};

// Steers the simulator through a scene file alone. A test may rewrite the scene while a driver is
// open, and the driver's next call answers from the new one.
class SimulatedI1DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the file name, so tests run side by side in separate processes do
    // not overwrite each other's scene.
    path_ =
        std::filesystem::temp_directory_path() /
        ("ov-sim-i1display-" +
         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json");
    scene(Json::object());
    simulation_ = std::make_shared<sim::Simulation>(std::make_shared<sim::SceneSource>(path_),
                                                    load_color, clock);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Writes the scene in one step: `entry` is the i1display entry, `extra` other members.
  void scene(const Json& entry, const Json& extra = Json::object()) {
    // `extra` goes in first, so an "instruments" member in it would be replaced by the entry.
    Json s = extra;
    s["instruments"] = {{"i1display", entry}};
    const auto tmp = path_.string() + ".tmp";
    // The stream is a temporary, closed and flushed at the end of this statement, before the
    // rename puts the complete file in place. A reader therefore never meets a half-written scene.
    std::ofstream(tmp) << s.dump();
    std::filesystem::rename(tmp, path_);
  }
  // Each call makes a separate driver on the one shared simulation, and throws SdkError when the
  // scene has the instrument unplugged.
  std::unique_ptr<I1DisplayDriver> opened() {
    auto driver = simulated_i1display_factory(simulation_)();
    driver->open({{"index", 0}});
    return driver;
  }
  // The largest relative difference of two XYZ triples.
  static double apart(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    // Relative to `b`, the reference, whose components must not be zero: {95, 101, 108} against
    // {95, 100, 108} gives 0.01.
    double worst = 0;
    for (int i = 0; i < 3; ++i)
      worst = std::max(worst, std::abs(a[i] - b[i]) / std::abs(b[i]));
    return worst;
  }
  const Color& color() { return simulation_->color(); }

  // Declared before the simulation that is built with it, so it is destroyed after it.
  FakeClock clock;
  std::shared_ptr<sim::Simulation> simulation_;

 private:
  std::filesystem::path path_;
};

TEST_F(SimulatedI1DisplayTest, ACorrectionMattersForANarrowBandDisplayOnly) {
  struct Case {
    const char* what;
    Json display;  // the scene's display
    bool narrow;
  };
  // A smooth spectrum, a Planck radiator at 6500 K scaled by 0.8, as the counterpart to the
  // LED-backlit cases.
  const Json broad = [&] {
    Json d = Json::object();
    auto s = sim::planck(6500);
    for (auto& v : s)
      v *= 0.8;
    d["spectrum"] = s;
    return d;
  }();
  const Case cases[] = {
      {"LED-backlit white", Json::object(), true},
      {"LED-backlit red", {{"rgb", {1.0, 0.2, 0.0}}}, true},
      {"broad-band white", broad, false},
  };
  for (const auto& c : cases) {
    scene(Json::object(), {{"display", c.display}});
    // Parses the same display member the scene file holds, so the expected value is computed from
    // the spectrum the driver is shown, without going through the simulated sensor.
    const sim::DisplayModel model = sim::parse_scene({{"display", c.display}}).display;
    const Xyz truth = color().spectral_to_xyz(sim::display_radiance(color(), model), true);
    auto driver = opened();
    // Must come before any correction is applied: this reading is the baseline for the error
    // bounds and for the return to generic below.
    const auto generic = driver->measure_emission_xyz();
    EXPECT_EQ(generic.correction, Json({{"kind", "generic CMF"}})) << c.what;
    const auto record = driver->apply_display_correction(DISPLAY);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["kind"], "EDR");
    EXPECT_EQ((*record)["display"], "ACM Alpha 27");
    const auto corrected = driver->measure_emission_xyz();
    EXPECT_EQ(corrected.correction, *record);
    // Corrected readings must be within 0.1 % for every case. Uncorrected ones must be over 1 %
    // off for a narrow-band display, yet within 0.2 % for the broad-band one.
    EXPECT_LT(apart(corrected.xyz, truth), 1e-3) << c.what;
    if (c.narrow)
      EXPECT_GT(apart(generic.xyz, truth), 0.01) << c.what;
    else
      EXPECT_LT(apart(generic.xyz, truth), 2e-3) << c.what;
    // No display: back to the generic functions.
    EXPECT_EQ(driver->apply_display_correction(nullptr), Json({{"kind", "generic CMF"}}));
    // Compared exactly, without a tolerance: the same scene read with the same functions must
    // repeat to the last bit.
    EXPECT_EQ(driver->measure_emission_xyz().xyz, generic.xyz) << c.what;
  }
}

TEST_F(SimulatedI1DisplayTest, ReadsTheRoomThroughTheDiffuserInLux) {
  scene({{"head", "diffuser"}, {"serial", "D3-7"}}, {{"light", {{"cct", 4000}, {"lux", 300}}}});
  auto driver = opened();
  EXPECT_EQ(driver->get_diffuser_position(), DIFFUSER_OVER);
  EXPECT_TRUE(driver->is_ambient_mode());
  const auto reading = driver->measure_ambient_xyz();
  EXPECT_NEAR(reading.Y, 300, 3);
  EXPECT_EQ(reading.is_ambient, true);
  EXPECT_EQ(reading.diffuser_position, 1.0);
  EXPECT_EQ(reading.serial_number, "D3-7");
  EXPECT_EQ(driver->serial_number(), "D3-7");

  // Replaces the whole entry, so the head and serial set before are gone; a position given as a
  // number is reported as it stands.
  scene({{"diffuser_position", 2}});
  EXPECT_EQ(driver->get_diffuser_position(), 2);
  scene({{"head", "free"}});
  EXPECT_EQ(driver->get_diffuser_position(), DIFFUSER_AWAY);
  EXPECT_FALSE(driver->is_ambient_mode());
}

TEST_F(SimulatedI1DisplayTest, AnUnpluggedInstrumentIsGoneUntilOpenedAgain) {
  auto driver = opened();
  EXPECT_EQ(driver->enumerate().size(), 1u);
  // With the driver still open, listing answers with an empty list, while measuring throws.
  scene({{"connected", false}});
  EXPECT_TRUE(driver->enumerate().empty());
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the
          // type.
          driver->measure_emission_xyz();
        } catch (const SdkError& e) {
          EXPECT_STREQ(e.what(), "i1d3: device not connected");
          throw;
        }
      },
      SdkError);
  EXPECT_THROW(opened(), SdkError);
  scene(Json::object());
  // The session opened before the unplug stays lost; a fresh open works.
  EXPECT_THROW(driver->get_diffuser_position(), SdkError);
  EXPECT_NO_THROW(opened()->measure_emission_xyz());
  // The scene has one instrument, at index 0, so index 1 cannot be opened even while it is
  // connected.
  EXPECT_THROW(simulated_i1display_factory(simulation_)()->open({{"index", 1}}), SdkError);
}

TEST_F(SimulatedI1DisplayTest, ScriptedFailuresAndTheDriverWithoutCorrections) {
  // Failures are keyed by the driver call they hit, so opening still works and only the emission
  // measurement throws.
  scene({{"fail", {{"measure_emission_xyz", {{"code", 1}, {"text", "i1d3: overflow"}}}}}});
  auto driver = opened();
  EXPECT_THROW(driver->measure_emission_xyz(), SdkError);
  // This entry has no "fail" member, which ends the scripted failure. A driver without corrections
  // answers nullopt instead of throwing.
  scene({{"corrections", false}});
  EXPECT_EQ(driver->apply_display_correction(DISPLAY), std::nullopt);
  // A call the simulator does not have is a bad scene member.
  EXPECT_THROW(read_sim_i1display_entry({{"fail", {{"calibrate", {{"code", 1}}}}}}, "here"),
               std::runtime_error);
}

}  // namespace
}  // namespace ov::testing
