// The display checks. Every reading is a measured read of the session, so each counts as a
// shown patch and may bring a re-placement or a calibration in the window with it. Every white
// read joins the session's whites; the first of a run is the reference of the drift check.
#include "display_patch/checks.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/members.h"
#include "display_patch/color_math.h"
#include "display_patch/display_match.h"
#include "display_patch/session.h"
#include "readings/readings.h"

namespace ov {

namespace {

using Rgb = std::array<double, 3>;
constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb WHITE{1, 1, 1};

Json result(bool good, const char* bad_word, const std::string& good_note,
            const std::string& bad_note) {
  return Json{{"verdict", good ? "ok" : bad_word}, {"note", good ? good_note : bad_note}};
}

void add_verdict(Json& out, const Json& verdict) {
  for (const auto& [key, value] : verdict.items())
    out[key] = value;
}

// (b - a) / a, failing rather than dividing by a luminance that is not above 0.
double relative_change(double a, double b, std::string_view check) {
  if (!(a > 0))
    throw PatchError(fmt::format(
        "the {} check read a luminance of {:g} where it compares against it: is the instrument "
        "on the patch?",
        check, a));
  return (b - a) / a;
}

class Checks {
 public:
  Checks(Session& session, int white_settle_ms)
      : session_(session), white_settle_ms_(white_settle_ms) {}

  Json settling() {
    static constexpr std::array<int, 4> SETTLES{1000, 1000, 2000, 4000};
    static constexpr std::array<double, 4> AT_S{1.0, 2.0, 4.0, 8.0};
    // From a known state: black long enough for the panel to fall, then the rise to white.
    session_.read_show(BLACK, SETTLING_BLACK_MS);
    Json reads = Json::array();
    std::array<double, 4> y{};
    for (std::size_t i = 0; i < SETTLES.size(); ++i) {
      const Json white = white_read(SETTLES[i]);
      y[i] = white["Y"].get<double>();
      reads.push_back(Json{{"at_s", AT_S[i]}, {"Y", white["Y"]}, {"xy", white["xy"]}});
    }
    const double late = relative_change(y[2], y[3], "settling");
    const double whole = relative_change(y[0], y[3], "settling");
    Json out{{"reads", reads}, {"change_4_to_8_s", late}, {"change_1_to_8_s", whole}};
    add_verdict(out, result(std::abs(late) < SETTLE_TOL, "warn", "the white is steady after 4 s",
                            fmt::format("the white still moves after 4 s ({:+.2f} % from 4 to 8 "
                                        "s) - give it longer",
                                        100 * late)));
    return out;
  }

  Json surround() {
    const double w0 = last_white_y();
    const double w1 = reading_y(session_.read(WHITE, white_settle_ms_, WHITE));
    const double w2 = white_read(white_settle_ms_)["Y"].get<double>();
    const double k0 = reading_y(session_.read(BLACK, BLACK_SETTLE_MS, BLACK));
    const double k1 = reading_y(session_.read(BLACK, BLACK_SETTLE_MS, WHITE));
    const double k2 = reading_y(session_.read(BLACK, BLACK_SETTLE_MS, BLACK));
    const double wc = relative_change((w0 + w2) / 2, w1, "surround");
    const double kd = (k0 + k2) / 2;
    const double kc = (k1 - kd) / std::max(kd, 0.0001);
    // A change of black smaller than the instrument resolves is noise, however large relative to
    // a black near zero.
    const bool black_moved = std::abs(k1 - kd) > BLACK_RESOLUTION;
    const bool leak = black_moved && kc > LEAK_BLACK && std::abs(wc) < LEAK_WHITE_BOUND;
    const bool dynamic = !leak && (std::abs(wc) > SURROUND_WHITE_TOL ||
                                   (black_moved && std::abs(kc) > SURROUND_BLACK_TOL));
    Json out{{"white_Y", {w0, w1, w2}}, {"black_Y", {k0, k1, k2}}, {"white_change", wc},
             {"black_change", kc},      {"light_leak", leak},      {"dynamic", dynamic}};
    if (leak)
      add_verdict(out, result(false, "bad", "",
                              "light reaches the sensor from around the patch: the instrument is "
                              "not flat on the glass, or its diffuser is over the lens"));
    else
      add_verdict(out, result(!dynamic, "bad", "no surround dependence",
                              "the display renders a colour by what surrounds it - dynamic "
                              "contrast, local dimming, ABL or an ambient sensor is on"));
    return out;
  }

  Json range() {
    const double y255 = last_white_y();
    const double y0 = reading_y(session_.read(BLACK, BLACK_SETTLE_MS));
    static constexpr std::array<int, 5> CODES{8, 16, 24, 235, 247};
    std::array<double, 5> y{};
    for (std::size_t i = 0; i < CODES.size(); ++i) {
      const double v = CODES[i] / 255.0;
      y[i] = reading_y(session_.read({v, v, v}, DEFAULT_SETTLE_MS));
    }
    const auto [y8, y16, y24, y235, y247] = y;
    const double span = y255 - y0;
    const double low = (y16 - y0) / std::max(0.000001, y24 - y0);
    const double high = (y255 - y247) / std::max(0.000001, y255 - y235);
    const bool crush = y24 - y0 < 0.001 * span || low < RANGE_RATIO_MIN;
    const bool clip = y255 - y235 < 0.01 * span || high < RANGE_RATIO_MIN;
    Json levels{{"0", y0},     {"8", y8},     {"16", y16},  {"24", y24},
                {"235", y235}, {"247", y247}, {"255", y255}};
    Json out{{"Y", levels},
             {"low_ratio", low},
             {"high_ratio", high},
             {"black_crush", crush},
             {"white_clip", clip}};
    const char* codes = crush && clip ? "up to 16 and from 235" : crush ? "up to 16" : "from 235";
    const char* what = crush && clip ? "crushed and clipped"
                       : crush       ? "crushed into black"
                                     : "clipped into white";
    add_verdict(out, result(!crush && !clip, "bad", "the full range reaches the panel",
                            fmt::format("codes {} are {} - the chain maps full range onto video "
                                        "levels (HDMI limited range) or the display's black/white "
                                        "level is set wrong",
                                        codes, what)));
    return out;
  }

  Json additivity() {
    const Json black = session_.read(BLACK, DEFAULT_SETTLE_MS);
    const Xyz k = reading_xyz(black);
    const Xyz r = reading_xyz(session_.read({1, 0, 0}, DEFAULT_SETTLE_MS));
    const Xyz g = reading_xyz(session_.read({0, 1, 0}, DEFAULT_SETTLE_MS));
    const Xyz b = reading_xyz(session_.read({0, 0, 1}, DEFAULT_SETTLE_MS));
    const Xyz w = reading_xyz(white_read(white_settle_ms_));
    // The black level is in each of the three primaries: count it once.
    Xyz predicted{};
    Json ratio = Json::array();
    for (std::size_t i = 0; i < 3; ++i) {
      predicted[i] = r[i] + g[i] + b[i] - 2 * k[i];
      ratio.push_back(w[i] != 0 ? Json(predicted[i] / w[i]) : Json());
    }
    const auto de = delta_e00(w, predicted, w);
    if (!de)
      throw PatchError(
          "the additivity check read a white with a component of 0: is the instrument on the "
          "patch?");
    const Json primaries{{"R", chromaticity(r)}, {"G", chromaticity(g)}, {"B", chromaticity(b)}};
    Json out{{"ratio_xyz", ratio},
             {"de00", *de},
             {"primaries_xy", primaries},
             {"black_Y", reading_y(black)}};
    add_verdict(out, result(*de <= ADDITIVITY_DE_MAX, "bad",
                            fmt::format("the channels add up (R+G+B predict white within {:.2f} "
                                        "dE00): a matrix/TRC model holds",
                                        *de),
                            fmt::format("the channels do not add up ({:.2f} dE00): the display "
                                        "processes colour non-additively; a matrix/TRC profile "
                                        "will not predict mixtures well",
                                        *de)));
    return out;
  }

  Json drift() {
    // The reference is the first white taken where the disc is now: whites from two places
    // differ by the screen's non-uniformity, not by drift.
    const auto here = first_white_here();
    if (!here) {
      const bool first = session_.whites.empty();
      const Json white = white_read(white_settle_ms_);
      return Json{{"reference", true},
                  {"Y", white["Y"]},
                  {"xy", white["xy"]},
                  {"verdict", "ok"},
                  {"note", first ? "first white of the run recorded; ask for drift again at the end"
                                 : "first white at this place recorded; ask for drift again at "
                                   "the end"}};
    }
    const Json reference = *here;
    const Json white = white_read(white_settle_ms_);
    const double t0 = reference["t"].get<double>();
    const double minutes = (white["t"].get<double>() - t0) / 60.0;
    const double dy =
        relative_change(reference["Y"].get<double>(), white["Y"].get<double>(), "drift");
    const double duv = delta_uv(reading_xy(reference), reading_xy(white)).value_or(0.0);
    Json whites = Json::array();
    for (const Json& w : session_.whites)
      if (same_place(w))
        whites.push_back(
            Json{{"t_s", round_to(w["t"].get<double>() - t0, 1)}, {"Y", w["Y"]}, {"xy", w["xy"]}});
    Json out{{"minutes", minutes}, {"Y_change", dy}, {"delta_uv", duv}, {"whites", whites}};
    add_verdict(out, result(std::abs(dy) < DRIFT_Y_TOL && duv < DRIFT_UV_TOL, "warn",
                            fmt::format("the white held over {:.1f} min (Y {:+.2f} %, du'v' "
                                        "{:.4f})",
                                        minutes, 100 * dy, duv),
                            fmt::format("the white drifted over {:.1f} min (Y {:+.2f} %, du'v' "
                                        "{:.4f}) - the display is not stable enough for a "
                                        "repeatable profile",
                                        minutes, 100 * dy, duv)));
    return out;
  }

 private:
  // A white on black, recorded among the session's whites. A white without chromaticity is
  // below the dark floor: nothing later can be compared with it.
  Json white_read(int settle_ms) {
    const Json reading = session_.read(WHITE, settle_ms);
    const auto xy = reading_xy(reading);
    const double y = reading_y(reading);
    if (!xy)
      throw PatchError(fmt::format(
          "the white read Y {:g}, below the dark floor: put the instrument on the patch", y));
    const Xyz xyz = reading_xyz(reading);
    Json white{{"t", session_.epoch_seconds()},
               {"Y", y},
               {"xy", json_of(xy)},
               {"xyz", {xyz[0], xyz[1], xyz[2]}},
               {"at", place()}};
    session_.whites.push_back(white);
    return white;
  }

  // The last white taken where the disc is now, else a new one.
  double last_white_y() {
    for (auto it = session_.whites.rbegin(); it != session_.whites.rend(); ++it)
      if (same_place(*it))
        return (*it)["Y"].get<double>();
    return white_read(white_settle_ms_)["Y"].get<double>();
  }

  std::optional<Json> first_white_here() const {
    for (const Json& w : session_.whites)
      if (same_place(w))
        return w;
    return std::nullopt;
  }

  // Where the disc is: its centre as fractions of the screen, or null when nobody said.
  Json place() const {
    const auto& p = session_.position;
    return p ? Json::array({(*p)[0], (*p)[1]}) : Json();
  }

  bool same_place(const Json& white) const {
    const Json here = place();
    const Json there = white.value("at", Json());
    if (here.is_null() || there.is_null())
      return here.is_null() && there.is_null();
    return std::abs(here[0].get<double>() - there[0].get<double>()) <= SAME_PLACE &&
           std::abs(here[1].get<double>() - there[1].get<double>()) <= SAME_PLACE;
  }

  static Json chromaticity(const Xyz& xyz) {
    if (!(xyz[0] + xyz[1] + xyz[2] > 0))
      return Json();
    const auto xy = patch_color().xyz_to_xy(xyz);
    return Json::array({xy[0], xy[1]});
  }

  Session& session_;
  int white_settle_ms_;
};

int verdict_rank(const Json& check) {
  const auto it = check.find("verdict");
  if (it == check.end() || !it->is_string())
    return 0;
  if (*it == "warn")
    return 1;
  if (*it == "bad")
    return 2;
  return 0;
}

// The names the command asks for, checked against the five.
std::vector<std::string> requested_checks(const Json& value) {
  if (value.is_null() || (value.is_array() && value.empty()))
    return {CHECKS.begin(), CHECKS.end()};
  if (!value.is_array())
    throw RequestError("checks must be a list of check names, not " + excerpt_json(value));
  std::vector<std::string> names;
  std::vector<std::string> unknown;
  for (const Json& item : value) {
    const std::string name = item.is_string() ? item.get<std::string>() : item.dump();
    if (std::find(CHECKS.begin(), CHECKS.end(), name) == CHECKS.end()) {
      if (std::find(unknown.begin(), unknown.end(), name) == unknown.end())
        unknown.push_back(name);
    } else {
      names.push_back(name);
    }
  }
  if (!unknown.empty())
    throw PatchError(fmt::format("unknown checks {} (known: {})", fmt::join(unknown, ", "),
                                 fmt::join(CHECKS, ", ")));
  return names;
}

Json context(const Session& session) {
  const Json entry = session.display.value_or(Json::object());
  const auto member = [&](const char* key) {
    const auto it = entry.find(key);
    return it == entry.end() ? Json() : *it;
  };
  const Json resampled = member("resampled");
  const Json profile{{"name", session.os_profile.value("name", Json(""))},
                     {"sha1", session.os_profile.value("sha1", Json(""))}};
  return Json{{"display", display_key(entry)},
              {"resampled", resampled.is_boolean() ? resampled.get<bool>() : false},
              {"scale", member("scale")},
              {"os_profile", profile},
              {"gamma_table_linear", gamma_table_linear(session.painter_info)},
              {"correction", session.correction.value_or(Json())},
              {"instrument_serial", session.instrument_serial},
              {"repeated_readings", session.repeats}};
}

}  // namespace

Json gamma_table_linear(const Json& painter_info) {
  if (!painter_info.is_object() || !painter_info.contains("gamma_table") ||
      !painter_info.at("gamma_table").is_array())
    return Json();
  bool any = false;
  for (const Json& channel : painter_info.at("gamma_table")) {
    if (!channel.is_array())
      return false;
    const std::size_t n = channel.size();
    any = any || n > 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A one-entry table has no ramp to follow.
      if (n < 2 || !channel[i].is_number() ||
          !(std::abs(channel[i].get<double>() - double(i) / double(n - 1)) <= 0.002))
        return false;
    }
  }
  return any ? Json(true) : Json();
}

Json display_check(Session& session, const Json& command) {
  if (!session.painter)
    throw PatchError("no patch window: send patch_open first");
  const std::vector<std::string> asked =
      requested_checks(command.is_object() ? command.value("checks", Json()) : Json());
  const double settle = number_member(command, "white_settle_ms").value_or(double(WHITE_SETTLE_MS));
  const int white_settle_ms =
      static_cast<int>(std::clamp(std::trunc(settle), 0.0, double(MAX_SETTLE_MS)));

  Checks checks(session, white_settle_ms);
  Json results = Json::object();
  int worst = 0;
  for (const std::string_view name : CHECKS) {
    if (std::find(asked.begin(), asked.end(), name) == asked.end())
      continue;
    Json r = name == "settling"     ? checks.settling()
             : name == "surround"   ? checks.surround()
             : name == "range"      ? checks.range()
             : name == "additivity" ? checks.additivity()
                                    : checks.drift();
    worst = std::max(worst, verdict_rank(r));
    results[std::string(name)] = std::move(r);
  }
  static constexpr std::array<const char*, 3> WORDS{"ok", "warn", "bad"};
  return Json{{"run_id", session.run_id},
              {"checks", results},
              {"context", context(session)},
              {"verdict", WORDS[static_cast<std::size_t>(worst)]}};
}

}  // namespace ov
