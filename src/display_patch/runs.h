// The two long runs in the patch window: uniformity (the disc walks a grid of zones and each
// is compared with the centre zone) and stability (one place read at a fixed interval for some
// minutes, each sample sent to the page as an event). Both return data, no verdict.
#pragma once

#include <string_view>

#include "base/json.h"

namespace ov {

class Session;

inline constexpr const char* ZONE_TEXT =
    "Zone {} of {} - place the instrument on the cross, then press Space or click.   Esc stops.";
inline constexpr const char* BACK_TEXT =
    "Uniformity done - place the instrument back on the cross, then press Space or click.";
inline constexpr double STABILITY_MAX_MIN = 120.0;
inline constexpr double STABILITY_MIN_INTERVAL_S = 5.0;
inline constexpr double SETTLED_BAND = 0.002;
inline constexpr int MAX_GRID_SIDE = 9;

Json uniformity(Session& session, const Json& command);
Json stability(Session& session, const Json& command);

}  // namespace ov
