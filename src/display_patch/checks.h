// display_check: five tests of how the display behaves, run in the open patch window with the
// host's own emission measurement. Each answers its numbers, a verdict word and a sentence for
// the operator.
#pragma once

#include <array>
#include <string_view>

#include "base/json.h"

namespace ov {

class Session;

inline constexpr double SETTLE_TOL = 0.002;
inline constexpr double SURROUND_WHITE_TOL = 0.03;
inline constexpr double SURROUND_BLACK_TOL = 0.25;
inline constexpr double LEAK_BLACK = 1.0;
inline constexpr double LEAK_WHITE_BOUND = 0.05;
inline constexpr double RANGE_RATIO_MIN = 0.12;
inline constexpr double ADDITIVITY_DE_MAX = 1.5;
inline constexpr double DRIFT_Y_TOL = 0.005;
inline constexpr double DRIFT_UV_TOL = 0.001;
inline constexpr std::array<std::string_view, 5> CHECKS{"settling", "surround", "range",
                                                        "additivity", "drift"};
// The smallest change of black, cd/m2, that counts as a change: an instrument resolves black
// no finer (a good colorimeter repeats a black reading to about 0.005 cd/m2, a
// spectrophotometer worse), so a relative change of a very low black is noise.
inline constexpr double BLACK_RESOLUTION = 0.02;
// Settling starts from black shown this long, so that its reads measure the rise to white.
inline constexpr int SETTLING_BLACK_MS = 5000;
// Two whites are taken at the same place when the disc centres differ by no more than this
// share of the screen in either direction.
inline constexpr double SAME_PLACE = 0.005;
inline constexpr int WHITE_SETTLE_MS = 4000;
inline constexpr int BLACK_SETTLE_MS = 2000;

// Runs the checks the command asks for (all five when it names none) in the order of CHECKS.
Json display_check(Session& session, const Json& command);

// Whether the painter's transfer table is the identity ramp: null when it reported none.
Json gamma_table_linear(const Json& painter_info);

}  // namespace ov
