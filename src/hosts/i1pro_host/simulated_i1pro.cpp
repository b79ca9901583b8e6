// The simulated i1Pro: modes per generation, per-mode calibration, head sensor, key, unplug,
// and spectra measured from the shared scene.
#include "hosts/i1pro_host/simulated_i1pro.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/format.h"
#include "hosts/sim/screen_lab.h"
#include "hosts/sim/spectra.h"
#include "readings/readings.h"

namespace ov {

namespace {

constexpr I1ProDevice HANDLE_BASE = 0x1900;
constexpr const char* NOT_CONNECTED_TEXT = "Device not connected";
constexpr const char* BAD_HANDLE_TEXT = "invalid device handle";
// The calls a scene can script a failure for (its entry's "fail").
const std::vector<std::string> CALLS = {"get_devices",  "open_device",  "opt",
                                        "set_option",   "calibrate",    "trigger",
                                        "get_spectrum", "button_status"};

// A white calibration tile as the instrument reads it.
Spectrum tile_reflectance() {
  Spectrum s(PIPELINE_GRID.size);
  for (int i = 0; i < PIPELINE_GRID.size; ++i)
    s[i] = 0.89 - 0.06 * std::max(0.0, (400.0 - PIPELINE_GRID.nm(i)) / 20.0);
  return s;
}

}  // namespace

SimI1ProEntry read_sim_i1pro_entry(const Json& entry, const std::string& where) {
  SimI1ProEntry own;
  const double generation = sim::number_member(entry, "generation", own.generation, where, 2, 3);
  if (generation != 2 && generation != 3)
    sim::bad_member(where + ".generation", "must be 2 or 3");
  own.generation = static_cast<int>(generation);
  if (entry.contains("head_sensor"))
    own.head_sensor = sim::text_member(entry, "head_sensor", "", where);
  own.polarizer = sim::flag_member(entry, "polarizer", own.polarizer, where);
  own.modes = sim::texts_member(entry, "modes", where);
  const auto fail = entry.find("fail");
  if (fail != entry.end() && fail->is_object()) {
    for (const auto& [call, failure] : fail->items()) {
      if (std::find(CALLS.begin(), CALLS.end(), call) == CALLS.end()) {
        sim::bad_member(
            where + ".fail." + call,
            fmt::format("the simulated i1Pro has no such call ({})", fmt::join(CALLS, ", ")));
      }
    }
  }
  return own;
}

SimulatedI1Pro::SimulatedI1Pro(bool generation3, std::shared_ptr<sim::Simulation> simulation)
    : SimulatedInstrument(simulation, SIM_I1PRO_NAME, read_sim_i1pro_entry,
                          sim::Failure{SIM_I1PRO_NOT_CONNECTED, NOT_CONNECTED_TEXT}),
      generation3_(generation3),
      library_(simulation->library<Library>(SIM_I1PRO_NAME, generation3 ? 3 : 2)) {}

std::vector<std::string> SimulatedI1Pro::default_modes() const {
  if (generation3_)
    return {"ReflectanceSpot", "EmissionSpot", "AmbientLightSpot"};
  return {"DualReflectanceSpot", "ReflectanceSpot", "EmissionSpot", "AmbientLightSpot"};
}

std::vector<std::string> SimulatedI1Pro::conditions(const std::string& mode) const {
  if (mode == "DualReflectanceSpot")
    return {"M0", "M1"};
  if (mode == "ReflectanceSpot") {
    return generation3_ ? std::vector<std::string>{"M0", "M1", "M2"}
                        : std::vector<std::string>{"M0"};
  }
  return {};
}

int SimulatedI1Pro::fail(int code, std::string text) {
  library_->last_error = std::move(text);
  return code;
}

// Each session of the instrument (each plug-in, as far as the simulator saw) has its own
// handle, so that a handle from before a replug is refused.
I1ProDevice SimulatedI1Pro::handle_for(long lost_sessions) const {
  return HANDLE_BASE + 16 * static_cast<I1ProDevice>(lost_sessions) + (generation3_ ? 3 : 2);
}

SimulatedI1Pro::Call SimulatedI1Pro::on_device(I1ProDevice handle, const std::string& call) {
  Call c;
  c.sight = look();
  if (c.sight.problem) {
    c.code = fail(SIM_I1PRO_NO_SCENE, *c.sight.problem);
    return c;
  }
  auto& device = library_->device;
  // A lost session (unplugged, or replugged unseen) takes the open device and its
  // calibrations with it.
  if (device && device->handle != handle_for(c.sight.lost))
    device.reset();
  if (!c.sight.entry.connected) {
    c.code = fail(SIM_I1PRO_NOT_CONNECTED, NOT_CONNECTED_TEXT);
  } else if (!device || device->handle != handle) {
    c.code = fail(SIM_I1PRO_BAD_HANDLE, BAD_HANDLE_TEXT);
  } else if (const auto failure = c.sight.entry.failure(call)) {
    c.code = fail(failure->code, failure->text);
  } else {
    c.own = read_sim_i1pro_entry(c.sight.entry.extra, where());
    c.device = &*device;
  }
  return c;
}

std::string SimulatedI1Pro::head_answer(const sim::InstrumentState& state,
                                        const SimI1ProEntry& own) const {
  if (own.head_sensor)
    return *own.head_sensor;
  if (state.head == "tile" || state.head == "diffuser")
    return "Standard;Ambient";
  if (state.head == "free")
    return "Standard";
  if (state.head == "polarizer")
    return "M3";
  if (state.head == "none")
    return "None";
  return "";  // "empty"
}

int SimulatedI1Pro::get_devices(std::vector<I1ProDevice>& devices) {
  std::lock_guard guard(library_->mutex);
  devices.clear();
  const auto sight = look();
  // Without a usable scene the device is listed as the defaults describe it, so that opening
  // it reports the scene's problem.
  if (!sight.problem) {
    if (const auto failure = sight.entry.failure("get_devices"))
      return fail(failure->code, failure->text);
  }
  const auto own =
      sight.problem ? SimI1ProEntry{} : read_sim_i1pro_entry(sight.entry.extra, where());
  if (sight.entry.connected && own.generation == generation())
    devices.push_back(handle_for(sight.lost));
  return 0;
}

int SimulatedI1Pro::open_device(I1ProDevice handle) {
  std::lock_guard guard(library_->mutex);
  const auto sight = look();
  if (sight.problem)
    return fail(SIM_I1PRO_NO_SCENE, *sight.problem);
  if (!sight.entry.connected)
    return fail(SIM_I1PRO_NOT_CONNECTED, NOT_CONNECTED_TEXT);
  const auto own = read_sim_i1pro_entry(sight.entry.extra, where());
  if (own.generation != generation() || handle != handle_for(sight.lost))
    return fail(SIM_I1PRO_BAD_HANDLE, BAD_HANDLE_TEXT);
  if (const auto failure = sight.entry.failure("open_device"))
    return fail(failure->code, failure->text);
  if (!library_->device || library_->device->handle != handle)
    library_->device.emplace().handle = handle;
  return 0;
}

std::string SimulatedI1Pro::last_error_text() {
  std::lock_guard guard(library_->mutex);
  return library_->last_error;
}

std::string SimulatedI1Pro::opt(I1ProDevice handle, const std::string& key) {
  std::lock_guard guard(library_->mutex);
  const auto c = on_device(handle, "opt");
  if (c.code != 0)
    return {};
  const auto& state = c.sight.entry;
  const auto& device = *c.device;
  // "auto" reports no sensor unless the scene gives a raw answer.
  const bool sensor = generation3_ && (state.head != "auto" || c.own.head_sensor.has_value());
  if (key == "SerialNumber") {
    return state.serial.empty() ? fmt::format("SIM-I1P{}-0001", generation()) : state.serial;
  }
  if (key == "DeviceTypeKey")
    return generation3_ ? "i1Pro 3 (simulated)" : "i1Pro 2 (simulated)";
  if (key == "HWRevision")
    return "sim-1";
  if (key == "AvailableMeasurementModes")
    return fmt::format("{}", fmt::join(c.own.modes.value_or(default_modes()), ";"));
  if (key == "MeasurementMode")
    return device.mode;
  if (key == "AvailableResultIndexesKey")
    return fmt::format("{}", fmt::join(conditions(device.mode), ";"));
  if (key == "ResultIndexKey")
    return device.result_index;
  if (key == "HasHeadSensor")
    return sensor ? "1" : "0";
  if (key == "DeviceHeadSensorKey")
    return sensor ? head_answer(state, c.own) : "";
  if (key == "HasPolarizer")
    return generation3_ && c.own.polarizer ? "1" : "0";
  return {};
}

int SimulatedI1Pro::set_option(I1ProDevice handle, const std::string& key,
                               const std::string& value) {
  std::lock_guard guard(library_->mutex);
  const auto c = on_device(handle, "set_option");
  if (c.code != 0)
    return c.code;
  auto& device = *c.device;
  if (key == "MeasurementMode") {
    const auto modes = c.own.modes.value_or(default_modes());
    if (std::find(modes.begin(), modes.end(), value) == modes.end()) {
      return fail(SIM_I1PRO_BAD_OPTION, "measurement mode " + value + " is not available");
    }
    device.mode = value;
    device.result_index.clear();
    return 0;
  }
  if (key == "ResultIndexKey") {
    device.result_index = value;
    return 0;
  }
  return fail(SIM_I1PRO_BAD_OPTION, "option " + key + " cannot be set");
}

int SimulatedI1Pro::get_global(const std::string& key, std::span<char> buffer) {
  std::lock_guard guard(library_->mutex);
  if (buffer.empty())
    return SIM_I1PRO_BAD_OPTION;
  buffer[0] = '\0';
  if (key != "SDKVersion")
    return fail(SIM_I1PRO_BAD_OPTION, "unknown global option " + key);
  const std::string version = generation3_ ? "3.0.0 (simulated)" : "2.0.0 (simulated)";
  const auto n = std::min(version.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), version.data(), n);
  buffer[n] = '\0';
  return 0;
}

void SimulatedI1Pro::set_global(const std::string& key, const std::string& value) {
  std::lock_guard guard(library_->mutex);
  // Resetting the library forgets the device opened through it, with its mode and
  // calibrations, whichever binding object opened it.
  if (key == "Reset" && value == "All")
    library_->device.reset();
}

int SimulatedI1Pro::calibrate(I1ProDevice handle) {
  std::lock_guard guard(library_->mutex);
  const auto c = on_device(handle, "calibrate");
  if (c.code != 0)
    return c.code;
  auto& device = *c.device;
  if (device.mode.empty())
    return fail(SIM_I1PRO_NO_MODE, "no measurement mode set");
  const auto& state = c.sight.entry;
  if (state.head != "auto" && state.head != "tile") {
    return fail(SIM_I1PRO_NOT_ON_TILE, "white tile not recognised - calibration aborted");
  }
  clock().sleep(2 * state.measure_sec);
  device.calibrated.insert(device.mode);
  return 0;
}

int SimulatedI1Pro::trigger(I1ProDevice handle) {
  std::lock_guard guard(library_->mutex);
  const auto c = on_device(handle, "trigger");
  if (c.code != 0)
    return c.code;
  auto& device = *c.device;
  const auto& mode = device.mode;
  if (mode.empty())
    return fail(SIM_I1PRO_NO_MODE, "no measurement mode set");
  if (!device.calibrated.contains(mode)) {
    return fail(SIM_I1PRO_NOT_CALIBRATED, "measurement mode " + mode + " is not calibrated");
  }
  const auto& state = c.sight.entry;
  const auto& scene = c.sight.scene;
  clock().sleep(state.measure_sec);
  device.last.clear();
  const bool on_tile = state.head == "tile";
  try {
    if (mode == "EmissionSpot") {
      // On its tile the instrument sees no screen.
      device.last["M0"] =
          on_tile ? Spectrum(PIPELINE_GRID.size, 0.0) : sim::emission_radiance(simulation(), scene);
    } else if (mode == "AmbientLightSpot") {
      device.last["M0"] = sim::light_irradiance(color(), scene.light);
    } else {
      for (const auto& condition : conditions(mode)) {
        device.last[condition] =
            on_tile ? tile_reflectance() : sim::sample_reflectance(scene.sample, condition);
      }
    }
  } catch (const std::exception& e) {
    return fail(SIM_I1PRO_NO_MEASUREMENT, std::string("measurement failed: ") + e.what());
  }
  return 0;
}

int SimulatedI1Pro::get_spectrum(I1ProDevice handle, I1ProSpectrum& spectrum, int index) {
  std::lock_guard guard(library_->mutex);
  const auto c = on_device(handle, "get_spectrum");
  if (c.code != 0)
    return c.code;
  const auto& device = *c.device;
  if (device.last.empty() || index != 0) {
    return fail(SIM_I1PRO_NO_MEASUREMENT, "no measurement available - trigger first");
  }
  const auto conds = conditions(device.mode);
  std::string condition = "M0";
  if (!conds.empty()) {
    condition = device.result_index.empty() ? conds.front() : device.result_index;
  }
  const auto it = device.last.find(condition);
  if (it == device.last.end()) {
    return fail(SIM_I1PRO_BAD_OPTION, "result index " + condition + " is not available");
  }
  std::transform(it->second.begin(), it->second.end(), spectrum.begin(),
                 [](double v) { return static_cast<float>(v); });
  return 0;
}

int SimulatedI1Pro::button_status(I1ProDevice handle) {
  std::lock_guard guard(library_->mutex);
  const auto c = on_device(handle, "button_status");
  if (c.code != 0)
    throw std::runtime_error(library_->last_error);
  return c.sight.entry.key ? E_BUTTON_IS_PRESSED : SIM_I1PRO_KEY_UP;
}

void SimulatedI1Pro::close_device(I1ProDevice handle) {
  std::lock_guard guard(library_->mutex);
  if (library_->device && library_->device->handle == handle)
    library_->device.reset();
}

I1ProSdkFactory simulated_i1pro_factory(std::shared_ptr<sim::Simulation> simulation) {
  return [simulation = std::move(simulation)](bool generation3) {
    return std::make_unique<SimulatedI1Pro>(generation3, simulation);
  };
}

}  // namespace ov
