// The screen lab's display model: codes to light, and the panel's behaviour over time.
#include "hosts/sim/screen_lab.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "displays/displays.h"
#include "hosts/sim/simulated_instrument.h"
#include "hosts/sim/spectra.h"

namespace ov::sim {

namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double srgb_eotf(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

}  // namespace

std::vector<double> channel_transfer(int code_bits, const std::vector<std::uint16_t>& ramp,
                                     int channel, const DisplayModel& display) {
  const int max_code = (1 << code_bits) - 1;
  // A ramp nobody loaded is the identity.
  const bool loaded = ramp_loaded(ramp);
  const double levels = std::ldexp(1.0, display.lab.bits) - 1;
  std::vector<double> out(static_cast<std::size_t>(max_code) + 1);
  for (int code = 0; code <= max_code; ++code) {
    double v = static_cast<double>(code) / max_code;
    if (loaded) {
      const auto entry = static_cast<std::size_t>(
          std::lround(static_cast<double>(code) * static_cast<double>(ramp.size() - 1) / max_code));
      v = ramp[entry] / 65535.0;
    }
    const auto [black, white] = display.lab.levels;
    v = std::clamp((v * 255 - black) / (white - black), 0.0, 1.0);
    v = std::round(v * levels) / levels;
    out[static_cast<std::size_t>(code)] =
        display.lab.srgb_eotf ? srgb_eotf(v) : std::pow(v, display.gamma[channel]);
  }
  return out;
}

double ellipse_coverage(int x, int y, double cx, double cy, double rx, double ry) {
  if (!(rx > 0 && ry > 0) || x + 1 < cx - rx || x > cx + rx || y + 1 < cy - ry || y > cy + ry)
    return 0;
  auto inside = [&](double px, double py) {
    const double dx = (px - cx) / rx;
    const double dy = (py - cy) / ry;
    return dx * dx + dy * dy <= 1;
  };
  // An ellipse holding all four corners holds the whole pixel; one missing the pixel's point
  // nearest its centre misses the pixel.
  if (inside(x, y) && inside(x + 1, y) && inside(x, y + 1) && inside(x + 1, y + 1))
    return 1;
  if (!inside(std::clamp(cx, 1.0 * x, x + 1.0), std::clamp(cy, 1.0 * y, y + 1.0)))
    return 0;
  constexpr int N = 8;
  int hits = 0;
  for (int j = 0; j < N; ++j) {
    for (int i = 0; i < N; ++i)
      hits += inside(x + (i + 0.5) / N, y + (j + 0.5) / N) ? 1 : 0;
  }
  return static_cast<double>(hits) / (N * N);
}

std::array<double, 3> panel_response(
    const ScreenLabModel& lab, const std::vector<std::pair<double, std::array<double, 3>>>& history,
    const std::array<double, 3>& now_drive, double wall) {
  if (history.empty() || (lab.response_ms <= 0 && lab.dark_response_ms <= 0))
    return now_drive;
  auto state = history.front().second;
  const auto follow = [&](const std::array<double, 3>& target, double seconds) {
    for (std::size_t c = 0; c < 3; ++c) {
      const double dark = 1 - std::clamp(std::max(state[c], target[c]), 0.0, 1.0);
      const double tau_ms = lab.response_ms + lab.dark_response_ms * dark * dark;
      const double kept = tau_ms > 0 ? std::exp(-std::max(seconds, 0.0) * 1000 / tau_ms) : 0.0;
      state[c] = target[c] + (state[c] - target[c]) * kept;
    }
  };
  for (std::size_t i = 1; i < history.size(); ++i)
    follow(history[i - 1].second, history[i].first - history[i - 1].first);
  follow(now_drive, wall - history.back().first);
  return state;
}

Spectrum ScreenLab::reading(const Color& color, const DisplayModel& display,
                            const ScreenSight& sight, double monotonic, double wall) {
  const auto& lab = display.lab;
  const auto primaries = display_primaries(color, display, "rec709");
  std::lock_guard guard(mutex_);
  if (!switched_on_)
    switched_on_ = monotonic;
  if (seed_ != lab.seed) {
    random_.seed(lab.seed);
    seed_ = lab.seed;
  }
  // A new picture: the panel moves towards it from what the painter showed before, for as
  // long as each picture was on the screen.
  const auto shown = panel_response(lab, sight.history, sight.aperture, wall);
  std::array<double, 3> drive{};
  for (std::size_t i = 0; i < 3; ++i)
    drive[i] = shown[i] + lab.flare * sight.surround[i];
  // A white subpixel adds white light wherever all three channels are lit.
  const double common = std::min({drive[0], drive[1], drive[2]});
  for (double& d : drive)
    d += lab.white_subpixel * common;

  // Per channel: the warm-up (with its tint), the primaries' ageing over the hours on, and the
  // corners' loss (with its tint).
  const double on_sec = lab.on_minutes * 60 + (monotonic - *switched_on_);
  const double cold = std::exp(-on_sec / (lab.warmup_minutes * 60));
  const double off2 = sight.off_centre * sight.off_centre;
  std::array<double, 3> channel_gain{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double warm = 1 - (lab.warmup_drop + lab.warmup_tint[i]) * cold;
    const double aged = std::max(1 - lab.ageing[i] * on_sec / 3600, 0.0);
    const double uniform = 1 - (lab.uniformity + lab.corner_tint[i]) * off2;
    channel_gain[i] = std::max(warm * aged * uniform, 0.0);
  }
  // The limiter dims the whole panel when the screen's average picture level asks more power
  // than it allows; dynamic contrast dims the picture as the surround brightens.
  const double apl = sight.apl.value_or(0.0);
  const double limited = apl > lab.limiter ? lab.limiter / apl : 1.0;
  const double surround = (sight.surround[0] + sight.surround[1] + sight.surround[2]) / 3;
  const double dimmed = 1 - lab.dynamic * surround;
  std::normal_distribution<double> normal;
  const double gain = limited * dimmed * (1 + lab.noise * normal(random_));
  // The black level belongs to each channel's light: it takes the channel's gains as well.
  for (std::size_t i = 0; i < 3; ++i)
    drive[i] = (drive[i] + primaries.black_share) * channel_gain[i] * gain - primaries.black_share;
  const double floor = display.white_luminance > 0
                           ? lab.noise_floor * normal(random_) / display.white_luminance
                           : 0.0;
  // Backlight glow: black lifts towards the corners.
  const double glow = display.white_luminance > 0
                          ? lab.glow * off2 * display.black_luminance / display.white_luminance
                          : 0.0;
  const auto white = display_light(primaries, {1, 1, 1});
  auto light = display_light(primaries, drive);
  for (std::size_t k = 0; k < light.size(); ++k)
    light[k] = std::max(light[k] + (floor + glow) * white[k], 0.0);
  return light;
}

Spectrum emission_radiance(Simulation& simulation, const Scene& scene) {
  if (scene.display.source != "screen")
    return display_radiance(simulation.color(), scene.display);
  const auto sight = look_at_screen(scene.display);
  return simulation.screen_lab().reading(simulation.color(), scene.display, sight,
                                         simulation.clock().monotonic(), wall_seconds());
}

}  // namespace ov::sim
