// Spectral models of the simulated world: a three-primary display, a Planckian room light and
// a brightened paper, each scaled to its photometric target through the colorimetry.
#include "hosts/sim/spectra.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hosts/sim/primaries.h"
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

DisplayPrimaries display_primaries(const Color& color, const DisplayModel& display,
                                   const std::string& fallback) {
  std::array<Spectrum, 3> spd;
  const auto name = display.primaries.value_or(fallback);
  if (display.primary_spectra) {
    spd = *display.primary_spectra;
  } else if (name.empty()) {
    for (int i = 0; i < 3; ++i)
      spd[i] = gaussian(PRIMARIES[i].centre, PRIMARIES[i].width);
  } else {
    const auto& sets = named_primaries();
    const auto set = std::find_if(sets.begin(), sets.end(),
                                  [&](const NamedPrimaries& p) { return p.name == name; });
    if (set == sets.end())
      throw std::runtime_error("unknown display primaries " + name);
    for (int i = 0; i < 3; ++i)
      spd[i].assign(set->rgb[i].begin(), set->rgb[i].end());
  }
  if (display.source == "screen" && display.lab.leakage > 0) {
    // Each colour filter passes a little of the other two primaries' light.
    const auto pure = spd;
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < PIPELINE_GRID.size; ++k)
        spd[i][k] += display.lab.leakage * (pure[(i + 1) % 3][k] + pure[(i + 2) % 3][k]);
    }
  }
  // Weights that mix the primaries to the white's XYZ above black (Cramer's rule on the
  // primaries' XYZ columns).
  const double x = display.white_xy[0];
  const double y = display.white_xy[1];
  const double lum = std::max(display.white_luminance - display.black_luminance, 0.0);
  const Xyz target{x / y * lum, lum, (1 - x - y) / y * lum};
  std::array<Xyz, 3> columns;
  for (int i = 0; i < 3; ++i)
    columns[i] = color.spectral_to_xyz(spd[i], true);
  const double d = det3(columns);
  DisplayPrimaries out;
  for (int i = 0; i < 3; ++i) {
    auto replaced = columns;
    replaced[i] = target;
    const double weight = d != 0 ? det3(replaced) / d : -1;
    if (!(weight >= 0))
      throw std::runtime_error("display white lies outside its primaries' gamut");
    out.rgb[i] = spd[i];
    for (auto& v : out.rgb[i])
      v *= weight;
  }
  out.black_share = lum > 0 ? display.black_luminance / lum : 0.0;
  return out;
}

Spectrum display_light(const DisplayPrimaries& primaries, const std::array<double, 3>& drive) {
  Spectrum out(PIPELINE_GRID.size, 0.0);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < PIPELINE_GRID.size; ++k)
      out[k] += (drive[i] + primaries.black_share) * primaries.rgb[i][k];
  }
  return out;
}

Spectrum display_radiance(const Color& color, const DisplayModel& display) {
  if (display.spectrum)
    return *display.spectrum;
  std::array<double, 3> drive{};
  for (int i = 0; i < 3; ++i)
    drive[i] = std::pow(std::clamp(display.rgb[i], 0.0, 1.0), display.gamma[i]);
  return display_light(display_primaries(color, display, ""), drive);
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
