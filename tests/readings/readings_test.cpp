// Reading records, stamps, button events and the ommi command, on the built-in colorimetry.
#include "readings/readings.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "../colorimetry/shared_data.h"
#include "base/errors.h"
#include "support/fake_clock.h"

namespace ov {
namespace {

std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items())
    out.push_back(k);
  return out;
}

// The real component, with the luminance of light readings pinned to a chosen Y so that the
// dark floor can be probed exactly.
class PinnedY : public Color {
 public:
  explicit PinnedY(double y) : y_(y) {}
  Xyz spectral_to_xyz(const Spectrum& s, bool emission_mode) const override {
    Xyz xyz = real_->spectral_to_xyz(s, emission_mode);
    const double k = y_ / xyz[1];
    return {xyz[0] * k, y_, xyz[2] * k};
  }
  Lab reflectance_to_lab(const Spectrum& r) const override { return real_->reflectance_to_lab(r); }
  Xyz reflectance_to_xyz(const Spectrum& r) const override { return real_->reflectance_to_xyz(r); }
  std::array<double, 2> xyz_to_xy(const Xyz& xyz) const override { return real_->xyz_to_xy(xyz); }
  std::array<double, 2> calculate_cct_duv(const Xyz& xyz) const override {
    return real_->calculate_cct_duv(xyz);
  }
  CriRecord calculate_cri(const Spectrum& s) const override { return real_->calculate_cri(s); }
  OmmiRecord calculate_ommi(const Spectrum& s, int start) const override {
    return real_->calculate_ommi(s, start);
  }
  OmmiReference calculate_ommi_reference(const Spectrum& r, const Spectrum& g, const Spectrum& b,
                                         const std::vector<OmmiTarget>& a,
                                         const std::vector<OmmiTarget>& c) const override {
    return real_->calculate_ommi_reference(r, g, b, a, c);
  }
  Spectrum resample_spd(const Spectrum& s, double start, double step) const override {
    return real_->resample_spd(s, start, step);
  }
  Lab xyz_to_lab(const Xyz& xyz, const Xyz& w) const override { return real_->xyz_to_lab(xyz, w); }
  double calculate_delta_e_2000(const Lab& a, const Lab& b) const override {
    return real_->calculate_delta_e_2000(a, b);
  }
  std::array<double, 2> xy_to_uv(double x, double y) const override {
    return real_->xy_to_uv(x, y);
  }
  const std::vector<OmmiTarget>& ommi_reference_achromatic() const override {
    return real_->ommi_reference_achromatic();
  }
  const std::vector<OmmiTarget>& ommi_reference_chromatic() const override {
    return real_->ommi_reference_chromatic();
  }

 private:
  std::shared_ptr<const Color> real_ = load_color();
  double y_;
};

// Captures what the shared runtime logs.
class Readings : public ::testing::Test {
 protected:
  void SetUp() override {
    spdlog::drop("host_common");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    spdlog::register_logger(std::make_shared<spdlog::logger>("host_common", sink));
  }
  void TearDown() override { spdlog::drop("host_common"); }

  std::ostringstream log_;
  std::shared_ptr<const Color> color_ = load_color();
  Spectrum d65_ = testdata::spectrum("test_vectors/pipeline/D65_binned.csv");
  Spectrum f1_ = testdata::spectrum("test_vectors/pipeline/F1_binned.csv");  // Y 100
};

Spectrum scaled(Spectrum s, double k) {
  for (double& v : s)
    v *= k;
  return s;
}

// Light of one narrow band at 450 nm: far from any white, so no CCT, CRI or OMMI.
Spectrum blue_line() {
  Spectrum s(PIPELINE_GRID.size, 0.0);
  s[7] = 50.0;
  return s;
}

TEST_F(Readings, EmissionDarkFloorIsStrict) {
  const Json dark = light_result(PinnedY(0.4999), "emission", d65_);
  EXPECT_EQ(dark["dark"], true);
  EXPECT_TRUE(dark["xy"].is_null());
  EXPECT_TRUE(dark["cct"].is_null());
  EXPECT_TRUE(dark["duv"].is_null());
  EXPECT_EQ(dark["note"], "too dark for chromaticity (Y 0.500 cd/m2)");
  EXPECT_FALSE(dark.contains("ommi"));

  const Json lit = light_result(PinnedY(0.5), "emission", d65_);
  EXPECT_EQ(lit["dark"], false);
  EXPECT_EQ(lit["Y"], 0.5);
  EXPECT_TRUE(lit["xy"].is_array());
  EXPECT_NEAR(lit["cct"].get<double>(), 6494.66, 0.01);
  EXPECT_FALSE(lit.contains("note"));
  EXPECT_EQ(keys(lit), (std::vector<std::string>{"type", "wavelengths", "spectrum", "xyz", "Y",
                                                 "units", "dark", "xy", "cct", "duv", "ommi"}));
  EXPECT_EQ(keys(lit["ommi"]),
            (std::vector<std::string>{"index", "category", "max_delta_e00", "mean_delta_e00",
                                      "observers", "recommendation", "note"}));
  EXPECT_EQ(lit["ommi"]["observers"], 10);
  EXPECT_EQ(lit["ommi"]["note"],
            "computed on the 380-730 nm / 10 nm grid; for narrow-band primaries (KSF phosphor, "
            "lasers) an approximation");
  EXPECT_EQ(lit["units"], Json::parse(R"j({"spectrum":"mW/(nm sr m2)","Y":"cd/m2"})j"));
}

TEST_F(Readings, AmbientCarriesIlluminanceAndCriWhenBrightEnough) {
  const Json dim = light_result(*color_, "ambient", scaled(f1_, 0.008));
  EXPECT_NEAR(dim["illuminance_lux"].get<double>(), 0.8, 1e-7);
  EXPECT_EQ(dim["illuminance_lux"], dim["Y"]);
  EXPECT_TRUE(dim["cri"].is_null());
  EXPECT_EQ(dim["note"], "too dark for chromaticity (Y 0.800 lux)");

  const Json lit = light_result(*color_, "ambient", scaled(f1_, 2.5));
  EXPECT_NEAR(lit["illuminance_lux"].get<double>(), 250, 1e-5);
  EXPECT_EQ(keys(lit),
            (std::vector<std::string>{"type", "wavelengths", "spectrum", "xyz", "Y", "units",
                                      "dark", "xy", "cct", "duv", "illuminance_lux", "cri"}));
  // CIE F1 renders at Ra 76.0, R9 -46.9 from its 10 nm band-integrated spectrum.
  EXPECT_EQ(lit["cri"]["Ra"], 76.0);
  EXPECT_EQ(lit["cri"]["R9"], -46.9);
  ASSERT_EQ(lit["cri"]["Ri"].size(), 14u);
  EXPECT_EQ(lit["cri"]["Ri"][8], -46.9);
  EXPECT_EQ(lit["cri"]["reference"], "daylight");
  EXPECT_EQ(keys(lit["cri"]), (std::vector<std::string>{"Ra", "R9", "Ri", "reference"}));
  EXPECT_EQ(lit["units"]["Y"], "lux");
}

TEST_F(Readings, EmissionHasNoCriAndReflectanceNoDark) {
  const Json e = light_result(*color_, "emission", f1_);
  EXPECT_FALSE(e.contains("cri"));
  EXPECT_FALSE(e.contains("illuminance_lux"));
  const Json r = reflectance_result(*color_, {{"M0", Spectrum(36, 0.5)}});
  EXPECT_FALSE(r.contains("dark"));
}

TEST_F(Readings, UncomputableCriAndOmmiLeaveTheReadingStanding) {
  const Json ambient = light_result(*color_, "ambient", blue_line());
  EXPECT_EQ(ambient["dark"], false);
  EXPECT_TRUE(ambient["cri"].is_null());
  EXPECT_TRUE(ambient["cct"].is_null());
  EXPECT_NE(log_.str().find("CRI not computed"), std::string::npos) << log_.str();
  EXPECT_NE(log_.str().find("[warning]"), std::string::npos);

  const Json emission = light_result(*color_, "emission", blue_line());
  EXPECT_FALSE(emission.contains("ommi"));
  EXPECT_TRUE(emission["xy"].is_array());
  EXPECT_NE(log_.str().find("OMMI not computed"), std::string::npos) << log_.str();
  EXPECT_TRUE(ommi_of(*color_, blue_line()).is_null());
}

// The real component, except that its rendering index comes out as NaN.
class NanCri : public PinnedY {
 public:
  NanCri() : PinnedY(250) {}
  CriRecord calculate_cri(const Spectrum& s) const override {
    CriRecord cri = PinnedY::calculate_cri(s);
    cri.Ri[4] = std::numeric_limits<double>::quiet_NaN();
    return cri;
  }
};

TEST_F(Readings, DeepRedAndNonFiniteRenderingIndexGiveNoCri) {
  // A 650 nm line (no short-wave light, Z = 0) and a 660 nm LED, 20 nm wide: bright lights far
  // below 1000 K, with neither a colour temperature nor a rendering index.
  Spectrum line(PIPELINE_GRID.size, 0.0), led(PIPELINE_GRID.size);
  line[27] = 5000.0;
  for (int i = 0; i < PIPELINE_GRID.size; ++i) {
    const double d = (380 + 10 * i - 660.0) / 20.0;
    led[i] = 2000.0 * std::exp(-4 * std::log(2.0) * d * d);
  }
  for (const Spectrum* s : {&line, &led}) {
    log_.str("");
    const Json rec = light_result(*color_, "ambient", *s);
    EXPECT_EQ(rec["dark"], false);
    EXPECT_TRUE(rec["xy"].is_array());
    EXPECT_TRUE(rec["cct"].is_null());
    EXPECT_TRUE(rec["duv"].is_null());
    EXPECT_TRUE(rec["cri"].is_null());
    EXPECT_NE(log_.str().find("CRI not computed"), std::string::npos) << log_.str();
  }
  // Whatever the component returns, a rendering index that is not a number is not reported.
  log_.str("");
  const Json rec = light_result(NanCri(), "ambient", f1_);
  EXPECT_TRUE(rec["cri"].is_null());
  EXPECT_NE(log_.str().find("[warning] CRI not computed"), std::string::npos) << log_.str();
}

TEST(ReadingsLog, WarningsGoToTheSharedRuntimeLogOnTheErrorStream) {
  spdlog::drop("host_common");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  light_result(*load_color(), "emission", blue_line());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(err.find(" WARNING host_common: OMMI not computed\n"), std::string::npos) << err;
  spdlog::drop("host_common");
}

TEST_F(Readings, ReflectanceGridAndLengthMismatch) {
  const Spectrum p31 = testdata::spectrum("test_vectors/pipeline/TCS01_p31.csv");
  try {
    reflectance_result(*color_, {{"M0", Spectrum(36, 0.5)}, {"M2", p31}});
    FAIL() << "no error";
  } catch (const SdkError& e) {
    EXPECT_STREQ(e.what(),
                 "M2 has 31 values but the grid has 36 - the host must pass the instrument's "
                 "own wavelengths");
  }
  Grid g31;
  for (int nm = 400; nm <= 700; nm += 10)
    g31.push_back(nm);
  const Json r = reflectance_result(*color_, {{"M1", p31}, {"M0", p31}}, g31);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"type", "wavelengths", "spectra", "lab", "xyz",
                                               "illuminant", "observer", "units"}));
  EXPECT_EQ(r["wavelengths"].size(), 31u);
  EXPECT_EQ(keys(r["lab"]), (std::vector<std::string>{"M1", "M0"}));
  EXPECT_EQ(r["illuminant"], "D50");
  EXPECT_EQ(r["observer"], "2");
  // Rounded to 3 decimals (Lab) and 4 (XYZ) from the unrounded spectrum.
  const auto ref = testdata::pipeline_reference()["TCS01_p31"]["native_sum"];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r["lab"]["M0"][i], round_to(ref["Lab_own_white"][i].get<double>(), 3));
    EXPECT_EQ(r["xyz"]["M0"][i], round_to(ref["XYZ"][i].get<double>(), 4));
  }
  EXPECT_EQ(r["spectra"]["M0"][0], 0.256);
}

TEST_F(Readings, NativeGridKeepsItsValuesAndSaysItWasResampled) {
  Grid g;
  Spectrum s;
  for (int nm = 360; nm <= 730; nm += 5) {
    g.push_back(nm);
    s.push_back(1.0 + nm / 1000.0 + 1e-7);
  }
  ASSERT_EQ(s.size(), 75u);
  const Json r = light_result(*color_, "emission", s, g);
  EXPECT_EQ(r["spectrum"].size(), 75u);
  EXPECT_EQ(r["wavelengths"].size(), 75u);
  EXPECT_EQ(r["spectrum"][0], 1.36);  // rounded to 6 decimals
  EXPECT_EQ(r["resampled_for_maths"], Json::parse(R"j({"from":[360,730,5],"to":[380,730,10]})j"));
  EXPECT_EQ(keys(r)[7], "resampled_for_maths");
  // The maths ran on the 10 nm pipeline values of the same light.
  Spectrum pipeline;
  for (int nm = 380; nm <= 730; nm += 10)
    pipeline.push_back(1.0 + nm / 1000.0 + 1e-7);
  EXPECT_NEAR(r["Y"].get<double>(), color_->spectral_to_xyz(pipeline, true)[1], 1e-9);
  EXPECT_FALSE(light_result(*color_, "emission", pipeline).contains("resampled_for_maths"));

  EXPECT_THROW(light_result(*color_, "emission", Spectrum(31, 1.0)), SdkError);
  Spectrum with_nan(36, 1.0);
  with_nan[4] = std::nan("");
  EXPECT_THROW(light_result(*color_, "ambient", with_nan), SdkError);
  EXPECT_THROW(reflectance_result(*color_, {{"M0", with_nan}}), SdkError);
  Grid uneven = g;
  uneven[3] += 1;
  EXPECT_THROW(light_result(*color_, "emission", s, uneven), SdkError);
}

TEST(Stamp, ConsecutiveReadingsOfAStablePatch) {
  testing::FakeClock clock;
  clock.now = 100.0;
  const auto color = load_color();
  const Spectrum s = testdata::spectrum("test_vectors/pipeline/D65_binned.csv");
  const double start = clock.monotonic();
  clock.now += 0.123456;
  const Json a = stamp_reading(light_result(*color, "emission", s), 1, start, clock);
  clock.now += 1;
  const Json b = stamp_reading(light_result(*color, "emission", s), 2, start + 1.1, clock);
  EXPECT_EQ(a["xyz"], b["xyz"]);
  EXPECT_EQ(a["seq"], 1);
  EXPECT_EQ(b["seq"], 2);
  EXPECT_EQ(a["sdk_call_sec"], 0.1235);
  EXPECT_EQ(a["host_time"], 100.1235);
  EXPECT_EQ(b["sdk_call_sec"], 0.0235);
  const auto k = keys(a);
  EXPECT_EQ(std::vector<std::string>(k.end() - 3, k.end()),
            (std::vector<std::string>{"seq", "sdk_call_sec", "host_time"}));
}

TEST(ButtonEvent, CopiesTheReplyWithoutIdAndCmd) {
  const Json failed = Json::parse(
      R"j({"ok":false,"cmd":"measure","id":7,"error":"SdkError: boom","type":"ambient"})j");
  EXPECT_EQ(
      button_event(failed).dump(),
      R"j({"ok":false,"error":"SdkError: boom","type":"ambient","event":"reading","trigger":"button"})j");
  const Json reading = Json::parse(R"j({"type":"emission","Y":3.5,"seq":4})j");
  EXPECT_EQ(
      button_event(reading).dump(),
      R"j({"type":"emission","Y":3.5,"seq":4,"event":"reading","trigger":"button","ok":true})j");
}

TEST(RoundTo, NearestWithExactTiesToEven) {
  const struct {
    double value;
    int decimals;
    double expected;
  } cases[] = {
      {0.125, 2, 0.12},
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-0.125, 2, -0.12},
      {1.0005, 3, 1.0},  // 1.0005 is stored just below the tie
      {0.4999, 3, 0.5},
      {76.04, 1, 76.0},
      {-46.95, 1, -47.0},  // stored just beyond the tie
      {123.456789, 6, 123.456789},
      {-0.00001, 3, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
  }
  EXPECT_FALSE(std::signbit(round_to(-0.00001, 3)));
}

class OmmiCommand : public Readings {
 protected:
  Json rgb(const Grid& grid = {}) {
    const auto t = testdata::read_csv("test_vectors/display_primaries/01_Rec709.csv");
    Json spectra = Json::object();
    for (const char* c : {"R", "G", "B"}) {
      const auto band = testdata::band_10nm(t.column(c), 390);
      Json values = Json::array();
      if (grid.empty()) {
        for (double v : band)
          values.push_back(v);
      } else {
        // The same light on a 5 nm grid from 360 nm: linear between the 10 nm values.
        for (int nm : grid) {
          const double pos = std::clamp((nm - 380) / 10.0, 0.0, 35.0);
          const int lo = std::min(34, static_cast<int>(pos));
          values.push_back(band[lo] + (pos - lo) * (band[lo + 1] - band[lo]));
        }
      }
      spectra[c] = values;
    }
    return spectra;
  }
  std::string error_of(const Json& command) {
    try {
      ommi_reference(*color_, command);
    } catch (const HostError& e) {
      return e.text();
    }
    return "no error";
  }
};

TEST_F(OmmiCommand, ReplyFromRgbAlone) {
  Json spectra = rgb();
  spectra["W"] = Json::array();
  const Json reply = ommi_reference(*color_, {{"cmd", "ommi"}, {"spectra", spectra}});
  EXPECT_EQ(keys(reply),
            (std::vector<std::string>{"white", "white_from", "achromatic", "chromatic", "patches",
                                      "clipped", "observers", "reference_set", "note"}));
  EXPECT_EQ(reply["white_from"], "R+G+B");
  EXPECT_EQ(reply["white"]["observers"], 10);
  EXPECT_EQ(reply["observers"], 10);
  EXPECT_EQ(reply["patches"].size(), 15u);
  EXPECT_EQ(
      keys(reply["patches"][0]),
      (std::vector<std::string>{"id", "lab", "ommi", "mean_delta_e00", "tracking", "clipped"}));
  EXPECT_EQ(keys(reply["achromatic"]),
            (std::vector<std::string>{"index", "category", "mean", "tracking"}));
  EXPECT_EQ(reply["reference_set"],
            "OMMI Reference Colors (Varenko, proposal for the IEC TS 61966-13 revision)");

  // An explicit white is used as given.
  spectra["W"] = spectra["R"];
  const Json with_w = ommi_reference(*color_, {{"spectra", spectra}});
  EXPECT_EQ(with_w["white_from"], "W");
  EXPECT_EQ(with_w["patches"], reply["patches"]);
}

TEST_F(OmmiCommand, MissingPrimariesAndWrongLengths) {
  Json only_rg = rgb();
  only_rg.erase("B");
  Json empty_r = only_rg;
  empty_r["R"] = Json::array();
  Json null_g = rgb();
  null_g["G"] = nullptr;
  Json extra_k = rgb();
  extra_k["K"] = Json::array({1, 2, 3});
  Json good_k = rgb();
  good_k["K"] = good_k["R"];
  Json text_value = rgb();
  text_value["B"][3] = "x";
  // A long offending value is shown by its first bytes only.
  Json long_value = rgb();
  long_value["B"][3] = Json::array({Json(std::vector<int>(10000, 1))});
  std::string long_shown = "[[";
  for (int i = 0; i < 31; ++i)
    long_shown += "1,";
  const std::string wrong =
      "SdkError: each spectrum must have one value per wavelength (36 on 380-730 nm / 10 nm)";
  const struct {
    Json command;
    std::string error;
  } cases[] = {
      {Json::object(), "SdkError: ommi needs the R, G and B spectra; missing R, G, B"},
      {{{"spectra", nullptr}}, "SdkError: ommi needs the R, G and B spectra; missing R, G, B"},
      {{{"spectra", only_rg}}, "SdkError: ommi needs the R, G and B spectra; missing B"},
      {{{"spectra", empty_r}}, "SdkError: ommi needs the R, G and B spectra; missing R, B"},
      {{{"spectra", null_g}}, "SdkError: ommi needs the R, G and B spectra; missing G"},
      {{{"spectra", extra_k}}, wrong},
      {{{"spectra", good_k}}, "no error"},
      {{{"spectra", long_value}},
       "RequestError: spectra.B must hold numbers, not " + long_shown + "..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.command), c.error) << c.command.dump();
  EXPECT_THROW(ommi_reference(*color_, {{"spectra", text_value}}), RequestError);
}

TEST_F(OmmiCommand, NativeGridIsResampledOnlyWhenGiven) {
  Grid g;
  for (int nm = 360; nm <= 730; nm += 5)
    g.push_back(nm);
  const Json spectra = rgb(g);
  ASSERT_EQ(spectra["R"].size(), 75u);
  const Json reply = ommi_reference(*color_, {{"spectra", spectra}, {"wavelengths", g}});
  // Resampled back onto 10 nm, the light is the same as the 10 nm original.
  const Json direct = ommi_reference(*color_, {{"spectra", rgb()}});
  EXPECT_NEAR(reply["white"]["index"].get<double>(), direct["white"]["index"].get<double>(), 1e-3);
  EXPECT_EQ(error_of({{"spectra", spectra}}),
            "SdkError: each spectrum must have one value per wavelength (36 on 380-730 nm / 10 "
            "nm)");
  EXPECT_EQ(error_of({{"spectra", spectra}, {"wavelengths", Json::array()}}),
            "SdkError: each spectrum must have one value per wavelength (36 on 380-730 nm / 10 "
            "nm)");
}

}  // namespace
}  // namespace ov
