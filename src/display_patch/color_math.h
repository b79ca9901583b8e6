// The colorimetry the display checks and the runs share: a reading's luminance and
// chromaticity, u'v' distances and CIEDE2000 against a reference white.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/json.h"
#include "colorimetry/color.h"

namespace ov {

using Xy = std::array<double, 2>;

// The colorimetry component, loaded on first use.
const Color& patch_color();

// A reading's `Y` (its XYZ's Y when the member is missing).
double reading_y(const Json& reading);
// A reading's `xyz`; a member that is not three numbers fails the command.
Xyz reading_xyz(const Json& reading);
// A reading's `xy`, or nothing when it is missing, null or empty (below the dark floor).
std::optional<Xy> reading_xy(const Json& reading);

// The distance of two chromaticities in the CIE 1976 u'v' diagram; nothing when either is
// missing.
std::optional<double> delta_uv(const std::optional<Xy>& a, const std::optional<Xy>& b);

// CIEDE2000 between two XYZ, both taken to L*a*b* relative to `white`; nothing when the white
// has a component that is not above 0.
std::optional<double> delta_e00(const Xyz& a, const Xyz& b, const Xyz& white);

// JSON of an optional number or chromaticity: null when there is none.
Json json_of(const std::optional<double>& value);
Json json_of(const std::optional<Xy>& xy);

// A level or a code as text, the way printf's %g writes it: 1, 0.5, 0, 0.25.
std::string level_key(double level);

}  // namespace ov
