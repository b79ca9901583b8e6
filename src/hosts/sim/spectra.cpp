// Spectral models of the simulated world: a three-primary display, a Planckian room light and
// a brightened paper, each scaled to its photometric target through the colorimetry.
#include "hosts/sim/spectra.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "readings/readings.h"

namespace ov::sim {

namespace {

double nm(int i) {
  return PIPELINE_GRID.nm(i);
}

Spectrum gaussian(double centre, double width) {
  Spectrum s(PIPELINE_GRID.size);
  for (int i = 0; i < PIPELINE_GRID.size; ++i) {
    const double d = (nm(i) - centre) / width;
    s[i] = std::exp(-0.5 * d * d);
  }
  return s;
}

// The primaries of a typical LED-backlit LCD: a narrow blue, broader green and red.
struct Primary {
  double centre;
  double width;
};
constexpr Primary PRIMARIES[3] = {{612.0, 16.0}, {538.0, 24.0}, {452.0, 11.0}};

double det3(const std::array<Xyz, 3>& c) {
  return c[0][0] * (c[1][1] * c[2][2] - c[2][1] * c[1][2]) -
         c[1][0] * (c[0][1] * c[2][2] - c[2][1] * c[0][2]) +
         c[2][0] * (c[0][1] * c[1][2] - c[1][1] * c[0][2]);
}

}  // namespace

Spectrum display_radiance(const Color& color, const DisplayModel& display) {
  if (display.spectrum)
    return *display.spectrum;
  // Weights that mix the primaries to the white's XYZ above black (Cramer's rule on the
  // primaries' XYZ columns).
  const double x = display.white_xy[0];
  const double y = display.white_xy[1];
  const double lum = std::max(display.white_luminance - display.black_luminance, 0.0);
  const Xyz target{x / y * lum, lum, (1 - x - y) / y * lum};
  std::array<Spectrum, 3> spd;
  std::array<Xyz, 3> columns;
  for (int i = 0; i < 3; ++i) {
    spd[i] = gaussian(PRIMARIES[i].centre, PRIMARIES[i].width);
    columns[i] = color.spectral_to_xyz(spd[i], true);
  }
  const double d = det3(columns);
  std::array<double, 3> weight{};
  for (int i = 0; i < 3; ++i) {
    auto replaced = columns;
    replaced[i] = target;
    weight[i] = det3(replaced) / d;
    if (weight[i] < 0)
      throw std::runtime_error("display white lies outside its primaries' gamut");
  }
  const double black_share = lum > 0 ? display.black_luminance / lum : 0.0;
  Spectrum out(PIPELINE_GRID.size, 0.0);
  for (int i = 0; i < 3; ++i) {
    const double drive = std::pow(std::clamp(display.rgb[i], 0.0, 1.0), display.gamma);
    for (int k = 0; k < PIPELINE_GRID.size; ++k)
      out[k] += (drive + black_share) * weight[i] * spd[i][k];
  }
  return out;
}

Spectrum planck(double kelvin) {
  constexpr double c2 = 1.4388e-2;  // m K
  Spectrum s(PIPELINE_GRID.size);
  for (int i = 0; i < PIPELINE_GRID.size; ++i) {
    const double lambda = nm(i) * 1e-9;
    s[i] = 1.0 / (std::pow(lambda, 5) * (std::exp(c2 / (lambda * kelvin)) - 1.0));
  }
  const double peak = *std::max_element(s.begin(), s.end());
  for (auto& v : s)
    v /= peak;
  return s;
}

Spectrum light_irradiance(const Color& color, const LightModel& light) {
  if (light.spectrum)
    return *light.spectrum;
  auto s = planck(light.cct);
  const double y = color.spectral_to_xyz(s, true)[1];
  for (auto& v : s)
    v = y > 0 ? v * light.lux / y : 0.0;
  return s;
}

Spectrum sample_reflectance(const SampleModel& sample, const std::string& condition) {
  for (const auto& [name, spectrum] : sample.spectra) {
    if (name == condition)
      return spectrum;
  }
  if (sample.reflectance)
    return *sample.reflectance;
  // Bright office paper: flat near 0.88, falling into the violet, with the blue emission of
  // its optical brightener. M1 (D50 with its full UV share) excites the brightener most, M0
  // (tungsten, a little UV) less, M2 (UV cut) not at all.
  double excitation = 0.0;
  if (condition == "M1")
    excitation = 1.0;
  if (condition == "M0")
    excitation = 0.5;
  const auto bump = gaussian(440.0, 16.0);
  Spectrum s(PIPELINE_GRID.size);
  for (int i = 0; i < PIPELINE_GRID.size; ++i) {
    const double base = 0.885 - 0.30 * std::exp(-(nm(i) - 380.0) / 22.0);
    s[i] = std::min(base + 0.12 * sample.brightener * excitation * bump[i], 1.2);
  }
  return s;
}

}  // namespace ov::sim
