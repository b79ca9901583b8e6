// The simulated world that every simulated instrument looks at: a display, a light source, a
// sample, and each instrument's own situation (plugged in, head position, key, failures).
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/logging.h"
#include "colorimetry/color.h"

namespace ov::sim {

// The variable naming the scene file, re-read each time a simulator looks at the world.
inline constexpr const char* SCENE_ENV = "OV_SIM_SCENE";

// How the simulated screen lab turns the real screen of the X server into light: where the
// instrument sits, how much of the screen it sees, and how the panel behaves. Read only when
// the display's `source` is "screen".
struct ScreenLabModel {
  bool srgb_eotf = false;       // the sRGB curve instead of the display's power law
  int bits = 8;                 // the panel's bit depth: each channel is quantised to it
  double leakage = 0.01;        // share of each primary's light that leaks into the other two
  double noise = 0.0005;        // relative noise of a reading (standard deviation)
  double noise_floor = 0.005;   // absolute noise, cd/m2 (standard deviation)
  unsigned long long seed = 1;  // the noise generator's seed
  double warmup_drop = 0.02;    // how far below its settled light the panel starts when cold
  double warmup_minutes = 5;    // time constant of the warm-up
  double on_minutes = 30;       // how long the panel has been on when the simulation starts
  double response_ms = 20;      // time constant of the panel's response to a new picture
  double dark_response_ms = 0;  // added to response_ms towards dark levels (a VA's smearing)
  double uniformity = 0.05;     // light lost in the monitor's corners (quadratic from its centre)
  double flare = 0.0002;        // share of the surround's light that reaches the reading
  double flare_mm = 50;         // radius of the surround that contributes flare
  double aperture_mm = 5;       // diameter of the instrument's aperture
  // The input codes (of 255) the panel shows as black and as white: codes below and above are
  // crushed into black and clipped into white, as on a video-levels panel fed full range.
  std::array<double, 2> levels{0, 255};
  // Colour: the warm-up's extra drop per channel (a white-point shift while warming), the
  // corners' extra loss per channel (a tint), and each primary's loss per hour on.
  std::array<double, 3> warmup_tint{0, 0, 0};
  std::array<double, 3> corner_tint{0, 0, 0};
  std::array<double, 3> ageing{0, 0, 0};
  double glow = 0;            // black's rise in the corners, as a share of the black level
  double white_subpixel = 0;  // white light added where all three channels are lit (WOLED)
  // The average picture level of the whole screen above which the power limiter dims it.
  double limiter = 1;
  double dynamic = 0;  // share of the light dynamic contrast takes away under a white surround
  // Where the instrument sits: fractions of monitor `monitor` (RandR order), or, when not
  // given, the centre of the painter's disc (the first monitor's centre without a painter).
  std::optional<std::array<double, 2>> at;
  int monitor = 0;
  std::array<double, 2> offset_mm{0, 0};  // a misplacement, right and down
};

// A display: three primaries mixed to a white of the given luminance and chromaticity. With
// `source` "model" it shows one colour, `rgb`; with "screen" it shows what the X server's
// screen shows under the instrument (see ScreenLabModel). `spectrum`, when given, replaces
// the fixed colour (radiance, 380-730 nm / 10 nm).
struct DisplayModel {
  std::string source = "model";                    // "model" or "screen"
  double white_luminance = 120.0;                  // cd/m2
  std::array<double, 2> white_xy{0.3127, 0.3290};  // D65
  double black_luminance = 0.12;                   // cd/m2
  std::array<double, 3> gamma{2.2, 2.2, 2.2};      // the power law of each channel
  std::array<double, 3> rgb{1.0, 1.0, 1.0};        // what it shows, 0..1 per channel
  std::optional<Spectrum> spectrum;
  // The primaries: a named set (see named_primaries()) or three spectra (380-730 nm / 10 nm,
  // relative). Neither: the Rec.709 LCD on the screen, three Gaussian LED primaries for the
  // fixed colour.
  std::optional<std::string> primaries;
  std::optional<std::array<Spectrum, 3>> primary_spectra;
  ScreenLabModel lab;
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

class FaultPlan;

// A scripted failure of one simulated SDK call: the code it returns and the SDK's text.
struct Failure {
  int code = 0;
  std::string text;
};

// Where an instrument is and what state it is in: the members every simulated instrument
// reads. `head` is one of head_positions(); a simulator maps it to what its own sensors
// report. `extra` keeps the entry as written, for the members only one simulator knows (read
// by that simulator, checked when the scene is read: see SceneSource::check_entries).
struct InstrumentState {
  bool connected = true;
  long long session = 0;  // a change loses the instrument's session, as an unseen replug does
  std::string head = "auto";
  bool key = false;  // the measuring key is held down
  std::string serial;
  double measure_sec = 0.05;                // time one measurement takes
  std::map<std::string, Failure> failures;  // SDK call -> how it fails
  Json extra = Json::object();
  // The injected faults (OV_SIM_FAULTS) and this entry's instrument name, when faults are on.
  std::shared_ptr<FaultPlan> faults;
  std::string name;

  // The failure the scene scripts for `call`, if any; else the one the fault plan draws.
  std::optional<Failure> failure(const std::string& call) const;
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
  std::shared_ptr<FaultPlan> faults;  // injected faults, when OV_SIM_FAULTS turns them on

  // The named instrument's state (defaults when the scene does not mention it), shown not
  // connected while an injected unplug lasts.
  InstrumentState instrument(const std::string& name) const;
};

// Checks the members of one instrument's entry that only its simulator knows; throws
// std::runtime_error naming the bad member (see bad_member). `where` names the entry.
using EntryCheck = std::function<void(const Json& entry, const std::string& where)>;

// The named panels a scene's display may start from ("preset"): name -> display members.
const std::map<std::string, Json>& panel_presets();

// Reads a scene from its JSON form, running `checks` (instrument name -> check) on the entries
// they name; throws std::runtime_error naming the bad member.
Scene parse_scene(const Json& json, const std::map<std::string, EntryCheck>& checks = {});

// Readers of scene members for the simulators' own entry members, failing alike: an absent
// member gives `fallback`; a bad one throws std::runtime_error "scene member <where>.<key>: ...".
[[noreturn]] void bad_member(const std::string& where, const std::string& what);
double number_member(const Json& object, const char* key, double fallback, const std::string& where,
                     double min, double max);
bool flag_member(const Json& object, const char* key, bool fallback, const std::string& where);
std::string text_member(const Json& object, const char* key, const std::string& fallback,
                        const std::string& where);
std::optional<std::vector<std::string>> texts_member(const Json& object, const char* key,
                                                     const std::string& where);

// A scene file that exists but has never been read successfully: no world is known.
class SceneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The world as a simulator sees it now: the scene file re-read on every look, or the default
// scene without a file (also while the named file does not exist). A file that cannot be read
// or parsed keeps the last good scene and logs a warning (once per distinct problem); when no
// good scene has been read from it yet, look() throws SceneError naming the file and the
// problem, so that nothing is measured in a world the operator did not describe.
class SceneSource {
 public:
  explicit SceneSource(std::optional<std::filesystem::path> path = std::nullopt);
  // The source OV_SIM_SCENE names (the default scene when it is unset or empty), with the
  // faults OV_SIM_FAULTS injects.
  static std::shared_ptr<SceneSource> from_environment();

  Scene look();
  // The injected faults every scene this source gives carries (null: none).
  const std::shared_ptr<FaultPlan>& faults() const { return faults_; }
  void inject(std::shared_ptr<FaultPlan> faults) { faults_ = std::move(faults); }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Checks the named instrument's own members from now on, as part of reading the scene.
  void check_entries(const std::string& instrument, EntryCheck check);

 private:
  Scene read();

  std::optional<std::filesystem::path> path_;
  std::shared_ptr<FaultPlan> faults_;
  std::mutex mutex_;
  std::map<std::string, EntryCheck> checks_;
  Scene last_good_;
  bool read_good_ = false;
  std::string last_problem_;
};

// Whether the host of this short name ("i1pro", "nix", ...) runs on a simulated instrument:
// OV_SIMULATE "1" chooses simulation for every host, a comma-separated list of short names
// for those hosts only.
bool simulated(const std::string& host_short_name);
bool simulated(const std::string& host_short_name, const std::string& setting);

}  // namespace ov::sim
