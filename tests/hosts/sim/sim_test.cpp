// The shared simulated world: scene files, their re-reading, host selection and the spectral
// models measured through the real colorimetry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "hosts/sim/primaries.h"
#include "hosts/sim/scene.h"
#include "hosts/sim/simulated_instrument.h"
#include "hosts/sim/spectra.h"
#include "platform/system.h"
#include "readings/readings.h"

namespace ov::sim {
namespace {

TEST(SimScene, DefaultWorldMeasuresAsDescribed) {
  const auto color = load_color();
  const Scene scene;
  const auto white = light_result(*color, "emission", display_radiance(*color, scene.display));
  EXPECT_NEAR(white["Y"].get<double>(), 120.0, 0.5);
  EXPECT_NEAR(white["xy"][0].get<double>(), 0.3127, 0.002);
  EXPECT_NEAR(white["xy"][1].get<double>(), 0.3290, 0.002);
  EXPECT_NEAR(white["cct"].get<double>(), 6504, 60);

  auto red_display = scene.display;
  red_display.rgb = {1, 0, 0};
  const auto red = light_result(*color, "emission", display_radiance(*color, red_display));
  EXPECT_LT(red["Y"].get<double>(), 60.0);
  EXPECT_GT(red["xy"][0].get<double>(), 0.6);

  const auto room = light_result(*color, "ambient", light_irradiance(*color, scene.light));
  EXPECT_NEAR(room["illuminance_lux"].get<double>(), 500.0, 0.5);
  EXPECT_NEAR(room["cct"].get<double>(), 3000, 40);
  EXPECT_GT(room["cri"]["Ra"].get<double>(), 99.0);  // a Planckian radiator is its own reference

  // The brightener glows most under M1, less under M0, not at all under M2.
  const int at440 = 6;
  const auto m0 = sample_reflectance(scene.sample, "M0");
  const auto m1 = sample_reflectance(scene.sample, "M1");
  const auto m2 = sample_reflectance(scene.sample, "M2");
  EXPECT_GT(m1[at440], m0[at440]);
  EXPECT_GT(m0[at440], m2[at440]);
  const auto paper = reflectance_result(*color, {{"M1", m1}, {"M2", m2}});
  EXPECT_GT(paper["lab"]["M2"][0].get<double>(), 93.0);
  EXPECT_LT(paper["lab"]["M1"][2].get<double>(), paper["lab"]["M2"][2].get<double>());
}

TEST(SimScene, EveryNamedSetOfPrimariesMixesToTheWhite) {
  const auto color = load_color();
  auto chromaticity = [&](const Spectrum& s) {
    const auto xyz = color->spectral_to_xyz(s, true);
    return std::array<double, 3>{xyz[0] / (xyz[0] + xyz[1] + xyz[2]),
                                 xyz[1] / (xyz[0] + xyz[1] + xyz[2]), xyz[1]};
  };
  std::map<std::string, double> red_x;
  for (const auto& set : named_primaries()) {
    SCOPED_TRACE(set.name);
    DisplayModel display;
    display.primaries = set.name;
    const auto white = chromaticity(display_radiance(*color, display));
    EXPECT_NEAR(white[0], 0.3127, 1e-4);
    EXPECT_NEAR(white[1], 0.3290, 1e-4);
    EXPECT_NEAR(white[2], 120.0, 0.01);
    display.rgb = {1, 0, 0};
    red_x[set.name] = chromaticity(display_radiance(*color, display))[0];
  }
  // The example displays' reds: Rec.709's and (nearly) Rec.2020's.
  EXPECT_NEAR(red_x.at("rec709"), 0.64, 0.01);
  EXPECT_NEAR(red_x.at("rec2020_100"), 0.708, 0.01);

  DisplayModel dark;  // primaries with no light cannot make a white
  dark.primary_spectra = std::array<Spectrum, 3>{};
  for (auto& s : *dark.primary_spectra)
    s.assign(PIPELINE_GRID.size, 0.0);
  EXPECT_THROW(display_radiance(*color, dark), std::runtime_error);
}

TEST(SimScene, BadScenesNameTheMember) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "a scene must be a JSON object"},
      {R"({"display": {"white_luminance": "bright"}})", "display.white_luminance"},
      {R"({"display": {"white_xy": [0.7, 0.4]}})", "display.white_xy"},
      {R"({"display": {"source": "paper"}})", "display.source"},
      {R"({"display": {"gamma": [2.2, 2.2]}})", "display.gamma"},
      {R"({"display": {"primaries": "oled"}})", "display.primaries"},
      {R"({"display": {"primaries": [[1], [1], [1]]}})", "display.primaries.red"},
      {R"({"display": {"warmup": {"drop": 2}}})", "display.warmup.drop"},
      {R"({"display": {"at": [0.5, 1.5]}})", "display.at"},
      {R"({"light": {"spectrum": [1, 2]}})", "light.spectrum"},
      {R"({"instruments": {"i1pro": {"head": "hat"}}})", "instruments.i1pro.head"},
      {R"({"instruments": {"i1pro": {"key": 1}}})", "instruments.i1pro.key"},
      {R"({"instruments": {"nix": {"session": 1.5}}})", "instruments.nix.session"},
      {R"({"instruments": {"nix": {"fail": []}}})", "instruments.nix.fail"},
      {R"({"instruments": {"nix": {"fail": {"measure": {"code": 0}}}}})",
       "instruments.nix.fail.measure.code"},
      {R"({"instruments": {"nix": {"fail": {"measure": {"code": 1, "text": 3}}}}})",
       "instruments.nix.fail.measure.text"},
  };
  for (const auto& [text, member] : cases) {
    try {
      parse_scene(Json::parse(text));
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(member), std::string::npos) << e.what();
    }
  }
}

TEST(SimScene, TheFileIsReadAgainOnEveryLookAndABrokenOneKeepsTheLast) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("ov-sim-scene-" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".json");
  const auto write = [&](const std::string& text) { std::ofstream(path) << text; };
  SceneSource source(path);
  write(R"({"instruments": {"i1pro": {"key": true, "head": "free"}}, "light": {"lux": 80}})");
  auto scene = source.look();
  EXPECT_TRUE(scene.instrument("i1pro").key);
  EXPECT_EQ(scene.instrument("i1pro").head, "free");
  EXPECT_EQ(scene.light.lux, 80);
  EXPECT_EQ(scene.instrument("nix").head, "auto");

  write(R"({"instruments": {"i1pro": {"key": false}}})");
  EXPECT_FALSE(source.look().instrument("i1pro").key);
  write(R"({"instruments": {"i1pro": {"key": tru)");
  EXPECT_FALSE(source.look().instrument("i1pro").key);
  std::filesystem::remove(path);
  EXPECT_FALSE(source.look().instrument("i1pro").key);
}

TEST(SimScene, AFileNeverReadLeavesNoWorldToMeasure) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("ov-sim-never-" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".json");
  const auto write = [&](const std::string& text) { std::ofstream(path) << text; };
  std::filesystem::remove(path);
  SceneSource source(path);
  // An instrument's own members are checked by its simulator, as part of reading the scene.
  source.check_entries("nix", [](const Json& entry, const std::string& where) {
    if (entry.contains("tile"))
      bad_member(where + ".tile", "must not be given");
  });
  EXPECT_EQ(source.look().light.lux, LightModel().lux);  // no file yet: the default world

  const std::vector<std::pair<std::string, std::string>> broken = {
      {R"({"light": {"lux": 80)", "parse error"},
      {R"({"display": {"gamma": "steep"}})", "display.gamma"},
      {R"({"instruments": {"nix": {"tile": 1}}})", "instruments.nix.tile"},
  };
  for (const auto& [text, problem] : broken) {
    write(text);
    try {
      source.look();
      ADD_FAILURE() << text;
    } catch (const SceneError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path_text(path)), std::string::npos) << what;
      EXPECT_NE(what.find(problem), std::string::npos) << what;
    }
  }
  write(R"({"light": {"lux": 80}})");
  EXPECT_EQ(source.look().light.lux, 80);
  for (const auto& [text, problem] : broken) {
    write(text);
    EXPECT_EQ(source.look().light.lux, 80) << text;  // the last good scene stays
  }
  std::filesystem::remove(path);
}

TEST(SimScene, ASimulationCountsLostSessionsAndSharesLibraries) {
  Simulation simulation(std::make_shared<SceneSource>());
  struct Step {
    bool connected;
    long long session;
    long lost;
  };
  const Step steps[] = {{true, 0, 0}, {false, 0, 1}, {false, 0, 1}, {true, 0, 1},
                        {true, 4, 2}, {true, 4, 2},  {false, 5, 3}, {true, 5, 3}};
  for (const auto& step : steps) {
    InstrumentState entry;
    entry.connected = step.connected;
    entry.session = step.session;
    EXPECT_EQ(simulation.lost_sessions("nix", entry), step.lost)
        << step.connected << " " << step.session;
  }
  EXPECT_EQ(simulation.lost_sessions("nix"), 3);
  EXPECT_EQ(simulation.lost_sessions("i1pro"), 0);  // each instrument has its own cable

  const auto three = simulation.library<std::string>("i1pro", 3);
  EXPECT_EQ(simulation.library<std::string>("i1pro", 3), three);
  EXPECT_NE(simulation.library<std::string>("i1pro", 2), three);
  EXPECT_THROW(simulation.library<int>("i1pro", 3), std::logic_error);
}

TEST(SimScene, SimulationIsChosenPerHost) {
  struct Case {
    const char* setting;
    const char* host;
    bool simulated;
  };
  const Case cases[] = {
      {"1", "i1pro", true},    {"1", "nix", true},   {" nix , i1pro", "i1pro", true},
      {"nix", "i1pro", false}, {"", "i1pro", false}, {"0", "i1pro", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(simulated(c.host, c.setting), c.simulated) << c.setting << " / " << c.host;
  }
}

}  // namespace
}  // namespace ov::sim
