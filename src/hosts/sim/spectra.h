// Spectral models of the simulated world, computed on the pipeline grid (380-730 nm, 10 nm)
// and scaled to their targets through the real colorimetry.
#pragma once

#include <array>
#include <string>

#include "colorimetry/color.h"
#include "hosts/sim/scene.h"

namespace ov::sim {

// A display's three primaries, each scaled so that full drive of all three gives its white
// above black, and the share of the white that black adds to every primary.
struct DisplayPrimaries {
  std::array<Spectrum, 3> rgb;
  double black_share = 0;
};
// Scales the display's primaries (`fallback` names the set when the scene names none: ""
// for the Gaussian LED primaries). Throws std::runtime_error when the white lies outside
// their gamut.
DisplayPrimaries display_primaries(const Color& color, const DisplayModel& display,
                                   const std::string& fallback);
// The light of linear drives (0 black .. 1 full) of the three primaries.
Spectrum display_light(const DisplayPrimaries& primaries, const std::array<double, 3>& drive);

// Spectral radiance, mW/(nm sr m2), of the display showing the fixed colour `display.rgb`.
Spectrum display_radiance(const Color& color, const DisplayModel& display);
// Spectral irradiance, mW/(nm m2), of the room light at the instrument.
Spectrum light_irradiance(const Color& color, const LightModel& light);
// Reflectance factor of the sample under one measurement condition ("M0", "M1", "M2"; any
// other condition reads like M2, the brightener-free one).
Spectrum sample_reflectance(const SampleModel& sample, const std::string& condition);
// A Planckian radiator's relative spectral power (peak 1) at `kelvin`.
Spectrum planck(double kelvin);

}  // namespace ov::sim
