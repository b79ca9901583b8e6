// Modelled spectra of display technologies (and broad-band lights) for the OMMI category table
// in docs/colorimetry.md. Emission bands are Gaussians given by peak and full width at half
// maximum, from published values (sources in the docs); LCD primaries are a backlight seen
// through a common set of modelled pigment colour filters. Spectra are built at 1 nm over
// 380-780 nm and put on the pipeline grid by the 10 nm band-pass of shared_data.h.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "colorimetry/colorimetry.h"
#include "shared_data.h"

namespace ov::testdata {

struct Band {
  double peak_nm, fwhm_nm, weight;
};

inline constexpr int MODEL_FIRST_NM = 380;
inline constexpr int MODEL_LAST_NM = 780;

inline std::vector<double> bands_1nm(const std::vector<Band>& bands) {
  std::vector<double> out;
  for (int nm = MODEL_FIRST_NM; nm <= MODEL_LAST_NM; ++nm) {
    double v = 0;
    for (const Band& b : bands) {
      const double d = (nm - b.peak_nm) / b.fwhm_nm;
      v += b.weight * std::exp(-4 * std::log(2.0) * d * d);
    }
    out.push_back(v);
  }
  return out;
}

// Pigment colour filters of an LCD: blue and green band-passes, red long-pass, each with a
// 2 % floor of leakage.
inline double filter(char primary, double nm) {
  auto gauss = [](double x, double peak, double fwhm) {
    const double d = (x - peak) / fwhm;
    return std::exp(-4 * std::log(2.0) * d * d);
  };
  switch (primary) {
    case 'B':
      return 0.02 + 0.83 * gauss(nm, 455, 100);
    case 'G':
      return 0.02 + 0.83 * gauss(nm, 530, 95);
    default:
      return 0.02 + 0.90 / (1 + std::exp(-(nm - 595) / 8.0));
  }
}

struct Primaries {
  ov::Spectrum r, g, b;
};

inline Primaries emissive(const std::vector<Band>& r, const std::vector<Band>& g,
                          const std::vector<Band>& b) {
  return {band_10nm(bands_1nm(r), MODEL_FIRST_NM), band_10nm(bands_1nm(g), MODEL_FIRST_NM),
          band_10nm(bands_1nm(b), MODEL_FIRST_NM)};
}

inline Primaries through_filters(const std::vector<Band>& backlight) {
  const std::vector<double> light = bands_1nm(backlight);
  Primaries p;
  for (char c : {'R', 'G', 'B'}) {
    std::vector<double> seen(light.size());
    for (std::size_t i = 0; i < light.size(); ++i)
      seen[i] = light[i] * filter(c, MODEL_FIRST_NM + static_cast<double>(i));
    (c == 'R' ? p.r : c == 'G' ? p.g : p.b) = band_10nm(seen, MODEL_FIRST_NM);
  }
  return p;
}

// The primaries scaled so that R + G + B has the CIE 1931 chromaticity of D65, as a display
// calibrated to D65 shows its white.
inline Primaries balanced_to_d65(const Primaries& p) {
  using colorimetry::spectral_to_xyz;
  const auto r = spectral_to_xyz(p.r, false), g = spectral_to_xyz(p.g, false),
             b = spectral_to_xyz(p.b, false);
  // D65 white, Y = 1 (CIE 15:2004 x, y = 0.31272, 0.32903).
  const double x = 0.31272, y = 0.32903;
  const double w[3] = {x / y, 1, (1 - x - y) / y};
  const double m[3][3] = {{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  double k[3];
  for (int c = 0; c < 3; ++c) {
    double mc[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        mc[i][j] = j == c ? w[i] : m[i][j];
    }
    k[c] = det(mc) / det(m);
  }
  Primaries out = p;
  for (int i = 0; i < colorimetry::PIPELINE_SIZE; ++i) {
    out.r[i] *= k[0];
    out.g[i] *= k[1];
    out.b[i] *= k[2];
  }
  return out;
}

inline ov::Spectrum white_of(const Primaries& p) {
  ov::Spectrum w(colorimetry::PIPELINE_SIZE);
  for (int i = 0; i < colorimetry::PIPELINE_SIZE; ++i)
    w[i] = p.r[i] + p.g[i] + p.b[i];
  return w;
}

struct Technology {
  std::string name;
  Primaries primaries;  // balanced to D65
};

// The display technologies of the category table, in its order.
inline std::vector<Technology> display_technologies() {
  const Band blue_led{450, 20, 1};
  std::vector<Technology> out;
  // CRT, P22 phosphors: ZnS:Ag blue, ZnS:Cu,Al green, Y2O2S:Eu red (line spectrum).
  out.push_back(
      {"CRT (P22 phosphors)", emissive({{626, 4, 1}, {616, 4, 0.4}, {595, 4, 0.1}, {705, 4, 0.15}},
                                       {{530, 80, 1}}, {{450, 50, 1}})});
  // CCFL backlight: mercury lines, BAM blue, LAP (Tb) green lines, YOX (Eu) red lines.
  out.push_back({"CCFL LCD", through_filters({{405, 2, 0.15},
                                              {436, 2, 0.35},
                                              {450, 50, 0.5},
                                              {488, 8, 0.25},
                                              {543, 8, 1},
                                              {585, 8, 0.15},
                                              {611, 5, 1},
                                              {593, 5, 0.12},
                                              {627, 5, 0.15},
                                              {710, 5, 0.05}})});
  // White LED: InGaN blue and the broad YAG:Ce phosphor.
  out.push_back({"white-LED (YAG) LCD", through_filters({blue_led, {560, 120, 0.45}})});
  // Blue LED, beta-SiAlON:Eu green, K2SiF6:Mn4+ (KSF/PFS) red lines.
  out.push_back(
      {"KSF/PFS LCD",
       through_filters({blue_led, {535, 55, 0.45}, {613, 4, 0.2}, {631, 4, 0.6}, {648, 4, 0.35}})});
  // Blue LED with green and red quantum dots (CdSe).
  out.push_back({"quantum-dot LCD", through_filters({blue_led, {532, 25, 0.6}, {630, 30, 0.6}})});
  // RGB OLED (top-emitting, microcavity).
  out.push_back({"OLED", emissive({{620, 35, 1}}, {{530, 35, 1}}, {{462, 25, 1}})});
  // RGB laser (projector).
  out.push_back({"laser", emissive({{638, 1.5, 1}}, {{532, 1.5, 1}}, {{465, 1.5, 1}})});
  for (auto& t : out)
    t.primaries = balanced_to_d65(t.primaries);
  return out;
}

}  // namespace ov::testdata
