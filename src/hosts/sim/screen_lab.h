// The screen lab: simulated instruments measuring what the X server's screen really shows.
// The lab finds where the instrument sits (the painter's disc by default), reads the pixels
// under its aperture and around it, and turns them into light through a display model: the
// CRTC's gamma ramp, the panel's bit depth and EOTF, its primaries, black level and leakage,
// non-uniformity, flare, warm-up, response time and noise.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "colorimetry/color.h"
#include "hosts/sim/scene.h"

namespace ov::sim {

class Simulation;

// The light an emission reading sees now: the display's fixed colour, or with `source`
// "screen" the lab's reading of the screen. Every simulated instrument that measures emission
// calls this. Throws std::runtime_error naming the problem (no X display, the display does not
// answer, the white outside the primaries' gamut).
Spectrum emission_radiance(Simulation& simulation, const Scene& scene);

// One look at the screen under the instrument, as the window system reports it.
struct ScreenSight {
  std::array<double, 3> aperture{};  // mean linear drive of each primary under the aperture
  std::array<double, 3> surround{};  // mean linear drive of the ring that adds flare
  double off_centre = 0;             // distance from the monitor's centre: 0 centre, 1 corner
  std::optional<double> painted;     // the painter's last paint, seconds since 1970
  std::string where;                 // where the instrument sits, for messages
  // What the painter showed under the aperture, oldest first: when each picture came
  // (seconds since 1970) and its mean linear drive there. Empty without a painter.
  std::vector<std::pair<double, std::array<double, 3>>> history;
  // The whole monitor's average picture level (mean linear drive, 0..1), when the panel's
  // limiter needs it.
  std::optional<double> apl;
};

// Looks at the screen of the X server DISPLAY names (per system: elsewhere the lab is not
// available). The look runs apart from the process and is abandoned after `limit`, so a
// server that stops answering cannot hang a measurement. Throws std::runtime_error naming the
// problem.
ScreenSight look_at_screen(const DisplayModel& display,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));

// The linear drive (0..1) of every code 0 .. 2^code_bits - 1 of one channel: through the
// CRTC's gamma ramp (`ramp` as 16-bit entries; empty or all zero: not loaded, the identity),
// quantised to the panel's bit depth, then through the EOTF.
std::vector<double> channel_transfer(int code_bits, const std::vector<std::uint16_t>& ramp,
                                     int channel, const DisplayModel& display);

// The share (0..1) of the pixel [x, x+1) x [y, y+1) inside the ellipse of centre cx, cy and
// radii rx, ry.
double ellipse_coverage(int x, int y, double cx, double cy, double rx, double ry);

// What a slow panel shows now: its light starts at the oldest picture of `history` and follows
// each picture for as long as it was on the screen, the last one (`now_drive`, what the
// pixels hold now) until `wall`. Each channel moves exponentially with the time constant
// response_ms, longer by dark_response_ms towards dark levels.
std::array<double, 3> panel_response(
    const ScreenLabModel& lab, const std::vector<std::pair<double, std::array<double, 3>>>& history,
    const std::array<double, 3>& now_drive, double wall);

// The lab's memory between readings: when the panel was switched on, and the noise generator.
// One per simulation. What the panel shows comes from the painter's paint history, not from
// what was read before.
class ScreenLab {
 public:
  // The light of one reading, given what the screen shows (`sight`), the time now on the
  // simulation's clock and on the wall clock (seconds since 1970, the painter's time base).
  Spectrum reading(const Color& color, const DisplayModel& display, const ScreenSight& sight,
                   double monotonic, double wall);

 private:
  std::mutex mutex_;
  std::optional<double> switched_on_;  // monotonic seconds
  std::optional<unsigned long long> seed_;
  std::mt19937_64 random_;
};

}  // namespace ov::sim
