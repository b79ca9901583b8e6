/*
 * Takes grey readings through a Session whose painter is already open and reduces them to JSON
 * replies. Both runs hand each level to Session::read, which paints, settles and measures, and
 * file the results under level_key, so levels with the same key share one entry. The grid run
 * confirms the placement of each zone itself, so it holds back the session's own placement request
 * until the disc has been sent back; a failure discards its readings and is passed on. The timed
 * run instead treats a PatchError as an early end and returns the samples it has. The session's
 * correction and serial number go into the reply last, because the readings fill them in.
 */
#include "display_patch/runs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/logging.h"
#include "base/members.h"
#include "display_patch/checks.h"
#include "display_patch/color_math.h"
#include "display_patch/display_match.h"
#include "display_patch/painter_protocol.h"
#include "display_patch/session.h"
#include "readings/readings.h"
#include "runtime/hooks.h"

namespace ov {

namespace pp = painter_protocol;

namespace {

// Both sides must be odd, which read_grid checks, so that one zone lies exactly in the middle.
struct ZoneGrid {
  int rows;
  int columns;
  const char* name;
};
constexpr std::array<ZoneGrid, 3> GRIDS{{{3, 3, "3x3"}, {3, 5, "3x5"}, {5, 5, "5x5"}}};

// Accepts nothing (3x3), one of the names in GRIDS, or an object with rows and columns; other
// values throw PatchError.
ZoneGrid read_grid(const Json& command) {
  const Json& value = member(command, "grid");
  ZoneGrid grid{3, 3, nullptr};
  if (value.is_object()) {
    // Clamped before the cast so that a huge number cannot overflow int, yet stays invalid: 1e12
    // becomes 10 and -7 becomes -1, both refused below. A missing side is 0 and is refused too.
    grid.rows = static_cast<int>(
        std::clamp(whole_member(value, "rows", 0), -1.0, double(MAX_GRID_SIDE + 1)));
    grid.columns = static_cast<int>(
        std::clamp(whole_member(value, "columns", 0), -1.0, double(MAX_GRID_SIDE + 1)));
  } else if (!value.is_null()) {
    const auto known = std::find_if(GRIDS.begin(), GRIDS.end(), [&](const ZoneGrid& g) {
      return value.is_string() && value.get<std::string>() == g.name;
    });
    if (known == GRIDS.end()) {
      std::vector<std::string> names;
      for (const ZoneGrid& g : GRIDS)
        names.emplace_back(g.name);
      throw PatchError(
          fmt::format("grid is one of {}, or {{rows, columns}}", fmt::join(names, ", ")));
    }
    grid = *known;
  }
  for (const int side : {grid.rows, grid.columns})
    if (side < 1 || side > MAX_GRID_SIDE || side % 2 == 0)
      throw PatchError("a grid needs an odd number of rows and columns (a centre zone), up to 9");
  return grid;
}

// Device values 0..1, each clamped; missing or empty gives `fallback`.
std::vector<double> read_levels(const Json& command, std::vector<double> fallback) {
  const Json& value = member(command, "levels");
  if (value.is_null() || (value.is_array() && value.empty()))
    return fallback;
  if (!value.is_array())
    throw RequestError("levels must be a list of device values 0..1, not " + excerpt_json(value));
  std::vector<double> levels;
  for (const Json& item : value) {
    const auto v = lenient_number(item);
    if (!v)
      throw RequestError("levels must be numbers, not " + excerpt_json(item));
    // Order and duplicates are kept: the runs measure in the order given, and 1.2 is measured as
    // 1.0.
    levels.push_back(std::clamp(*v, 0.0, 1.0));
  }
  return levels;
}

// The settle time of a grey level: white and black take longer than the levels between.
int level_settle_ms(double level, int white_settle_ms) {
  if (level >= 0.999)
    return white_settle_ms;
  if (level <= 0.001)
    return BLACK_SETTLE_MS;
  return DEFAULT_SETTLE_MS;
}

// Keeps Y, xy and xyz under names that reading_xy and reading_xyz can read again, since the
// comparison in uniformity calls them on these records rather than on the full readings.
Json measurement(const Json& reading) {
  const Xyz xyz = reading_xyz(reading);
  return Json{{"Y", reading_y(reading)},
              {"xy", json_of(reading_xy(reading))},
              {"xyz", {xyz[0], xyz[1], xyz[2]}}};
}

// Call it after the readings: Session::read sets correction and instrument_serial as they arrive,
// and before that correction may still be null.
Json run_context(const Session& session) {
  return Json{{"display", display_key(session.display.value_or(Json::object()))},
              {"correction", session.correction.value_or(Json())},
              {"instrument_serial", session.instrument_serial}};
}

// The disc goes back where the operator had the instrument, with the cross and BACK_TEXT; the
// next patch_show asks for the placement. Runs after every uniformity run, failed or not: the
// first step that fails (the painter is gone) ends it quietly.
void send_disc_back(Session& session) {
  try {
    if (Painter* p = session.painter.get()) {
      // walk_zones moves only the painter's position, so session.position still holds the place
      // from before the walk; the screen's centre stands in when there is none.
      const Position back = session.position.value_or(Position{0.5, 0.5});
      p->ask(pp::move_command(back[0], back[1]), "moved");
      p->set_position(back);
      p->ask(pp::rgb_command(0, 0, 0), "painted");
      // Set before the cross and caption are sent, so that the next patch_show clears them even if
      // one of these two requests fails.
      session.placing = true;
      p->ask(pp::mark_command(true), "mark");
      p->ask(pp::text_command(BACK_TEXT, session.dialect()), "text");
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the run's error matters
  }
  // Outside the try, so the next patch asks for a placement even when the disc could not be moved
  // back.
  session.needs_placement = true;
}

struct Zone {
  int row;
  int column;
  Position center;
  std::map<std::string, Json> levels;  // level key to measurement
};

// Visits the zones row by row, so index i is row i / columns, column i % columns. In a 3x5 grid, i
// = 7 is row 1, column 2, with its centre at (2.5 / 5, 1.5 / 3) = (0.5, 0.5). Esc or a timeout
// throws out of confirm_placement or read.
void walk_zones(Session& session, const ZoneGrid& grid, const std::vector<double>& levels,
                int white_settle_ms, double wait_s, std::vector<Zone>& zones) {
  const int count = grid.rows * grid.columns;
  for (int i = 0; i < count; ++i) {
    Zone zone{i / grid.columns, i % grid.columns, {}, {}};
    zone.center = {(zone.column + 0.5) / grid.columns, (zone.row + 0.5) / grid.rows};
    Painter& p = *session.painter;
    // Drops a key press left from the zone before, which would otherwise confirm this one before
    // the instrument is moved.
    p.ready_pressed().clear();
    p.ask(pp::rgb_command(0, 0, 0), "painted");
    p.ask(pp::move_command(zone.center[0], zone.center[1]), "moved");
    p.set_position(zone.center);
    session.confirm_placement(p, wait_s, fmt::format(fmt::runtime(ZONE_TEXT), i + 1, count));
    for (const double level : levels)
      zone.levels[level_key(level)] =
          measurement(session.read({level, level, level}, level_settle_ms(level, white_settle_ms)));
    zones.push_back(std::move(zone));
  }
}

// Events are extra: without a SEND hook nothing happens, and a failing one is only logged, so the
// run goes on.
void send_event(const Json& event) {
  if (!SEND)
    return;
  try {
    SEND(event);
  } catch (const std::exception& e) {
    get_logger("display_patch")->debug("event not sent: {}", e.what());
  }
}

// Needs at least one sample, in time order. Changes are null where the Y they divide by is not
// positive. For Y of 100, 98, 99, Y_change is -0.01 and Y_range is 2 / 99, about 0.02.
Json level_summary(const std::vector<Json>& samples) {
  const Json& a = samples.front();
  const Json& z = samples.back();
  const double ya = a["Y"].get<double>();
  const double yz = z["Y"].get<double>();
  double low = ya;
  double high = ya;
  std::optional<double> uv_max;
  for (const Json& s : samples) {
    const double y = s["Y"].get<double>();
    low = std::min(low, y);
    high = std::max(high, y);
    // Measured from the first sample, so a colour drift that later returns still shows here,
    // though not in delta_uv_first_last.
    if (const auto d = delta_uv(reading_xy(a), reading_xy(s)))
      uv_max = std::max(uv_max.value_or(*d), *d);
  }
  // The first sample from which every later one stays in the band around the last.
  Json settled;
  // Walks back from the end and stops at the first sample outside the band. For Y of 99.1, 99.3,
  // 99.0 the band is 0.198: 99.3 is outside, so the last sample's time counts, although 99.1 was
  // inside.
  for (std::size_t i = samples.size(); i-- > 0;) {
    if (!(std::abs(samples[i]["Y"].get<double>() - yz) <= SETTLED_BAND * yz))
      break;
    settled = samples[i]["t_min"];
  }
  return Json{{"samples", samples.size()},
              {"Y_first", ya},
              {"Y_last", yz},
              {"Y_change", ya > 0 ? Json((yz - ya) / ya) : Json()},
              {"Y_range", yz > 0 ? Json((high - low) / yz) : Json()},
              {"delta_uv_first_last", json_of(delta_uv(reading_xy(a), reading_xy(z)))},
              {"delta_uv_max", json_of(uv_max)},
              {"settled_after_min", settled}};
}

Json grey(double level) {
  return Json::array({level, level, level});
}

}  // namespace

Json uniformity(Session& session, const Json& command) {
  if (!session.painter)
    throw PatchError(std::string(NO_WINDOW_TEXT));
  const ZoneGrid grid = read_grid(command);
  const std::vector<double> levels = read_levels(command, {1.0, 0.5, 0.0});
  // Applies to levels from 0.999 up only. Fractions are cut off and the range is limited before
  // the cast to int.
  const int white_settle_ms = static_cast<int>(
      std::clamp(std::trunc(number_member(command, "white_settle_ms").value_or(WHITE_SETTLE_MS)),
                 0.0, double(MAX_SETTLE_MS)));
  const double wait_s = number_member(command, "wait_s").value_or(DEFAULT_WAIT_S);

  // Each zone gets its own confirmation; left set, this would make the first reading ask for the
  // placement a second time.
  session.needs_placement = false;
  std::vector<Zone> zones;
  try {
    walk_zones(session, grid, levels, white_settle_ms, wait_s, zones);
  } catch (...) {
    // send_disc_back swallows its own exceptions, so the caller gets the error that ended the
    // walk.
    send_disc_back(session);
    throw;
  }
  send_disc_back(session);

  // Every zone against the centre zone at the same level, in Lab relative to the centre's
  // white (the largest level).
  const Zone& centre =
      zones[static_cast<std::size_t>((grid.rows / 2) * grid.columns + grid.columns / 2)];
  // The levels may come in any order, so white and dark are found by value.
  const std::string white_key = level_key(*std::max_element(levels.begin(), levels.end()));
  const std::string low_key = level_key(*std::min_element(levels.begin(), levels.end()));
  const Xyz white = reading_xyz(centre.levels.at(white_key));
  Json summary = Json::object();
  std::vector<std::string> keys;
  // Lists each key once, in the order first given; a repeated level was measured again and its
  // last reading stands.
  for (const double level : levels)
    if (std::find(keys.begin(), keys.end(), level_key(level)) == keys.end())
      keys.push_back(level_key(level));
  for (const std::string& key : keys) {
    const Json& ref = centre.levels.at(key);
    const double ref_y = ref["Y"].get<double>();
    const Xyz ref_xyz = reading_xyz(ref);
    // Starts at numbers, not null, so the comparisons below can read it. Y_change is compared by
    // size but keeps its sign: -0.12 replaces 0.08.
    Json largest{{"Y_change", 0.0}, {"delta_uv", 0.0}, {"de00", 0.0}};
    for (Zone& zone : zones) {
      Json& m = zone.levels.at(key);
      // Null when the centre reads no light, as black may, since there is nothing to divide by.
      const Json y_change = ref_y > 0 ? Json((m["Y"].get<double>() - ref_y) / ref_y) : Json();
      const Json duv = json_of(delta_uv(reading_xy(ref), reading_xy(m)));
      const Json de = json_of(delta_e00(ref_xyz, reading_xyz(m), white));
      m["Y_change"] = y_change;
      m["delta_uv"] = duv;
      m["de00"] = de;
      if (!y_change.is_null() &&
          std::abs(y_change.get<double>()) > std::abs(largest["Y_change"].get<double>()))
        largest["Y_change"] = y_change;
      if (!duv.is_null() && duv.get<double>() > largest["delta_uv"].get<double>())
        largest["delta_uv"] = duv;
      if (!de.is_null() && de.get<double>() > largest["de00"].get<double>())
        largest["de00"] = de;
    }
    summary[key] = largest;
  }

  Json zone_records = Json::array();
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const Zone& zone = zones[i];
    Json measured = Json::object();
    for (const std::string& key : keys)
      measured[key] = zone.levels.at(key);
    Json record{{"zone", i + 1},
                {"row", zone.row + 1},
                {"column", zone.column + 1},
                {"center", {zone.center[0], zone.center[1]}},
                {"levels", measured}};
    // Left out when only one level was measured. The ratio uses the lowest level given, which need
    // not be black: 200 over 0.1 gives 2000, and a dark reading of 0 gives null.
    if (low_key != white_key) {
      const double dark = zone.levels.at(low_key)["Y"].get<double>();
      record["contrast"] =
          dark > 0 ? Json(zone.levels.at(white_key)["Y"].get<double>() / dark) : Json();
    }
    zone_records.push_back(std::move(record));
  }

  Json context = run_context(session);
  context["patch_mm"] = member(session.painter_info, "patch_mm");
  Json levels_json = Json::array();
  for (const double level : levels)
    levels_json.push_back(level);
  return Json{{"run_id", session.run_id},
              {"grid", {{"rows", grid.rows}, {"columns", grid.columns}}},
              {"levels", levels_json},
              {"reference_zone", (grid.rows / 2) * grid.columns + grid.columns / 2 + 1},
              {"zones", zone_records},
              {"summary", summary},
              {"context", context},
              {"note",
               "deviations are against the centre zone at the same level; dE00 in Lab relative "
               "to the centre's white. No verdict: limits are the page's."}};
}

// Reads every level once per round, rounds starting interval_s apart. With minutes at 0 there is
// still one round.
Json stability(Session& session, const Json& command) {
  if (!session.painter)
    throw PatchError(std::string(NO_WINDOW_TEXT));
  const double minutes =
      std::clamp(number_member(command, "minutes").value_or(5.0), 0.0, STABILITY_MAX_MIN);
  const double interval_s =
      std::max(number_member(command, "interval_s").value_or(30.0), STABILITY_MIN_INTERVAL_S);
  const std::vector<double> levels = read_levels(command, {1.0});
  std::vector<std::string> keys;
  std::map<std::string, std::vector<Json>> series;
  // emplace succeeds only for a new key, so keys stays free of duplicates and in the order given.
  for (const double level : levels)
    if (series.emplace(level_key(level), std::vector<Json>{}).second)
      keys.push_back(level_key(level));

  Clock& clock = session.clock();
  const double t0 = clock.monotonic();
  const bool several = levels.size() > 1;
  bool stopped_early = false;
  try {
    // Puts the first level up before the schedule starts; a single level then stays on between
    // readings and needs no settle time.
    session.patch_show(Json{{"rgb", grey(levels.front())}, {"settle_ms", 0}});
    for (int k = 0;; ++k) {
      // The schedule stays anchored at the start: an overrun round is followed at once.
      for (double left = t0 + k * interval_s - clock.monotonic(); left > 0;
           left = t0 + k * interval_s - clock.monotonic()) {
        if (session.painter->closed())
          throw PatchError("the operator stopped the run (Esc)");
        // Sleeps in short steps, so a closed painter is noticed long before the next round is due.
        clock.sleep(std::min(left, session.options().confirm_poll.count()));
      }
      for (const double level : levels) {
        const int settle = several ? level_settle_ms(level, WHITE_SETTLE_MS) : 0;
        const Json reading = session.read({level, level, level}, settle);
        // The time is taken after the reading returns, so it is when the sample arrived, not when
        // its round was due; 90 s gives 1.5.
        const Json sample{{"t_min", round_to((clock.monotonic() - t0) / 60.0, 3)},
                          {"level", level},
                          {"Y", reading_y(reading)},
                          {"xy", json_of(reading_xy(reading))}};
        series[level_key(level)].push_back(sample);
        send_event(Json{{"ok", true},
                        {"event", "stability"},
                        {"run_id", session.run_id},
                        {"sample", sample},
                        {"of_minutes", minutes}});
      }
      // The pause until the next round is spent on the first level, not on whichever level was
      // read last.
      if (several)
        session.patch_show(Json{{"rgb", grey(levels.front())}, {"settle_ms", 0}});
      // Ends when the next round would start after the time limit. With 5 minutes and 30 s, rounds
      // start at 0 to 300 s, eleven in all; the small margin keeps rounding from dropping the one
      // at exactly 300 s.
      if ((k + 1) * interval_s > minutes * 60.0 + 0.000001)
        break;
    }
  } catch (const PatchError&) {
    stopped_early = true;
  }

  Json series_json = Json::object();
  Json summary = Json::object();
  for (const std::string& key : keys) {
    series_json[key] = series[key];
    // A run stopped early may have levels without samples; they keep an empty series but get no
    // summary, which needs a first and a last sample.
    if (!series[key].empty())
      summary[key] = level_summary(series[key]);
  }
  Json levels_json = Json::array();
  for (const double level : levels)
    levels_json.push_back(level);
  return Json{{"run_id", session.run_id},
              {"minutes", minutes},
              {"interval_s", interval_s},
              {"levels", levels_json},
              {"stopped_early", stopped_early},
              {"series", series_json},
              {"summary", summary},
              {"context", run_context(session)}};
}

}  // namespace ov
