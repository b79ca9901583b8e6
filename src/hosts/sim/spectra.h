// Spectral models of the simulated world, computed on the pipeline grid (380-730 nm, 10 nm)
// and scaled to their targets through the real colorimetry.
#pragma once

#include <string>

#include "colorimetry/color.h"
#include "hosts/sim/scene.h"

namespace ov::sim {

// Spectral radiance, mW/(nm sr m2), of the display showing `display.rgb`.
Spectrum display_radiance(const Color& color, const DisplayModel& display);
// Spectral irradiance, mW/(nm m2), of the room light at the instrument.
Spectrum light_irradiance(const Color& color, const LightModel& light);
// Reflectance factor of the sample under one measurement condition ("M0", "M1", "M2"; any
// other condition reads like M2, the brightener-free one).
Spectrum sample_reflectance(const SampleModel& sample, const std::string& condition);
// A Planckian radiator's relative spectral power (peak 1) at `kelvin`.
Spectrum planck(double kelvin);

}  // namespace ov::sim
