// The simulated world that every simulated instrument looks at: a display, a light source, a
// sample, and each instrument's own situation (plugged in, head position, key).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/logging.h"
#include "colorimetry/color.h"

namespace ov::sim {

// The variable naming the scene file, re-read each time a simulator looks at the world.
inline constexpr const char* SCENE_ENV = "OV_SIM_SCENE";

// A display showing one colour: three primaries mixed to a white of the given luminance and
// chromaticity. `spectrum`, when given, replaces the model (radiance, 380-730 nm / 10 nm).
struct DisplayModel {
  double white_luminance = 120.0;                  // cd/m2
  std::array<double, 2> white_xy{0.3127, 0.3290};  // D65
  double black_luminance = 0.12;                   // cd/m2
  double gamma = 2.2;
  std::array<double, 3> rgb{1.0, 1.0, 1.0};  // what it shows, 0..1 per channel
  std::optional<Spectrum> spectrum;
};

// The room light: a Planckian radiator of `cct` scaled to `lux`. `spectrum`, when given,
// replaces the model (irradiance, 380-730 nm / 10 nm).
struct LightModel {
  double cct = 3000.0;
  double lux = 500.0;
  std::optional<Spectrum> spectrum;
};

// The sample under the instrument: paper with optical brightener by default; `spectra`
// (condition -> reflectance) or `reflectance` (every condition) replace the model.
struct SampleModel {
  double brightener = 0.5;  // 0: none; 1: a strongly brightened office paper
  std::vector<std::pair<std::string, Spectrum>> spectra;
  std::optional<Spectrum> reflectance;
};

// Where an instrument is and what state it is in. `head` is one of HEAD_POSITIONS; a
// simulator maps it to what its own sensors report. `extra` keeps the instrument's entry as
// written, for members only one simulator knows.
struct InstrumentState {
  bool connected = true;
  int generation = 0;  // 0: the simulator's default
  std::string head = "auto";
  std::optional<std::string> head_sensor;  // a raw sensor answer overriding `head`
  bool key = false;                        // the measuring key is held down
  std::string serial;
  bool polarizer = false;
  double measure_sec = 0.05;  // time one measurement takes
  std::optional<std::vector<std::string>> modes;
  Json extra = Json::object();
};

// "auto": wherever the host needs it (a simulator then reports no head sensor, and
// calibrating works anywhere); "tile": on the white calibration
// tile; "diffuser": the ambient diffuser fitted; "free": off the tile, on a sample or against
// a screen; "polarizer": the polarizer head fitted, off the tile; "none": no head in the
// socket; "empty": the sensor answers nothing.
const std::vector<std::string>& head_positions();

struct Scene {
  DisplayModel display;
  LightModel light;
  SampleModel sample;
  std::map<std::string, InstrumentState> instruments;

  // The named instrument's state (defaults when the scene does not mention it).
  InstrumentState instrument(const std::string& name) const;
};

// Reads a scene from its JSON form; throws std::runtime_error naming the bad member.
Scene parse_scene(const Json& json);

// The world as a simulator sees it now: the scene file re-read on every look, or the default
// scene without a file. A file that cannot be read or parsed keeps the last good scene and
// logs a warning (once per distinct problem).
class SceneSource {
 public:
  explicit SceneSource(std::optional<std::filesystem::path> path = std::nullopt);
  // The source OV_SIM_SCENE names (the default scene when it is unset or empty).
  static std::shared_ptr<SceneSource> from_environment();

  Scene look();
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  Scene last_good_;
  std::string last_problem_;
};

// Whether the host of this short name ("i1pro", "nix", ...) runs on a simulated instrument:
// OV_SIMULATE "1" chooses simulation for every host, a comma-separated list of short names
// for those hosts only.
bool simulated(const std::string& host_short_name);
bool simulated(const std::string& host_short_name, const std::string& setting);

}  // namespace ov::sim
