// The observer metameric mismatch index: narrow-band displays against broad ones, the
// reference targets, categories and failures.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "colorimetry/colorimetry.h"
#include "display_models.h"
#include "shared_data.h"

namespace ov::colorimetry {
namespace {

struct Display {
  std::string name;
  Spectrum r, g, b, w;
};

Display display(const std::string& name) {
  const auto t = testdata::read_csv("test_vectors/display_primaries/" + name + ".csv");
  const int first = static_cast<int>(t.column(0)[0]);
  Display d{name,
            testdata::band_10nm(t.column("R"), first),
            testdata::band_10nm(t.column("G"), first),
            testdata::band_10nm(t.column("B"), first),
            {}};
  for (int i = 0; i < PIPELINE_SIZE; ++i)
    d.w.push_back(d.r[i] + d.g[i] + d.b[i]);
  return d;
}

OmmiReference reference_of(const Display& d) {
  return calculate_ommi_reference(d.r, d.g, d.b, ommi_reference_achromatic(),
                                  ommi_reference_chromatic());
}

TEST(Ommi, NarrowBandWhiteScoresWorseThanBroadBand) {
  const Display broad = display("01_Rec709");
  const Display laser = display("08_Rec2020_100");
  const OmmiRecord b = calculate_ommi(broad.w);
  const OmmiRecord l = calculate_ommi(laser.w);
  EXPECT_GT(l.index, b.index);
  EXPECT_EQ(b.n_observers, 10);
  EXPECT_EQ(l.n_observers, 10);
  EXPECT_GE(b.max_delta_e, b.mean_delta_e);
  EXPECT_EQ(l.index, l.max_delta_e);
  EXPECT_EQ(l.category, ommi_category(l.index));
  EXPECT_EQ(l.recommendation, ommi_recommendation(l.category));

  // The reference targets tell the same story, chromatic and achromatic.
  const OmmiReference rb = reference_of(broad);
  const OmmiReference rl = reference_of(laser);
  EXPECT_GT(rl.chromatic.index, rb.chromatic.index);
  EXPECT_GT(rl.achromatic.index, rb.achromatic.index);
  EXPECT_GT(rl.chromatic.mean, rb.chromatic.mean);
}

TEST(Ommi, BroadBandLightsAreNegligibleAndTheReferenceHasNoSeamAt5000K) {
  // The Planckian radiator is its own reference at every temperature, on both sides of 5000 K.
  for (double t : {1500.0, 2856.0, 4990.0, 5010.0, 6500.0, 20000.0}) {
    const OmmiRecord o = calculate_ommi(planckian_spectrum(t));
    EXPECT_LT(o.index, 0.01) << t << " K";
    EXPECT_LT(o.offset_delta_e, 0.01) << t << " K";
  }
  // Daylight and the CIE broad-band fluorescent lamps differ a little from a Planckian shape.
  for (const char* name : {"A", "D50", "D65", "F7", "F8", "F9"}) {
    const Spectrum s =
        testdata::spectrum(std::string("test_vectors/pipeline/") + name + "_binned.csv");
    EXPECT_EQ(calculate_ommi(s).category, "negligible") << name;
  }
  // Scale does not matter: the index compares colours, not amounts of light.
  const Spectrum d65 = testdata::spectrum("test_vectors/pipeline/D65_binned.csv");
  Spectrum dim = d65;
  for (double& v : dim)
    v *= 0.01;
  EXPECT_NEAR(calculate_ommi(dim).index, calculate_ommi(d65).index, 1e-9);

  // A narrow-band white tilted through 5000 K changes its index smoothly.
  const Spectrum ksf = testdata::white_of(testdata::display_technologies()[3].primaries);
  const Spectrum d65_shape = planckian_spectrum(6504);
  double below = -1, above = -1;
  for (double t = 4950; t < 5300 && above < 0; t += 2) {
    Spectrum s = ksf;
    const Spectrum tilt = planckian_spectrum(t);
    for (int i = 0; i < PIPELINE_SIZE; ++i)
      s[i] *= tilt[i] / d65_shape[i];
    const double cct = calculate_cct_duv(spectral_to_xyz(s, false))[0];
    (cct < 5000 ? below : above) = calculate_ommi(s).index;
  }
  ASSERT_GE(below, 0);
  ASSERT_GE(above, 0);
  EXPECT_NEAR(above, below, 0.01);
}

// The category table of display technologies (docs/colorimetry.md): modelled spectra
// (display_models.h), the example displays of the shared data, each white balanced as described
// in the docs, and broad-band lights. The expected numbers come from ommi_reference.py, which
// computes them from the published tables alone; ommi_expected.csv is its output.
struct Expected {
  std::string name, category;
  double index = 0, mean = 0, offset = 0;
  bool display = false;
  OmmiHalf achromatic, chromatic;
  int clipped = 0;
};

std::vector<Expected> expected_table() {
  const std::string path = std::string(OV_SOURCE_DIR) + "/tests/colorimetry/ommi_expected.csv";
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::string line;
  std::getline(in, line);  // header
  std::vector<Expected> out;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');)
      cells.push_back(cell);
    cells.resize(13);
    Expected e;
    e.name = cells[0];
    e.index = std::stod(cells[1]);
    e.mean = std::stod(cells[2]);
    e.offset = std::stod(cells[3]);
    e.category = cells[4];
    e.display = !cells[5].empty();
    if (e.display) {
      e.achromatic = {
          .index = std::stod(cells[5]), .category = cells[7], .mean = std::stod(cells[6])};
      e.chromatic = {.index = std::stod(cells[8]),
                     .category = cells[10],
                     .mean = std::stod(cells[9]),
                     .tracking = std::stod(cells[11])};
      e.clipped = std::stoi(cells[12]);
    }
    out.push_back(e);
  }
  return out;
}

TEST(Ommi, DisplayTechnologiesAndLightsMatchTheReference) {
  // The reference and the component compute the same definition in double precision; what is
  // left between them is the CCT search (exact here, interpolated there).
  constexpr double TOLERANCE = 1e-4;
  std::map<std::string, testdata::Primaries> displays;
  for (const auto& t : testdata::display_technologies())
    displays[t.name] = t.primaries;
  for (const char* name :
       {"01_Rec709", "02_DCIP3", "03_Rec2020_075", "04_Rec2020_080", "05_Rec2020_085",
        "06_Rec2020_090", "07_Rec2020_095", "08_Rec2020_100"}) {
    const Display d = display(name);
    displays[name] = {d.r, d.g, d.b};
  }
  const auto table = expected_table();
  ASSERT_EQ(table.size(), displays.size() + 6);
  for (const Expected& e : table) {
    SCOPED_TRACE(e.name);
    Spectrum white;
    if (e.display) {
      ASSERT_EQ(displays.count(e.name), 1u);
      white = testdata::white_of(displays[e.name]);
    } else {
      white = testdata::spectrum("test_vectors/pipeline/" + e.name + "_binned.csv");
    }
    const OmmiRecord o = calculate_ommi(white);
    EXPECT_NEAR(o.index, e.index, TOLERANCE);
    EXPECT_NEAR(o.max_delta_e, e.index, TOLERANCE);
    EXPECT_NEAR(o.mean_delta_e, e.mean, TOLERANCE);
    EXPECT_NEAR(o.offset_delta_e, e.offset, TOLERANCE);
    EXPECT_EQ(o.category, e.category);
    if (!e.display)
      continue;
    const testdata::Primaries& p = displays[e.name];
    const OmmiReference r = calculate_ommi_reference(p.r, p.g, p.b, ommi_reference_achromatic(),
                                                     ommi_reference_chromatic());
    for (const auto& [got, want] :
         {std::pair{r.achromatic, e.achromatic}, std::pair{r.chromatic, e.chromatic}}) {
      EXPECT_NEAR(got.index, want.index, TOLERANCE);
      EXPECT_NEAR(got.mean, want.mean, TOLERANCE);
      EXPECT_EQ(got.category, want.category);
    }
    EXPECT_NEAR(r.chromatic.tracking, e.chromatic.tracking, TOLERANCE);
    EXPECT_EQ(r.clipped, e.clipped);
  }
}

TEST(Ommi, CategoryBins) {
  const std::pair<double, const char*> bins[] = {
      {0.0, "negligible"}, {2.999, "negligible"}, {3.0, "low"},   {6.749, "low"},
      {6.75, "moderate"},  {9.249, "moderate"},   {9.25, "high"}, {12.499, "high"},
      {12.5, "very high"}, {40.0, "very high"}};
  std::set<std::string> advice;
  for (const auto& [index, category] : bins) {
    EXPECT_EQ(ommi_category(index), category) << index;
    advice.insert(ommi_recommendation(category));
  }
  EXPECT_EQ(advice.size(), 5u);
  EXPECT_THROW(ommi_category(-0.1), ColorimetryError);
  EXPECT_THROW(ommi_recommendation("awful"), ColorimetryError);
}

TEST(OmmiReference, FifteenTargetsInOrder) {
  const auto& ach = ommi_reference_achromatic();
  const auto& chr = ommi_reference_chromatic();
  ASSERT_EQ(ach.size(), 6u);
  ASSERT_EQ(chr.size(), 9u);
  EXPECT_EQ(ach.front().id, "N95");
  EXPECT_EQ(chr.back().id, "TCS13");
  const OmmiReference r = reference_of(display("02_DCIP3"));
  ASSERT_EQ(r.patches.size(), 15u);
  EXPECT_EQ(r.observers, 10);
  int clipped = 0;
  for (std::size_t i = 0; i < r.patches.size(); ++i) {
    const OmmiPatch& p = r.patches[i];
    EXPECT_EQ(p.id, i < 6 ? ach[i].id : chr[i - 6].id);
    EXPECT_GE(p.ommi, p.mean_delta_e00) << p.id;
    clipped += p.clipped;
    if (i < 6) {
      // Greys: neutral aims at their nominal lightness; a grey on a display is a dimmer
      // white, so with each observer adapted to each medium's white nothing is left.
      EXPECT_NEAR(p.lab[0], std::stod(p.id.substr(1)), 1e-9);
      EXPECT_NEAR(p.lab[1], 0, 1e-9);
      EXPECT_NEAR(p.lab[2], 0, 1e-9);
      EXPECT_NEAR(p.tracking, 0, 1e-6) << p.id;
    }
  }
  EXPECT_EQ(r.clipped, clipped);
  EXPECT_EQ(r.achromatic.category, ommi_category(r.achromatic.index));
  EXPECT_EQ(r.chromatic.category, ommi_category(r.chromatic.index));
  double worst = 0;
  for (std::size_t i = 6; i < 15; ++i)
    worst = std::max(worst, r.patches[i].ommi);
  EXPECT_DOUBLE_EQ(r.chromatic.index, worst);
}

TEST(OmmiReference, AimsOutsideTheGamutAreClipped) {
  // Mixing each primary with the other two shrinks the gamut; the greys stay inside.
  const Display d = display("01_Rec709");
  Spectrum r(PIPELINE_SIZE), g(PIPELINE_SIZE), b(PIPELINE_SIZE);
  for (int i = 0; i < PIPELINE_SIZE; ++i) {
    r[i] = 0.4 * d.r[i] + 0.3 * (d.g[i] + d.b[i]);
    g[i] = 0.4 * d.g[i] + 0.3 * (d.r[i] + d.b[i]);
    b[i] = 0.4 * d.b[i] + 0.3 * (d.r[i] + d.g[i]);
  }
  const OmmiReference full = reference_of(d);
  const OmmiReference pale =
      calculate_ommi_reference(r, g, b, ommi_reference_achromatic(), ommi_reference_chromatic());
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_FALSE(pale.patches[i].clipped) << pale.patches[i].id;
  EXPECT_GT(pale.clipped, full.clipped);
  int counted = 0;
  for (const auto& p : pale.patches)
    counted += p.clipped;
  EXPECT_EQ(pale.clipped, counted);
}

TEST(OmmiReference, RefusesDependentPrimariesAndBadTargets) {
  const Display d = display("01_Rec709");
  EXPECT_THROW(calculate_ommi_reference(d.r, d.r, d.b, ommi_reference_achromatic(),
                                        ommi_reference_chromatic()),
               ColorimetryError);
  std::vector<OmmiTarget> bad{{"short", Spectrum(31, 0.5)}};
  EXPECT_THROW(calculate_ommi_reference(d.r, d.g, d.b, bad, ommi_reference_chromatic()),
               ColorimetryError);
  EXPECT_THROW(calculate_ommi_reference(Spectrum(35, 1), d.g, d.b, ommi_reference_achromatic(),
                                        ommi_reference_chromatic()),
               ColorimetryError);
}

}  // namespace
}  // namespace ov::colorimetry
