// The primaries a simulated display can be built from: named sets of measured example
// displays, as relative spectral radiance (peak 1) on the pipeline grid.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "colorimetry/color.h"

namespace ov::sim {

struct NamedPrimaries {
  std::string name;                           // "rec709", "dcip3", "rec2020_075" ... "rec2020_100"
  std::array<std::array<double, 36>, 3> rgb;  // red, green, blue
};

// Every named set, in a fixed order (generated from the example displays' spectra).
const std::vector<NamedPrimaries>& named_primaries();

}  // namespace ov::sim
