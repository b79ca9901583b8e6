// The simulated i1Studio: the knob, one calibration per mode, the key, unplug, and spectra
// measured from the shared scene.
#include "hosts/i1studio_host/simulated_i1studio.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/format.h"
#include "hosts/sim/screen_lab.h"
#include "hosts/sim/spectra.h"
#include "readings/readings.h"

namespace ov {

namespace {

// Plays the instrument's SDK over a scene that may change between calls. Most methods take the
// library lock and go through on_call, which looks at the scene again, drops the calibrations
// after a replug and yields either an error code or the entry's own members. A reading needs
// calibrate_in_mode, trigger_in_mode and get_spectrum in that order. The calibrated modes, sample
// count and last spectrum sit in one Library, and failures leave their text there for last_error.
constexpr const char* NOT_CONNECTED_TEXT = "Device not connected";
// How long a calibration stays valid, as the simulated SDK counts it.
constexpr double CALIBRATION_LIFE_SEC = 3600;
// The names a scene may script to fail. Each must equal the string its method hands to on_call, or
// the scripted failure never fires.
const std::vector<std::string> CALLS = {
    "opt",          "sensor_position", "calibrate_in_mode", "trigger_in_mode",
    "get_spectrum", "button_status"};
const std::vector<std::string> KNOBS = {"", "WhiteTile", "Substrate", "Ambient", "Projector"};
const std::vector<std::string> MODES = {"SingleReflectance", "SingleEmission",
                                        "SingleAmbientLight"};

Spectrum tile_reflectance() {
  Spectrum s(PIPELINE_GRID.size);
  // Flat at 0.88 from 400 nm up, then 0.05 lower for each 20 nm below that: a 380 nm band would
  // give 0.83.
  for (int i = 0; i < PIPELINE_GRID.size; ++i)
    s[i] = 0.88 - 0.05 * std::max(0.0, (400.0 - PIPELINE_GRID.nm(i)) / 20.0);
  return s;
}

}  // namespace

SimI1StudioEntry read_sim_i1studio_entry(const Json& entry, const std::string& where) {
  SimI1StudioEntry own;
  own.knob = sim::text_member(entry, "knob", own.knob, where);
  if (std::find(KNOBS.begin(), KNOBS.end(), own.knob) == KNOBS.end()) {
    sim::bad_member(where + ".knob",
                    "must be one of WhiteTile, Substrate, Ambient, Projector or \"\"");
  }
  // Only the names are checked here; on_call takes the failure itself from the shared entry.
  const auto fail = entry.find("fail");
  if (fail != entry.end() && fail->is_object()) {
    for (const auto& [call, failure] : fail->items()) {
      if (std::find(CALLS.begin(), CALLS.end(), call) == CALLS.end()) {
        sim::bad_member(
            where + ".fail." + call,
            fmt::format("the simulated i1Studio has no such call ({})", fmt::join(CALLS, ", ")));
      }
    }
  }
  return own;
}

SimulatedI1Studio::SimulatedI1Studio(std::shared_ptr<sim::Simulation> simulation)
    : SimulatedInstrument(simulation, SIM_I1STUDIO_NAME, read_sim_i1studio_entry,
                          sim::Failure{SIM_I1STUDIO_NOT_CONNECTED, NOT_CONNECTED_TEXT}),
      library_(simulation->library<Library>(SIM_I1STUDIO_NAME, 0)) {}

// Keeps the text and hands the code back, so that callers can return both in one statement. The
// caller must hold the library lock, since the mutex is not recursive.
int SimulatedI1Studio::fail(int code, std::string text) {
  library_->last_error = std::move(text);
  return code;
}

SimulatedI1Studio::Call SimulatedI1Studio::on_call(const std::string& call) {
  Call c;
  c.sight = look();
  if (c.sight.problem) {
    c.code = fail(SIM_I1STUDIO_NO_SCENE, *c.sight.problem);
    return c;
  }
  // A replug (seen or not) is a new session: the instrument forgot its calibrations.
  if (library_->session != c.sight.lost) {
    library_->session = c.sight.lost;
    library_->calibrated.clear();
    library_->samples = 0;
  }
  // Tested after the session check, so an unplug forgets the calibrations even though this call
  // fails.
  if (!c.sight.entry.connected) {
    c.code = fail(SIM_I1STUDIO_NOT_CONNECTED, NOT_CONNECTED_TEXT);
  } else if (const auto failure = c.sight.entry.failure(call)) {
    c.code = fail(failure->code, failure->text);
  } else {
    // Read only when the call may go ahead, so callers must test code before they use own.
    c.own = read_sim_i1studio_entry(c.sight.entry.extra, where());
  }
  return c;
}

std::string SimulatedI1Studio::opt(const std::string& key) {
  std::lock_guard guard(library_->mutex);
  // Answered before the scene is looked at, so the version is there even with the instrument
  // unplugged.
  if (key == "SDKVersion")
    return "1.5.0 (simulated)";
  const auto c = on_call("opt");
  if (c.code != 0)
    return {};
  if (key == "SerialNumber")
    return c.sight.entry.serial.empty() ? "SIM-I1S-0001" : c.sight.entry.serial;
  if (key == "Supplier")
    return "X-Rite";
  // The uneven blank and the empty tail are part of the answer: split at the semicolons it gives "
  // SingleEmission" with a leading blank and two empty pieces.
  if (key == "AvailableMeasurementModes")
    return "SingleReflectance; SingleEmission;SingleAmbientLight;;";
  if (key == "TimeSinceLastCalibration" || key == "TimeUntilCalibrationExpire") {
    if (library_->calibrated.empty())
      return "-1";
    // One time stamp serves all modes, so calibrating one mode renews the age reported for the
    // others too. At an age of 600 s the two answers are " 600.0" and " 3000.0", leading blank
    // included.
    const double age = clock().monotonic() - library_->calibrated_at;
    return fmt::format(" {:.1f}", key == "TimeSinceLastCalibration"
                                      ? age
                                      : std::max(0.0, CALIBRATION_LIFE_SEC - age));
  }
  return {};
}

bool SimulatedI1Studio::is_connected() {
  std::lock_guard guard(library_->mutex);
  const auto sight = look();
  // Without a usable scene the instrument is there as the defaults describe it, so that the
  // first call that measures reports the scene's problem.
  return sight.problem.has_value() || sight.entry.connected;
}

std::string SimulatedI1Studio::sensor_position() {
  std::lock_guard guard(library_->mutex);
  const auto c = on_call("sensor_position");
  // The return value has no room for a code, and an empty string already means that the sensor
  // gave no answer, so a failure is thrown.
  if (c.code != 0)
    throw std::runtime_error(library_->last_error);
  return c.own.knob;
}

int SimulatedI1Studio::calibrate_in_mode(const std::string& mode) {
  std::lock_guard guard(library_->mutex);
  const auto c = on_call("calibrate_in_mode");
  if (c.code != 0)
    return c.code;
  if (std::find(MODES.begin(), MODES.end(), mode) == MODES.end())
    return fail(SIM_I1STUDIO_BAD_MODE, "measurement mode " + mode + " is not available");
  // An empty knob passes, because the position is then unknown rather than wrong.
  if (!c.own.knob.empty() && c.own.knob != "WhiteTile") {
    return fail(SIM_I1STUDIO_WRONG_POSITION,
                "calibration needs the white tile position -\n   wheel is on " + c.own.knob);
  }
  clock().sleep(2 * c.sight.entry.measure_sec);
  library_->calibrated.insert(mode);
  library_->calibrated_at = clock().monotonic();
  return 0;
}

int SimulatedI1Studio::trigger_in_mode(const std::string& mode) {
  std::lock_guard guard(library_->mutex);
  // Dropped before any check, so that after a failed trigger get_spectrum cannot hand out the
  // previous reading.
  library_->samples = 0;
  const auto c = on_call("trigger_in_mode");
  if (c.code != 0)
    return c.code;
  if (std::find(MODES.begin(), MODES.end(), mode) == MODES.end())
    return fail(SIM_I1STUDIO_BAD_MODE, "measurement mode " + mode + " is not available");
  if (!library_->calibrated.contains(mode))
    return fail(SIM_I1STUDIO_NOT_CALIBRATED, "measurement mode " + mode + " is not calibrated");
  clock().sleep(c.sight.entry.measure_sec);
  const auto& scene = c.sight.scene;
  const bool on_tile = c.own.knob == "WhiteTile";
  // A scene whose light or sample cannot be computed becomes a result code here, with samples
  // still 0.
  try {
    if (mode == "SingleEmission") {
      // On its tile the instrument sees no screen.
      library_->last =
          on_tile ? Spectrum(PIPELINE_GRID.size, 0.0) : sim::emission_radiance(simulation(), scene);
    } else if (mode == "SingleAmbientLight") {
      // Only the ambient position puts the diffuser before the sensor; elsewhere it sees a
      // sliver of the room.
      library_->last = sim::light_irradiance(color(), scene.light);
      if (!c.own.knob.empty() && c.own.knob != "Ambient") {
        for (auto& v : library_->last)
          v *= 0.01;
      }
    } else {
      library_->last = on_tile ? tile_reflectance() : sim::sample_reflectance(scene.sample, "M2");
    }
  } catch (const std::exception& e) {
    return fail(SIM_I1STUDIO_NO_MEASUREMENT, std::string("measurement failed: ") + e.what());
  }
  library_->samples = 1;
  return 0;
}

int SimulatedI1Studio::n_samples() {
  std::lock_guard guard(library_->mutex);
  return library_->samples;
}

int SimulatedI1Studio::get_spectrum(int index, I1StudioSpectrum& spectrum) {
  std::lock_guard guard(library_->mutex);
  // Looks at the scene again: a replug since the trigger clears samples, and the call ends in the
  // no measurement error.
  const auto c = on_call("get_spectrum");
  if (c.code != 0)
    return c.code;
  if (library_->samples < 1 || index != 0)
    return fail(SIM_I1STUDIO_NO_MEASUREMENT, "no measurement available - trigger first");
  std::transform(library_->last.begin(), library_->last.end(), spectrum.begin(),
                 [](double v) { return static_cast<float>(v); });
  return 0;
}

int SimulatedI1Studio::button_status() {
  std::lock_guard guard(library_->mutex);
  const auto c = on_call("button_status");
  if (c.code != 0)
    throw std::runtime_error(library_->last_error);
  return c.sight.entry.key ? I1STUDIO_KEY_PRESSED : I1STUDIO_KEY_RELEASED;
}

std::string SimulatedI1Studio::last_error() {
  std::lock_guard guard(library_->mutex);
  return library_->last_error;
}

void SimulatedI1Studio::reset_all() {
  std::lock_guard guard(library_->mutex);
  // The session count stays, so the next call does not take this for a replug.
  library_->calibrated.clear();
  library_->samples = 0;
}

I1StudioSdkFactory simulated_i1studio_factory(std::shared_ptr<sim::Simulation> simulation) {
  return [simulation = std::move(simulation)]() {
    return std::make_unique<SimulatedI1Studio>(simulation);
  };
}

}  // namespace ov
