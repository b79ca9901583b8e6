// A display for the checks and runs to measure: the MEASURE hook answers from what the
// stand-in painter was last told to paint (its rgb, surround and move lines), through a small
// model of a panel with the faults the checks look for. Time is a test clock.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "runtime/hooks.h"
#include "support/fake_clock.h"

namespace ov {

struct Panel {
  double black_y = 0.1;
  // Multipliers of successive reads of white on black (settling, a stability series).
  std::vector<double> white_series;
  double leak = 0;            // Y added to black on a white surround
  double white_surround = 0;  // relative change of white on a white surround
  double black_surround = 0;  // relative change of black on a white surround
  bool video_low = false;     // codes up to 16 read like 0
  bool video_high = false;    // codes from 235 read like 255
  double limiter = 0;         // loss when more than one channel is lit
  double y_scale = 1;         // drift of the whole output
  double x_scale = 1;         // drift of X alone (chromaticity)
  // Gain at the disc's place (fractions of the screen); 1 everywhere when empty.
  std::function<double(double, double)> zone_gain;
  // A slow panel: each channel's light follows the colours painted (`paints`: when, and the
  // codes) with this time constant in seconds, up to `now()`; 0: at once.
  double response_s = 0;
  const std::vector<std::pair<double, std::array<double, 3>>>* paints = nullptr;
  std::function<double()> now;

  // The reading of `codes` (0..255) on `surround` codes with the disc at fx, fy.
  Json reading(const std::array<double, 3>& codes, const std::array<double, 3>& surround, double fx,
               double fy) {
    static constexpr double M[3][3] = {
        {41.24, 35.76, 18.05}, {21.26, 71.52, 7.22}, {1.93, 11.92, 95.05}};
    const double lo = video_low ? 16 : 0;
    const double hi = video_high ? 235 : 255;
    const auto drive = [&](const std::array<double, 3>& painted) {
      std::array<double, 3> out{};
      for (std::size_t c = 0; c < 3; ++c)
        out[c] = std::pow(std::clamp((painted[c] - lo) / (hi - lo), 0.0, 1.0), 2.2);
      return out;
    };
    std::array<double, 3> linear = drive(codes);
    if (response_s > 0 && paints != nullptr && !paints->empty() && now) {
      // Each paint pulls the light towards its colour for as long as it showed.
      std::array<double, 3> state = drive(paints->front().second);
      for (std::size_t i = 1; i <= paints->size(); ++i) {
        const bool last = i == paints->size();
        const double until = last ? now() : (*paints)[i].first;
        const auto target = drive((*paints)[i - 1].second);
        const double kept = std::exp(-(until - (*paints)[i - 1].first) / response_s);
        for (std::size_t c = 0; c < 3; ++c)
          state[c] = target[c] + (state[c] - target[c]) * kept;
      }
      linear = state;
    }
    int lit = 0;
    for (std::size_t c = 0; c < 3; ++c)
      lit += codes[c] > 0;
    const bool white_surround_on = surround[0] > 0;
    double gain = (lit > 1 ? 1 - limiter : 1) * (white_surround_on ? 1 + white_surround : 1);
    const bool full_white = codes[0] == 255 && codes[1] == 255 && codes[2] == 255;
    if (full_white && !white_surround_on && !white_series.empty())
      gain *= white_series[std::min(whites_read++, white_series.size() - 1)];
    double black = black_y * (white_surround_on ? 1 + black_surround : 1);
    if (white_surround_on)
      black += leak;
    static constexpr std::array<double, 3> BLACK_TINT{0.9505, 1.0, 1.089};
    std::array<double, 3> xyz{};
    for (std::size_t i = 0; i < 3; ++i)
      xyz[i] = gain * (M[i][0] * linear[0] + M[i][1] * linear[1] + M[i][2] * linear[2]) +
               black * BLACK_TINT[i];
    const double place = zone_gain ? zone_gain(fx, fy) : 1.0;
    for (double& v : xyz)
      v *= y_scale * place;
    xyz[0] *= x_scale;
    const double sum = xyz[0] + xyz[1] + xyz[2];
    const Json xy = xyz[1] >= 0.5 ? Json::array({xyz[0] / sum, xyz[1] / sum}) : Json();
    return Json{{"Y", xyz[1]}, {"xy", xy}, {"xyz", {xyz[0], xyz[1], xyz[2]}}, {"seq", ++seq}};
  }

  std::size_t whites_read = 0;
  int seq = 0;
};

// Three numbers after the first word of `line`.
inline std::array<double, 3> numbers_of(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  std::array<double, 3> out{};
  in >> word >> out[0] >> out[1] >> out[2];
  return out;
}

// Installs MEASURE: each reading is the panel's answer to the stand-in's last lines.
inline void measure_panel(Panel& panel, std::function<std::vector<std::string>()> sent) {
  MEASURE = [&panel, sent](const Json&) -> HandlerResult {
    std::array<double, 3> rgb{}, surround{};
    std::array<double, 3> at{0.5, 0.5, 0};
    for (const std::string& line : sent()) {
      if (line.rfind("rgb ", 0) == 0)
        rgb = numbers_of(line);
      else if (line.rfind("surround ", 0) == 0)
        surround = numbers_of(line);
      else if (line.rfind("move ", 0) == 0)
        at = numbers_of(line + " 0");
    }
    return panel.reading(rgb, surround, at[0], at[1]);
  };
}

}  // namespace ov
