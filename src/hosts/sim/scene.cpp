// Reading the simulated world from its JSON scene file, and choosing simulated instruments.
#include "hosts/sim/scene.h"

#include <algorithm>
#include <stdexcept>

#include "base/format.h"
#include "hosts/sim/faults.h"
#include "hosts/sim/primaries.h"
#include "platform/files.h"
#include "platform/system.h"

namespace ov::sim {

namespace {

// Turns the scene JSON into a checked Scene and hands out a fresh one at each look.
// SceneSource::look() calls read(), which parses the file through parse_scene(); that passes each
// section to its own parser, and those fetch members through shared readers. A value that fails a
// check ends in bad_member(), whose exception read() catches to fall back on the last good scene
// or to refuse. Injected faults are added after parsing and reach an instrument's state only
// through Scene::instrument(). Separately, simulated() decides from a setting's text which hosts
// use simulated instruments.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Blank text has no first character to keep, and substr() would throw on npos. Past this point
  // the search from the end must succeed: in "  nix " first is 2, the last is 4, and the length is
  // 3.
  if (first == std::string::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The caller sets the ceiling: 1e6 for display spectra, 1e7 for the light, 2 for reflectances,
// which may therefore exceed 1. The size test comes first, so a spectrum returned from here always
// has one value per grid point.
Spectrum spectrum(const Json& value, const std::string& where, double max) {
  if (!value.is_array() || value.size() != static_cast<std::size_t>(PIPELINE_GRID.size)) {
    bad_member(where, "must be a list of 36 numbers (380-730 nm, 10 nm)");
  }
  Spectrum out;
  for (const auto& item : value) {
    if (!item.is_number())
      bad_member(where, "must hold numbers only");
    const double v = item.get<double>();
    if (v < 0 || v > max)
      bad_member(where, fmt::format("values must lie in 0..{}", max));
    out.push_back(v);
  }
  return out;
}

// An absent section yields a shared empty object, so the member readers then give their defaults
// without a special case. The static keeps that reference valid; otherwise the result points into
// json, which must outlive it. Unlike the other readers, this one adds no dot, so where must end
// in one, as "display." does, or be empty at the top level.
const Json& object_member(const Json& json, const char* key, const std::string& where) {
  static const Json empty = Json::object();
  const auto it = json.find(key);
  if (it == json.end())
    return empty;
  if (!it->is_object())
    bad_member(where + key, "must be an object");
  return *it;
}

// A list of `size` numbers in min..max.
template <std::size_t N>
std::array<double, N> numbers(const Json& value, const std::string& where, double min, double max) {
  const auto what = fmt::format("must be a list of {} numbers in {}..{}", N, min, max);
  if (!value.is_array() || value.size() != N)
    bad_member(where, what);
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Phrased as "not within the range" so that a NaN, for which every comparison is false, is
    // refused too.
    if (!value[i].is_number() || !(value[i].get<double>() >= min && value[i].get<double>() <= max))
      bad_member(where, what);
    out[i] = value[i].get<double>();
  }
  return out;
}

// Takes the display's own merged object, since the lab members sit beside white_luminance and the
// rest. Each fallback is the value the fresh ScreenLabModel already holds, so the defaults live in
// that struct alone. It runs whatever the source is: a bad lab member rejects a "model" display as
// well.
ScreenLabModel parse_lab(const Json& j) {
  ScreenLabModel l;
  const auto eotf = text_member(j, "eotf", "power", "display");
  if (eotf != "power" && eotf != "srgb")
    bad_member("display.eotf", "must be \"power\" or \"srgb\"");
  l.srgb_eotf = eotf == "srgb";
  // The cast drops a fraction, so 10.7 gives 10 bits; the range check before it keeps the result
  // in 1..16.
  l.bits = static_cast<int>(number_member(j, "bits", l.bits, "display", 1, 16));
  l.leakage = number_member(j, "leakage", l.leakage, "display", 0, 0.3);
  l.noise = number_member(j, "noise", l.noise, "display", 0, 1);
  l.noise_floor = number_member(j, "noise_floor", l.noise_floor, "display", 0, 1e3);
  // The seed travels as a double. The limit of 1e15 lies below 2^53, so a whole number in this
  // range arrives exactly.
  l.seed = static_cast<unsigned long long>(
      number_member(j, "seed", static_cast<double>(l.seed), "display", 0, 1e15));
  // Without a warmup section this is the empty object, so the reads below keep the defaults and
  // the later test for a tint finds none.
  const auto& warmup = object_member(j, "warmup", "display.");
  l.warmup_drop = number_member(warmup, "drop", l.warmup_drop, "display.warmup", 0, 0.9);
  l.warmup_minutes =
      number_member(warmup, "minutes", l.warmup_minutes, "display.warmup", 0.01, 1e3);
  l.on_minutes = number_member(warmup, "on_minutes", l.on_minutes, "display.warmup", 0, 1e6);
  l.response_ms = number_member(j, "response_ms", l.response_ms, "display", 0, 6e4);
  l.uniformity = number_member(j, "uniformity", l.uniformity, "display", 0, 0.9);
  l.flare = number_member(j, "flare", l.flare, "display", 0, 0.5);
  l.flare_mm = number_member(j, "flare_mm", l.flare_mm, "display", 0, 500);
  l.aperture_mm = number_member(j, "aperture_mm", l.aperture_mm, "display", 0.1, 100);
  if (j.contains("levels")) {
    l.levels = numbers<2>(j["levels"], "display.levels", 0, 255);
    // Strictly below, so that some codes remain between black and white: [16, 235] passes, while
    // [16, 16] and [235, 16] are refused.
    if (!(l.levels[0] < l.levels[1]))
      bad_member("display.levels", "must be [black, white] with black below white");
  }
  l.dark_response_ms = number_member(j, "dark_response_ms", l.dark_response_ms, "display", 0, 6e4);
  if (warmup.contains("tint"))
    l.warmup_tint = numbers<3>(warmup["tint"], "display.warmup.tint", -0.5, 0.5);
  if (j.contains("corner_tint"))
    l.corner_tint = numbers<3>(j["corner_tint"], "display.corner_tint", -0.5, 0.5);
  if (j.contains("ageing"))
    l.ageing = numbers<3>(j["ageing"], "display.ageing", 0, 1);
  l.glow = number_member(j, "glow", l.glow, "display", 0, 100);
  l.white_subpixel = number_member(j, "white_subpixel", l.white_subpixel, "display", 0, 2);
  l.limiter = number_member(j, "limiter", l.limiter, "display", 0.05, 1);
  l.dynamic = number_member(j, "dynamic", l.dynamic, "display", 0, 0.9);
  if (j.contains("at"))
    l.at = numbers<2>(j["at"], "display.at", 0, 1);
  l.monitor = static_cast<int>(number_member(j, "monitor", l.monitor, "display", 0, 63));
  if (j.contains("offset_mm"))
    l.offset_mm = numbers<2>(j["offset_mm"], "display.offset_mm", -1e4, 1e4);
  return l;
}

// Merges the preset first and checks afterwards, so every rule below applies to the combined
// members, including the comparison of black with white. Members it does not know are ignored, not
// refused.
DisplayModel parse_display(const Json& given) {
  // A preset gives the members the scene leaves out.
  Json j = given;
  if (given.contains("preset")) {
    const auto name = text_member(given, "preset", "", "display");
    const auto& presets = panel_presets();
    const auto it = presets.find(name);
    if (it == presets.end()) {
      std::vector<std::string> known;
      for (const auto& [known_name, members] : presets)
        known.push_back(known_name);
      bad_member("display.preset", fmt::format("must be one of {}", fmt::join(known, ", ")));
    }
    // A copy, because the merge changes it and the preset table is shared by all later reads.
    j = it->second;
    // A merge patch goes into nested objects but replaces lists whole. Over "office_ips",
    // {"warmup": {"minutes": 5}} changes the minutes and keeps the drop of 0.03 and the tint. A
    // null removes the preset's member: "glow": null drops the 1.5 and the struct's default of 0
    // applies.
    j.merge_patch(given);
    j.erase("preset");
  }
  DisplayModel d;
  d.source = text_member(j, "source", d.source, "display");
  if (d.source != "model" && d.source != "screen")
    bad_member("display.source", "must be \"model\" or \"screen\"");
  d.white_luminance = number_member(j, "white_luminance", d.white_luminance, "display", 0, 1e5);
  d.black_luminance = number_member(j, "black_luminance", d.black_luminance, "display", 0, 1e5);
  // A list gives each channel its own power; a single number goes to all three. The fallback can
  // be the first channel's value because the defaults are equal.
  if (j.contains("gamma") && j["gamma"].is_array()) {
    d.gamma = numbers<3>(j["gamma"], "display.gamma", 0.1, 10);
  } else {
    d.gamma.fill(number_member(j, "gamma", d.gamma[0], "display", 0.1, 10));
  }
  if (j.contains("white_xy")) {
    const auto& xy = j["white_xy"];
    // The tests rely on their order: the size and types must hold before the values are read. Both
    // coordinates must be positive and leave a positive z = 1 - x - y; the default 0.3127 + 0.3290
    // = 0.6417 leaves 0.3583.
    if (!xy.is_array() || xy.size() != 2 || !xy[0].is_number() || !xy[1].is_number() ||
        xy[0].get<double>() <= 0 || xy[1].get<double>() <= 0 ||
        xy[0].get<double>() + xy[1].get<double>() >= 1) {
      bad_member("display.white_xy", "must be a chromaticity [x, y]");
    }
    d.white_xy = {xy[0].get<double>(), xy[1].get<double>()};
  }
  if (j.contains("rgb")) {
    const auto& rgb = j["rgb"];
    if (!rgb.is_array() || rgb.size() != 3)
      bad_member("display.rgb", "must be [r, g, b] in 0..1");
    for (std::size_t i = 0; i < 3; ++i) {
      if (!rgb[i].is_number())
        bad_member("display.rgb", "must be [r, g, b] in 0..1");
      // Out-of-range channels are clamped here, not refused as other members are: 1.2 becomes 1
      // and -0.1 becomes 0.
      d.rgb[i] = std::clamp(rgb[i].get<double>(), 0.0, 1.0);
    }
  }
  if (j.contains("spectrum"))
    d.spectrum = spectrum(j["spectrum"], "display.spectrum", 1e6);
  if (j.contains("primaries")) {
    const auto& p = j["primaries"];
    // A list of three is read as spectra; anything else must match the name of a known set. So at
    // most one of primary_spectra and primaries is ever filled.
    if (p.is_array() && p.size() == 3) {
      // The optional needs a value before the loop may write through it.
      d.primary_spectra = std::array<Spectrum, 3>{};
      const char* names[] = {"red", "green", "blue"};
      for (std::size_t i = 0; i < 3; ++i)
        (*d.primary_spectra)[i] =
            spectrum(p[i], fmt::format("display.primaries.{}", names[i]), 1e6);
    } else {
      std::vector<std::string> known;
      for (const auto& set : named_primaries())
        known.push_back(set.name);
      const auto name = p.is_string() ? p.get<std::string>() : "";
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        bad_member("display.primaries",
                   fmt::format("must be one of {} or three spectra", fmt::join(known, ", ")));
      }
      d.primaries = name;
    }
  }
  // Compares the values after defaults: a white_luminance of 0.1 alone is refused, because black
  // stays at 0.12. A white of exactly 0 is exempt, so a dark display needs no black_luminance of
  // its own.
  if (d.black_luminance >= d.white_luminance && d.white_luminance > 0) {
    bad_member("display.black_luminance", "must be below white_luminance");
  }
  d.lab = parse_lab(j);
  return d;
}

LightModel parse_light(const Json& j) {
  LightModel l;
  l.cct = number_member(j, "cct", l.cct, "light", 1000, 25000);
  l.lux = number_member(j, "lux", l.lux, "light", 0, 2e5);
  if (j.contains("spectrum"))
    l.spectrum = spectrum(j["spectrum"], "light.spectrum", 1e7);
  return l;
}

// Condition names are stored as written, without a check against a list, and reflectance may be
// given beside them; this parser keeps both and does not choose between them.
SampleModel parse_sample(const Json& j) {
  SampleModel s;
  s.brightener = number_member(j, "brightener", s.brightener, "sample", 0, 1);
  if (j.contains("reflectance"))
    s.reflectance = spectrum(j["reflectance"], "sample.reflectance", 2);
  if (j.contains("spectra")) {
    // items() would also walk a list, with the indices as names, so a list has to be refused
    // before the loop.
    if (!j["spectra"].is_object())
      bad_member("sample.spectra", "must map conditions to spectra");
    for (const auto& [condition, values] : j["spectra"].items()) {
      s.spectra.emplace_back(condition, spectrum(values, "sample.spectra." + condition, 2));
    }
  }
  return s;
}

// The code is required in effect: when absent it falls back to 0, which is refused below. The text
// is optional.
Failure parse_failure(const Json& j, const std::string& where) {
  if (!j.is_object())
    bad_member(where, "must be {\"code\": a whole number other than 0, \"text\": a text}");
  Failure f;
  const double code = number_member(j, "code", 0, where, -1e9, 1e9);
  // The limit of 1e9 fits a 32-bit int, which keeps the cast defined. A fraction shows up as a
  // difference after it: 2.5 becomes 2 and is refused.
  if (code == 0 || code != static_cast<int>(code))
    bad_member(where + ".code", "must be a whole number other than 0");
  f.code = static_cast<int>(code);
  f.text = text_member(j, "text", "simulated failure", where);
  return f;
}

// Reads the members common to all simulators. The type check comes first because the checks
// registered for single instruments are later given the same entry and can count on an object.
InstrumentState parse_instrument(const Json& j, const std::string& where) {
  if (!j.is_object())
    bad_member(where, "must be an object");
  InstrumentState s;
  s.connected = flag_member(j, "connected", s.connected, where);
  const double session = number_member(j, "session", 0, where, -1e15, 1e15);
  // The limit of 1e15 is exact in a double and fits a long long, so the round trip changes only
  // values with a fraction.
  if (session != static_cast<double>(static_cast<long long>(session)))
    bad_member(where + ".session", "must be a whole number");
  s.session = static_cast<long long>(session);
  s.head = text_member(j, "head", s.head, where);
  const auto& positions = head_positions();
  if (std::find(positions.begin(), positions.end(), s.head) == positions.end()) {
    bad_member(where + ".head", fmt::format("must be one of {}", fmt::join(positions, ", ")));
  }
  s.key = flag_member(j, "key", s.key, where);
  s.serial = text_member(j, "serial", s.serial, where);
  s.measure_sec = number_member(j, "measure_sec", s.measure_sec, where, 0, 10);
  if (j.contains("fail")) {
    if (!j["fail"].is_object())
      bad_member(where + ".fail", "must map SDK calls to failures");
    // Call names are not checked here. failure() finds them by exact match, so a misspelt one is
    // accepted and simply never fires.
    for (const auto& [call, failure] : j["fail"].items())
      s.failures[call] = parse_failure(failure, where + ".fail." + call);
  }
  s.extra = j;
  return s;
}

}  // namespace

// Built once, on the first call, and then shared. The entries are raw members that parse_display()
// checks only when a scene picks the preset, so a wrong value added here appears as an error in
// that scene, and a misspelt member name goes unnoticed.
const std::map<std::string, Json>& panel_presets() {
  // Typical figures of each kind of panel, from makers' data sheets and published reviews'
  // measurements (docs/simulator.md names them).
  static const std::map<std::string, Json> presets = {
      {"office_ips", Json::parse(R"({"white_luminance": 250, "black_luminance": 0.25, "gamma": 2.2,
                       "primaries": "rec709", "response_ms": 5, "uniformity": 0.12,
                       "corner_tint": [0.0, 0.0, 0.03], "glow": 1.5,
                       "warmup": {"drop": 0.03, "minutes": 10, "tint": [0.0, 0.0, 0.01]}})")},
      {"va", Json::parse(R"({"white_luminance": 250, "black_luminance": 0.083, "gamma": 2.2,
                             "primaries": "rec709", "response_ms": 5, "dark_response_ms": 40,
                             "uniformity": 0.08,
                             "warmup": {"drop": 0.03, "minutes": 10}})")},
      {"wide_gamut_qd",
       Json::parse(R"({"white_luminance": 350, "black_luminance": 0.3, "gamma": 2.2,
                       "primaries": "dcip3", "response_ms": 5, "uniformity": 0.1,
                       "ageing": [0.0004, 0.0003, 0.0001],
                       "warmup": {"drop": 0.04, "minutes": 10, "tint": [0.01, 0.005, 0.0]}})")},
      {"oled", Json::parse(R"({"white_luminance": 250, "black_luminance": 0.0005, "gamma": 2.2,
                               "primaries": "dcip3", "response_ms": 0.1, "uniformity": 0.03,
                               "limiter": 0.6, "ageing": [0.0001, 0.0001, 0.0004],
                               "warmup": {"drop": 0.01, "minutes": 3,
                                          "tint": [0.0, 0.0, 0.01]}})")},
      {"tv_hdmi_limited",
       Json::parse(R"({"white_luminance": 200, "black_luminance": 0.05, "gamma": 2.4,
                       "primaries": "rec709", "levels": [16, 235], "response_ms": 10,
                       "uniformity": 0.1})")},
      {"crt", Json::parse(R"({"white_luminance": 100, "black_luminance": 0.01, "gamma": 2.5,
                              "primaries": "rec709", "response_ms": 0, "uniformity": 0.2,
                              "warmup": {"drop": 0.15, "minutes": 15, "on_minutes": 0,
                                         "tint": [-0.03, 0.0, 0.04]}})")},
  };
  return presets;
}

// Callers use it as a plain statement and carry on as if the check had passed, which is sound only
// because it never returns. When read() parses the scene, this message becomes the problem it
// logs.
[[noreturn]] void bad_member(const std::string& where, const std::string& what) {
  throw std::runtime_error(fmt::format("scene member {}: {}", where, what));
}

// Only a value found in the object is checked against min and max; the fallback is returned as it
// is. A null counts as present and is refused as not a number.
double number_member(const Json& object, const char* key, double fallback, const std::string& where,
                     double min, double max) {
  const auto it = object.find(key);
  if (it == object.end())
    return fallback;
  if (!it->is_number())
    bad_member(where + "." + key, "must be a number");
  const double value = it->get<double>();
  if (!(value >= min && value <= max))
    bad_member(where + "." + key, fmt::format("must lie in {}..{}", min, max));
  return value;
}

bool flag_member(const Json& object, const char* key, bool fallback, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end())
    return fallback;
  if (!it->is_boolean())
    bad_member(where + "." + key, "must be true or false");
  return it->get<bool>();
}

std::string text_member(const Json& object, const char* key, const std::string& fallback,
                        const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end())
    return fallback;
  if (!it->is_string())
    bad_member(where + "." + key, "must be a text");
  return it->get<std::string>();
}

// An absent member and an empty list stay distinct: the first gives nullopt, the second an empty
// vector.
std::optional<std::vector<std::string>> texts_member(const Json& object, const char* key,
                                                     const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end())
    return std::nullopt;
  std::vector<std::string> texts;
  if (it->is_array()) {
    for (const auto& item : *it) {
      // Stopping early leaves texts shorter than the list, which the size test below turns into
      // the error: ["a", 1, "b"] collects 1 of 3.
      if (!item.is_string())
        break;
      texts.push_back(item.get<std::string>());
    }
  }
  if (!it->is_array() || texts.size() != it->size())
    bad_member(where + "." + key, "must be a list of texts");
  return texts;
}

// A scripted failure wins and the plan is then not asked. A state taken directly from
// Scene::instruments has no plan, since parsing does not set one; going through
// Scene::instrument() supplies both the plan and the name it needs here.
std::optional<Failure> InstrumentState::failure(const std::string& call) const {
  const auto it = failures.find(call);
  if (it != failures.end())
    return it->second;
  if (faults)
    return faults->call_failure(name, call);
  return std::nullopt;
}

const std::vector<std::string>& head_positions() {
  static const std::vector<std::string> positions = {"auto",      "tile", "diffuser", "free",
                                                     "polarizer", "none", "empty"};
  return positions;
}

InstrumentState Scene::instrument(const std::string& name) const {
  const auto it = instruments.find(name);
  InstrumentState state = it == instruments.end() ? InstrumentState{} : it->second;
  if (faults) {
    state.faults = faults;
    state.name = name;
    // An injected unplug can only clear the flag, on this copy. An instrument the scene itself
    // shows as disconnected stays so, and the scene's own entry returns to view once the unplug
    // ends.
    if (faults->unplugged(name))
      state.connected = false;
  }
  return state;
}

// Every section is optional, so {} gives the default world. The first bad member throws and no
// partial scene escapes.
Scene parse_scene(const Json& json, const std::map<std::string, EntryCheck>& checks) {
  if (!json.is_object())
    throw std::runtime_error("a scene must be a JSON object");
  Scene scene;
  scene.display = parse_display(object_member(json, "display", ""));
  scene.light = parse_light(object_member(json, "light", ""));
  scene.sample = parse_sample(object_member(json, "sample", ""));
  for (const auto& [name, entry] : object_member(json, "instruments", "").items()) {
    const auto where = "instruments." + name;
    scene.instruments[name] = parse_instrument(entry, where);
    const auto check = checks.find(name);
    // Runs after parse_instrument() has accepted the shared members, and gets the entry as
    // written, because the members it checks are not in InstrumentState.
    if (check != checks.end())
      check->second(entry, where);
  }
  return scene;
}

SceneSource::SceneSource(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

std::shared_ptr<SceneSource> SceneSource::from_environment() {
  const std::string value = env_setting(SCENE_ENV).value_or("");
  auto source = value.empty() ? std::make_shared<SceneSource>()
                              : std::make_shared<SceneSource>(utf8_path(value));
  source->inject(FaultPlan::from_environment());
  return source;
}

// Locks because read() uses the checks under the same mutex. A second check for an instrument
// replaces the first. Checks run while that mutex is held, so one must not call look() or
// check_entries() on this source. The new check applies from the next read of the file; a good
// scene already held is not checked again.
void SceneSource::check_entries(const std::string& instrument, EntryCheck check) {
  std::lock_guard guard(mutex_);
  checks_[instrument] = std::move(check);
}

// The plan goes onto the returned copy, so the last good scene stays free of faults and a later
// look takes whatever plan is set then.
Scene SceneSource::look() {
  Scene scene = read();
  scene.faults = faults_;
  return scene;
}

// The lock covers the whole read, so concurrent looks take turns and share one last good scene and
// one last problem.
Scene SceneSource::read() {
  std::lock_guard guard(mutex_);
  // Without a path nothing ever writes last_good_, so it is still the default scene.
  if (!path_)
    return last_good_;
  std::string problem;
  try {
    const std::optional<std::string> bytes = read_file(*path_);
    if (!bytes)
      throw std::runtime_error("cannot be opened");
    // The assignment happens only once parsing has succeeded; an exception leaves the previous
    // good scene whole.
    last_good_ = parse_scene(Json::parse(*bytes), checks_);
    read_good_ = true;
    // Forgetting the problem lets the same one be logged again if it returns after a good read.
    last_problem_.clear();
    return last_good_;
  } catch (const std::exception& e) {
    problem = e.what();
  }
  std::error_code error;
  // The overload with an error code does not throw on a file system error, which matters here
  // outside the try block.
  const bool exists = std::filesystem::exists(*path_, error);
  if (!exists)
    problem = "does not exist";
  // Simulators look often, so an unchanged problem is logged once. The three endings of the
  // message match the outcomes below: last good scene, exception, default scene.
  if (problem != last_problem_) {
    get_logger("simulator")
        ->warn("scene {} unusable ({}) - {}", path_text(*path_), problem,
               read_good_ ? "keeping the last good one"
               : exists   ? "no world to measure until it is fixed"
                          : "using the default world");
    last_problem_ = problem;
  }
  // The exception comes at every look while the file is present but has never been good, even when
  // the warning is no longer repeated. A missing file does not throw: the result is the last good
  // scene, or the default if there was none.
  if (!read_good_ && exists)
    throw SceneError(fmt::format("scene file {} unusable: {}", path_text(*path_), problem));
  return last_good_;
}

// "1" counts as every host only when it is the whole setting; in "1, nix" it is just another name
// to compare. Names must match exactly, including case, apart from blanks around them.
bool simulated(const std::string& host_short_name, const std::string& setting) {
  const auto value = trim(setting);
  if (value == "1")
    return true;
  std::size_t start = 0;
  while (start <= value.size()) {
    // find() gives npos after the last comma, so the end is capped at the text's size. For "nix,
    // i1pro", of size 10, the pieces are 0..3 and 4..10; start then becomes 11 and the loop ends.
    const auto end = std::min(value.find(',', start), value.size());
    if (trim(value.substr(start, end - start)) == host_short_name)
      return true;
    start = end + 1;
  }
  return false;
}

bool simulated(const std::string& host_short_name) {
  const auto value = env_setting("OV_SIMULATE");
  // An unset variable simulates nothing, and the test on the left keeps the empty optional from
  // being read.
  return value && simulated(host_short_name, *value);
}

}  // namespace ov::sim
