// The colorimetry component against published CIE results and independently computed references.
#include "colorimetry/colorimetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared_data.h"

namespace ov::colorimetry {
namespace {

using testdata::pipeline_reference;
using testdata::read_csv;
using testdata::spectrum;

std::vector<double> pipeline_file(const std::string& name) {
  return spectrum("test_vectors/pipeline/" + name + ".csv");
}

TEST(DeltaE2000, ReproducesAllSharmaPairs) {
  const auto table = read_csv("test_vectors/ciede2000_sharma2005.csv");
  ASSERT_EQ(table.rows.size(), 34u);
  for (const auto& r : table.rows) {
    const Lab a{std::stod(r[1]), std::stod(r[2]), std::stod(r[3])};
    const Lab b{std::stod(r[4]), std::stod(r[5]), std::stod(r[6])};
    const double expected = std::stod(r[7]);
    // The published values have 4 decimals.
    EXPECT_NEAR(calculate_delta_e_2000(a, b), expected, 5e-5 + 1e-12) << "pair " << r[0];
    EXPECT_NEAR(calculate_delta_e_2000(b, a), expected, 5e-5 + 1e-12)
        << "pair " << r[0] << " swapped";
  }
}

TEST(WhitePoints, ChromaticityOfAD50D65MatchesCie15) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {{"A", "illuminants/cie_A_1nm.csv"},
               {"D50", "illuminants/cie_D50_5nm.csv"},
               {"D65", "illuminants/cie_D65_1nm.csv"}};
  const auto published = read_csv("test_vectors/whitepoints_published.csv");
  for (const auto& c : cases) {
    const auto table = read_csv(c.file);
    const auto nm = table.column(0);
    const auto xyz = spectral_to_xyz_on_grid(table.column(1), nm[0], nm[1] - nm[0], false);
    const auto xy = xyz_to_xy(xyz);
    bool found = false;
    for (const auto& r : published.rows) {
      if (r[0] != c.name || r[1].rfind("CIE 15", 0) != 0)
        continue;
      found = true;
      // CIE 15 prints 5 decimals.
      EXPECT_NEAR(xy[0], std::stod(r[2]), 5e-5) << c.name;
      EXPECT_NEAR(xy[1], std::stod(r[3]), 5e-5) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(Emission, FlatMilliwattRadianceGivesPhotopicLuminance) {
  const Xyz xyz = spectral_to_xyz(Spectrum(PIPELINE_SIZE, 1.0), true);
  EXPECT_NEAR(xyz[1], 72.98, 0.01);
  // Relative mode: equal energy gives Y = 100 and x = y = 1/3 within the 10 nm sampling.
  const Xyz rel = spectral_to_xyz(Spectrum(PIPELINE_SIZE, 1.0), false);
  EXPECT_NEAR(rel[1], 100, 1e-9);
  EXPECT_NEAR(xyz_to_xy(rel)[0], 1.0 / 3, 2e-3);
}

// The pipeline references are direct 10 nm sums of the 1 nm CIE 1931 table at the grid
// wavelengths, the method this component uses, so XYZ must agree to floating-point rounding;
// CCT and Duv depend on how the reference tabulated the locus, so they get the accuracy the
// component promises (1 K, 1e-5).
TEST(PipelineReference, LightSourcesGiveReferenceTristimulusAndCct) {
  const auto cases = pipeline_reference();
  int checked = 0;
  for (const auto& [name, c] : cases.items()) {
    if (c["kind"] != "emission")
      continue;
    const auto s = pipeline_file(name);
    const Xyz xyz = spectral_to_xyz(s, true);
    const auto& ref = c["native_sum"];
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(xyz[i], ref["XYZ"][i].get<double>(), 1e-9 * ref["XYZ"][1].get<double>()) << name;
    }
    const auto xy = xyz_to_xy(xyz);
    const auto uv = xy_to_uv(xy[0], xy[1]);
    EXPECT_NEAR(uv[0], ref["u_prime"].get<double>(), 1e-12) << name;
    EXPECT_NEAR(uv[1], ref["v_prime"].get<double>(), 1e-12) << name;
    const auto cd = calculate_cct_duv(xyz);
    EXPECT_NEAR(cd[0], ref["cct"].get<double>(), 1.0) << name;
    EXPECT_NEAR(cd[1], ref["duv"].get<double>(), 1e-5) << name;
    ++checked;
  }
  EXPECT_EQ(checked, 30);
}

TEST(PipelineReference, ReflectanceLabWithinTwoHundredthsDeltaE00) {
  const auto cases = pipeline_reference();
  double worst = 0;
  int checked = 0;
  for (const auto& [name, c] : cases.items()) {
    if (c["kind"] != "reflectance")
      continue;
    const auto s = pipeline_file(name);
    EXPECT_EQ(s.size(), name.ends_with("p31") ? 31u : 36u);
    const auto& ref = c["native_sum"];
    const Lab lab = reflectance_to_lab(s);
    const Lab want{ref["Lab_own_white"][0], ref["Lab_own_white"][1], ref["Lab_own_white"][2]};
    const double de = calculate_delta_e_2000(lab, want);
    EXPECT_LT(de, 0.02) << name;
    worst = std::max(worst, de);
    const Xyz xyz = reflectance_to_xyz(s);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(xyz[i], ref["XYZ"][i].get<double>(), 1e-6) << name;
    // Independent implementations (ArgyllCMS) differ by their weighting only.
    const auto& argyll = c["argyll_spec2cie"]["Lab_D50"];
    EXPECT_LT(calculate_delta_e_2000(lab, Lab{argyll[0], argyll[1], argyll[2]}), 0.2) << name;
    ++checked;
  }
  EXPECT_EQ(checked, 28);
  RecordProperty("worst_delta_e00", std::to_string(worst));
}

TEST(PipelineReference, PerfectReflectorIsTheD50White) {
  for (std::size_t n : {36u, 31u}) {
    const Xyz xyz = reflectance_to_xyz(Spectrum(n, 1.0));
    EXPECT_NEAR(xyz[1], 100, 1e-9);
    const Lab lab = reflectance_to_lab(Spectrum(n, 1.0));
    EXPECT_NEAR(lab[0], 100, 1e-9);
    EXPECT_NEAR(lab[1], 0, 1e-9);
    EXPECT_NEAR(lab[2], 0, 1e-9);
    // The D50 white of the grid is near the CIE D50 white (0.9642, 1, 0.8251).
    EXPECT_NEAR(xyz[0], 96.42, 0.15);
    EXPECT_NEAR(xyz[2], 82.51, 0.15);
  }
}

TEST(Cri, FluorescentLampsFromBandIntegratedSpectra) {
  const auto cases = pipeline_reference();
  for (int f = 1; f <= 12; ++f) {
    const std::string name = "F" + std::to_string(f) + "_binned";
    const auto& ref = cases[name]["cri_native_grid"];
    const CriRecord cri = calculate_cri(pipeline_file(name));
    EXPECT_NEAR(cri.Ra, ref["Ra"].get<double>(), 0.5) << name;
    EXPECT_NEAR(cri.R9, ref["R9"].get<double>(), 1.0) << name;
    ASSERT_EQ(cri.Ri.size(), 14u);
    for (int i = 0; i < 14; ++i)
      EXPECT_NEAR(cri.Ri[i], ref["Ri"][i].get<double>(), 1.0) << name;
    EXPECT_EQ(cri.reference_type, ref["reference"].get<std::string>()) << name;
  }
}

TEST(Cri, ReferenceSwitchesToDaylightAt5000K) {
  const auto cases = pipeline_reference();
  // D50 band-integrated lands at 4999 K (Planckian reference), point-sampled at 5002 K
  // (daylight): the switch must fall exactly where the reference puts it.
  for (const char* name : {"A_binned", "D50_binned", "D50_sampled", "D65_binned"}) {
    const auto& ref = cases[name]["cri_native_grid"];
    const CriRecord cri = calculate_cri(pipeline_file(name));
    EXPECT_EQ(cri.reference_type, ref["reference"].get<std::string>()) << name;
    EXPECT_NEAR(cri.Ra, ref["Ra"].get<double>(), 0.01) << name;
  }
  // Instrument noise below zero at the ends of the range is used as it is.
  Spectrum noisy = pipeline_file("F1_binned");
  noisy[0] = -0.002;
  noisy[35] = -0.001;
  EXPECT_NEAR(calculate_cri(noisy).Ra, cases["F1_binned"]["cri_native_grid"]["Ra"].get<double>(),
              0.05);
  EXPECT_EQ(reference_illuminant(4999.9).type, "planckian");
  EXPECT_EQ(reference_illuminant(5000).type, "daylight");
  EXPECT_THROW(reference_illuminant(26000), ColorimetryError);
}

// A point at distance duv from the Planckian locus at T, built from an independently
// integrated Planckian spectrum (1 nm, 360-830 nm) and the locus normal by finite differences.
Xyz off_locus(double t, double duv) {
  auto uv_of = [](double temp) {
    Spectrum s;
    for (int nm = 360; nm <= 830; ++nm) {
      const double l = nm * 1e-9;
      s.push_back(1 / (std::pow(l, 5) * (std::exp(C2 / (l * temp)) - 1)));
    }
    return xyz_to_uv1960(spectral_to_xyz_on_grid(s, 360, 1, false));
  };
  const auto p = uv_of(t);
  const auto a = uv_of(t * 0.999), b = uv_of(t * 1.001);
  double tu = a[0] - b[0], tv = a[1] - b[1];  // towards lower temperature
  const double n = std::hypot(tu, tv);
  tu /= n, tv /= n;
  const double u = p[0] - tv * duv, v = p[1] + tu * duv;  // left of the tangent = above
  // u, v -> XYZ with Y = 1
  const double x = 3 * u / (2 * u - 8 * v + 4), y = 2 * v / (2 * u - 8 * v + 4);
  return {x / y, 1, (1 - x - y) / y};
}

TEST(CctDuv, WithinOneKelvinAndTenMillionthsFrom1000To20000K) {
  for (double t :
       {1001.0, 1500.0, 2000.0, 2856.0, 4000.0, 5003.0, 6504.0, 9000.0, 13000.0, 20000.0}) {
    for (double duv : {-0.03, -0.01, 0.0, 0.005, 0.02, 0.03}) {
      const auto cd = calculate_cct_duv(off_locus(t, duv));
      EXPECT_NEAR(cd[0], t, 1.0) << t << " K, Duv " << duv;
      EXPECT_NEAR(cd[1], duv, 1e-5) << t << " K, Duv " << duv;
    }
  }
}

TEST(CctDuv, OhnoWorkedExample) {
  // u, v = (0.1978, 0.3122): 6507.47 K / 0.0032233 with the locus over 360-780 nm; this
  // component tabulates 360-830 nm, where the same point is 6507.50 K.
  const double u = 0.1978, v = 0.3122;
  const double x = 3 * u / (2 * u - 8 * v + 4), y = 2 * v / (2 * u - 8 * v + 4);
  const auto cd = calculate_cct_duv({x / y, 1, (1 - x - y) / y});
  EXPECT_NEAR(cd[0], 6507.50, 0.05);
  EXPECT_NEAR(cd[1], 0.0032233, 1e-6);
}

TEST(CctDuv, RefusesChromaticitiesBeyondTheLocus) {
  // Monochromatic 450 nm light: its nearest locus point is the infinite-temperature end.
  EXPECT_THROW(calculate_cct_duv({0.33620, 0.03800, 1.77211}), ColorimetryError);
  EXPECT_THROW(calculate_cct_duv({0, 0, 0}), ColorimetryError);
}

TEST(CctDuv, DeepRedLightsBelow1000KHaveNoCctAndNoCri) {
  EXPECT_NEAR(calculate_cct_duv(off_locus(1010, 0.01))[0], 1010, 1.0);
  EXPECT_THROW(calculate_cct_duv(off_locus(990, 0.01)), ColorimetryError);
  // A 660 nm LED (20 nm wide) lies near 434 K, a 650 nm line (no short-wave light at all,
  // Z = 0) near 455 K: neither is a white to give a temperature or a rendering index.
  Spectrum led(PIPELINE_SIZE), line(PIPELINE_SIZE, 0.0);
  for (int i = 0; i < PIPELINE_SIZE; ++i) {
    const double d = (PIPELINE_START_NM + PIPELINE_STEP_NM * i - 660.0) / 20.0;
    led[i] = std::exp(-4 * std::log(2.0) * d * d);
  }
  line[27] = 1.0;  // 650 nm
  for (const Spectrum* s : {&led, &line}) {
    EXPECT_THROW(calculate_cct_duv(spectral_to_xyz(*s, true)), ColorimetryError);
    EXPECT_THROW(calculate_cri(*s), ColorimetryError);
  }
}

TEST(Resample, LinearInsideAndNearestEndOutside) {
  // 400-700 nm at 5 nm, a ramp: exact at the grid wavelengths inside, held at the ends.
  Spectrum ramp;
  for (int nm = 400; nm <= 700; nm += 5)
    ramp.push_back(nm / 100.0);
  const Spectrum out = resample_spd(ramp, 400, 5);
  ASSERT_EQ(out.size(), 36u);
  EXPECT_DOUBLE_EQ(out[0], 4.0);   // 380 nm, held
  EXPECT_DOUBLE_EQ(out[1], 4.0);   // 390 nm, held
  EXPECT_DOUBLE_EQ(out[2], 4.0);   // 400 nm
  EXPECT_DOUBLE_EQ(out[17], 5.5);  // 550 nm
  EXPECT_DOUBLE_EQ(out[32], 7.0);  // 700 nm
  EXPECT_DOUBLE_EQ(out[35], 7.0);  // 730 nm, held
  // Between samples: 3 nm steps from 381 nm put 550 nm between 549 and 552.
  const Spectrum coarse = resample_spd({0, 3, 6}, 547, 3);  // 547, 550, 553 nm
  EXPECT_DOUBLE_EQ(coarse[17], 3.0);
  const Spectrum shifted = resample_spd({0, 10}, 545, 10);  // 545, 555 nm
  EXPECT_DOUBLE_EQ(shifted[17], 5.0);
  // One value: constant.
  EXPECT_EQ(resample_spd({2.5}, 500, 10), Spectrum(36, 2.5));
}

TEST(Inputs, BadSpectraFailLoudly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Spectrum with_nan(36, 1.0);
  with_nan[7] = nan;
  Spectrum with_inf(31, 1.0);
  with_inf[3] = inf;
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"35 values", [] { spectral_to_xyz(Spectrum(35, 1.0), true); }},
      {"NaN", [&] { spectral_to_xyz(with_nan, true); }},
      {"reflectance 32 values", [] { reflectance_to_lab(Spectrum(32, 0.5)); }},
      {"reflectance infinite", [&] { reflectance_to_xyz(with_inf); }},
      {"cri 31 values", [] { calculate_cri(Spectrum(31, 1.0)); }},
      {"cri NaN", [&] { calculate_cri(with_nan); }},
      {"cri dark", [] { calculate_cri(Spectrum(36, 0.0)); }},
      {"ommi NaN", [&] { calculate_ommi(with_nan); }},
      {"ommi other start", [] { calculate_ommi(Spectrum(36, 1.0), 360); }},
      {"ommi black", [] { calculate_ommi(Spectrum(36, 0.0)); }},
      {"resample empty", [] { resample_spd({}, 380, 10); }},
      {"resample zero step",
       [] {
         resample_spd({1, 2}, 380, 0);
       }},
      {"resample NaN",
       [&] {
         resample_spd({1, nan}, 380, 10);
       }},
      {"xy of black",
       [] {
         xyz_to_xy({0, 0, 0});
       }},
      {"lab of NaN",
       [&] {
         xyz_to_lab({nan, 1, 1}, {1, 1, 1});
       }},
      {"lab on a zero white",
       [] {
         xyz_to_lab({1, 1, 1}, {1, 0, 1});
       }},
      {"delta E of NaN",
       [&] {
         calculate_delta_e_2000({nan, 0, 0}, {50, 0, 0});
       }},
  };
  for (const auto& c : cases)
    EXPECT_THROW(c.call(), ColorimetryError) << c.what;
  try {
    spectral_to_xyz(Spectrum(35, 1.0), true);
  } catch (const ColorimetryError& e) {
    EXPECT_STREQ(e.what(), "spectrum has 35 values; expected 36 (380-730 nm / 10 nm)");
  }
}

}  // namespace
}  // namespace ov::colorimetry
