// Reading the simulated world from its JSON scene file, and choosing simulated instruments.
#include "hosts/sim/scene.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/system.h"

namespace ov::sim {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::runtime_error(fmt::format("scene member {}: {}", where, what));
}

double number(const Json& object, const char* key, double fallback, const std::string& where,
              double min, double max) {
  const auto it = object.find(key);
  if (it == object.end())
    return fallback;
  if (!it->is_number())
    bad(where + "." + key, "must be a number");
  const double value = it->get<double>();
  if (value < min || value > max)
    bad(where + "." + key, fmt::format("must lie in {}..{}", min, max));
  return value;
}

bool flag(const Json& object, const char* key, bool fallback, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end())
    return fallback;
  if (!it->is_boolean())
    bad(where + "." + key, "must be true or false");
  return it->get<bool>();
}

std::string text(const Json& object, const char* key, const std::string& fallback,
                 const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end())
    return fallback;
  if (!it->is_string())
    bad(where + "." + key, "must be a text");
  return it->get<std::string>();
}

Spectrum spectrum(const Json& value, const std::string& where, double max) {
  if (!value.is_array() || value.size() != static_cast<std::size_t>(PIPELINE_GRID.size)) {
    bad(where, "must be a list of 36 numbers (380-730 nm, 10 nm)");
  }
  Spectrum out;
  for (const auto& item : value) {
    if (!item.is_number())
      bad(where, "must hold numbers only");
    const double v = item.get<double>();
    if (v < 0 || v > max)
      bad(where, fmt::format("values must lie in 0..{}", max));
    out.push_back(v);
  }
  return out;
}

const Json& object_member(const Json& json, const char* key, const std::string& where) {
  static const Json empty = Json::object();
  const auto it = json.find(key);
  if (it == json.end())
    return empty;
  if (!it->is_object())
    bad(where + key, "must be an object");
  return *it;
}

DisplayModel parse_display(const Json& j) {
  DisplayModel d;
  d.white_luminance = number(j, "white_luminance", d.white_luminance, "display", 0, 1e5);
  d.black_luminance = number(j, "black_luminance", d.black_luminance, "display", 0, 1e5);
  d.gamma = number(j, "gamma", d.gamma, "display", 0.1, 10);
  if (j.contains("white_xy")) {
    const auto& xy = j["white_xy"];
    if (!xy.is_array() || xy.size() != 2 || !xy[0].is_number() || !xy[1].is_number() ||
        xy[0].get<double>() <= 0 || xy[1].get<double>() <= 0 ||
        xy[0].get<double>() + xy[1].get<double>() >= 1) {
      bad("display.white_xy", "must be a chromaticity [x, y]");
    }
    d.white_xy = {xy[0].get<double>(), xy[1].get<double>()};
  }
  if (j.contains("rgb")) {
    const auto& rgb = j["rgb"];
    if (!rgb.is_array() || rgb.size() != 3)
      bad("display.rgb", "must be [r, g, b] in 0..1");
    for (std::size_t i = 0; i < 3; ++i) {
      if (!rgb[i].is_number())
        bad("display.rgb", "must be [r, g, b] in 0..1");
      d.rgb[i] = std::clamp(rgb[i].get<double>(), 0.0, 1.0);
    }
  }
  if (j.contains("spectrum"))
    d.spectrum = spectrum(j["spectrum"], "display.spectrum", 1e6);
  if (d.black_luminance >= d.white_luminance && d.white_luminance > 0) {
    bad("display.black_luminance", "must be below white_luminance");
  }
  return d;
}

LightModel parse_light(const Json& j) {
  LightModel l;
  l.cct = number(j, "cct", l.cct, "light", 1000, 25000);
  l.lux = number(j, "lux", l.lux, "light", 0, 2e5);
  if (j.contains("spectrum"))
    l.spectrum = spectrum(j["spectrum"], "light.spectrum", 1e7);
  return l;
}

SampleModel parse_sample(const Json& j) {
  SampleModel s;
  s.brightener = number(j, "brightener", s.brightener, "sample", 0, 1);
  if (j.contains("reflectance"))
    s.reflectance = spectrum(j["reflectance"], "sample.reflectance", 2);
  if (j.contains("spectra")) {
    if (!j["spectra"].is_object())
      bad("sample.spectra", "must map conditions to spectra");
    for (const auto& [condition, values] : j["spectra"].items()) {
      s.spectra.emplace_back(condition, spectrum(values, "sample.spectra." + condition, 2));
    }
  }
  return s;
}

InstrumentState parse_instrument(const Json& j, const std::string& where) {
  if (!j.is_object())
    bad(where, "must be an object");
  InstrumentState s;
  s.connected = flag(j, "connected", s.connected, where);
  s.generation = static_cast<int>(number(j, "generation", 0, where, 0, 99));
  s.head = text(j, "head", s.head, where);
  const auto& positions = head_positions();
  if (std::find(positions.begin(), positions.end(), s.head) == positions.end()) {
    bad(where + ".head", fmt::format("must be one of {}", fmt::join(positions, ", ")));
  }
  if (j.contains("head_sensor"))
    s.head_sensor = text(j, "head_sensor", "", where);
  s.key = flag(j, "key", s.key, where);
  s.serial = text(j, "serial", s.serial, where);
  s.polarizer = flag(j, "polarizer", s.polarizer, where);
  s.measure_sec = number(j, "measure_sec", s.measure_sec, where, 0, 10);
  if (j.contains("modes")) {
    if (!j["modes"].is_array())
      bad(where + ".modes", "must be a list of mode names");
    std::vector<std::string> modes;
    for (const auto& m : j["modes"]) {
      if (!m.is_string())
        bad(where + ".modes", "must be a list of mode names");
      modes.push_back(m.get<std::string>());
    }
    s.modes = std::move(modes);
  }
  s.extra = j;
  return s;
}

}  // namespace

const std::vector<std::string>& head_positions() {
  static const std::vector<std::string> positions = {"auto",      "tile", "diffuser", "free",
                                                     "polarizer", "none", "empty"};
  return positions;
}

InstrumentState Scene::instrument(const std::string& name) const {
  const auto it = instruments.find(name);
  return it == instruments.end() ? InstrumentState{} : it->second;
}

Scene parse_scene(const Json& json) {
  if (!json.is_object())
    throw std::runtime_error("a scene must be a JSON object");
  Scene scene;
  scene.display = parse_display(object_member(json, "display", ""));
  scene.light = parse_light(object_member(json, "light", ""));
  scene.sample = parse_sample(object_member(json, "sample", ""));
  for (const auto& [name, entry] : object_member(json, "instruments", "").items()) {
    scene.instruments[name] = parse_instrument(entry, "instruments." + name);
  }
  return scene;
}

SceneSource::SceneSource(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

std::shared_ptr<SceneSource> SceneSource::from_environment() {
  const std::string value = env_setting(SCENE_ENV).value_or("");
  if (value.empty())
    return std::make_shared<SceneSource>();
  return std::make_shared<SceneSource>(utf8_path(value));
}

Scene SceneSource::look() {
  std::lock_guard guard(mutex_);
  if (!path_)
    return last_good_;
  std::string problem;
  try {
    std::ifstream file(*path_, std::ios::binary);
    if (!file)
      throw std::runtime_error("cannot be opened");
    std::stringstream bytes;
    bytes << file.rdbuf();
    last_good_ = parse_scene(Json::parse(bytes.str()));
    last_problem_.clear();
    return last_good_;
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem != last_problem_) {
    get_logger("simulator")
        ->warn("scene {} unusable ({}) - keeping the last good one", path_text(*path_), problem);
    last_problem_ = problem;
  }
  return last_good_;
}

bool simulated(const std::string& host_short_name, const std::string& setting) {
  const auto value = trim(setting);
  if (value == "1")
    return true;
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto end = std::min(value.find(',', start), value.size());
    if (trim(value.substr(start, end - start)) == host_short_name)
      return true;
    start = end + 1;
  }
  return false;
}

bool simulated(const std::string& host_short_name) {
  const auto value = env_setting("OV_SIMULATE");
  return value && simulated(host_short_name, *value);
}

}  // namespace ov::sim
