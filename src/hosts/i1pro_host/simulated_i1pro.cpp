// The simulated i1Pro: modes per generation, per-mode calibration, head sensor, key, unplug,
// and spectra measured from the shared scene.
#include "hosts/i1pro_host/simulated_i1pro.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "hosts/sim/spectra.h"

namespace ov {

namespace {

constexpr I1ProDevice HANDLE_BASE = 0x1900;
constexpr const char* NOT_CONNECTED_TEXT = "Device not connected";

// A white calibration tile as the instrument reads it.
Spectrum tile_reflectance() {
  Spectrum s(PIPELINE_GRID.size);
  for (int i = 0; i < PIPELINE_GRID.size; ++i)
    s[i] = 0.89 - 0.06 * std::max(0.0, (400.0 - PIPELINE_GRID.nm(i)) / 20.0);
  return s;
}

}  // namespace

SimulatedI1Pro::SimulatedI1Pro(bool generation3, std::shared_ptr<sim::SceneSource> scene,
                               ColorFactory color, Clock& clock)
    : generation3_(generation3),
      scene_(std::move(scene)),
      color_factory_(std::move(color)),
      clock_(clock),
      handle_(HANDLE_BASE + (generation3 ? 3 : 2)) {}

const Color& SimulatedI1Pro::color() {
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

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
  last_error_ = std::move(text);
  return code;
}

sim::InstrumentState SimulatedI1Pro::look(I1ProDevice device, sim::Scene& scene, int& code) {
  scene = scene_->look();
  auto state = scene.instrument(SIM_I1PRO_NAME);
  code = 0;
  if (!state.connected) {
    // Unplugging loses the session: the device must be opened and calibrated again.
    opened_ = false;
    calibrated_.clear();
    last_.clear();
    code = fail(SIM_I1PRO_NOT_CONNECTED, NOT_CONNECTED_TEXT);
  } else if (!opened_ || device != handle_) {
    code = fail(SIM_I1PRO_BAD_HANDLE, "invalid device handle");
  }
  return state;
}

sim::InstrumentState SimulatedI1Pro::look_in_mode(I1ProDevice device, sim::Scene& scene,
                                                  int& code) {
  auto state = look(device, scene, code);
  if (code == 0 && mode_.empty())
    code = fail(SIM_I1PRO_NO_MODE, "no measurement mode set");
  return state;
}

std::string SimulatedI1Pro::head_answer(const sim::InstrumentState& state) const {
  if (state.head_sensor)
    return *state.head_sensor;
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
  const auto state = scene_->look().instrument(SIM_I1PRO_NAME);
  devices.clear();
  const int generation = state.generation == 0 ? 3 : state.generation;
  if (state.connected && generation == (generation3_ ? 3 : 2))
    devices.push_back(handle_);
  return 0;
}

int SimulatedI1Pro::open_device(I1ProDevice device) {
  const auto state = scene_->look().instrument(SIM_I1PRO_NAME);
  if (!state.connected)
    return fail(SIM_I1PRO_NOT_CONNECTED, NOT_CONNECTED_TEXT);
  if (device != handle_)
    return fail(SIM_I1PRO_BAD_HANDLE, "invalid device handle");
  opened_ = true;
  return 0;
}

std::string SimulatedI1Pro::opt(I1ProDevice device, const std::string& key) {
  sim::Scene scene;
  int code = 0;
  const auto state = look(device, scene, code);
  if (code != 0)
    return {};
  // "auto" reports no sensor unless the scene gives a raw answer.
  const bool sensor = generation3_ && (state.head != "auto" || state.head_sensor.has_value());
  if (key == "SerialNumber") {
    return state.serial.empty() ? fmt::format("SIM-I1P{}-0001", generation3_ ? 3 : 2)
                                : state.serial;
  }
  if (key == "DeviceTypeKey")
    return generation3_ ? "i1Pro 3 (simulated)" : "i1Pro 2 (simulated)";
  if (key == "HWRevision")
    return "sim-1";
  if (key == "AvailableMeasurementModes") {
    return fmt::format("{}", fmt::join(state.modes.value_or(default_modes()), ";"));
  }
  if (key == "MeasurementMode")
    return mode_;
  if (key == "AvailableResultIndexesKey")
    return fmt::format("{}", fmt::join(conditions(mode_), ";"));
  if (key == "ResultIndexKey")
    return result_index_;
  if (key == "HasHeadSensor")
    return sensor ? "1" : "0";
  if (key == "DeviceHeadSensorKey")
    return sensor ? head_answer(state) : "";
  if (key == "HasPolarizer")
    return generation3_ && state.polarizer ? "1" : "0";
  return {};
}

int SimulatedI1Pro::set_option(I1ProDevice device, const std::string& key,
                               const std::string& value) {
  sim::Scene scene;
  int code = 0;
  const auto state = look(device, scene, code);
  if (code != 0)
    return code;
  if (key == "MeasurementMode") {
    const auto modes = state.modes.value_or(default_modes());
    if (std::find(modes.begin(), modes.end(), value) == modes.end()) {
      return fail(SIM_I1PRO_BAD_OPTION, "measurement mode " + value + " is not available");
    }
    mode_ = value;
    result_index_.clear();
    return 0;
  }
  if (key == "ResultIndexKey") {
    result_index_ = value;
    return 0;
  }
  return fail(SIM_I1PRO_BAD_OPTION, "option " + key + " cannot be set");
}

int SimulatedI1Pro::get_global(const std::string& key, std::span<char> buffer) {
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
  if (key == "Reset" && value == "All") {
    opened_ = false;
    mode_.clear();
    result_index_.clear();
    calibrated_.clear();
    last_.clear();
  }
}

int SimulatedI1Pro::calibrate(I1ProDevice device) {
  sim::Scene scene;
  int code = 0;
  const auto state = look_in_mode(device, scene, code);
  if (code != 0)
    return code;
  if (state.head != "auto" && state.head != "tile") {
    return fail(SIM_I1PRO_NOT_ON_TILE, "white tile not recognised - calibration aborted");
  }
  clock_.sleep(2 * state.measure_sec);
  calibrated_.insert(mode_);
  return 0;
}

int SimulatedI1Pro::trigger(I1ProDevice device) {
  sim::Scene scene;
  int code = 0;
  const auto state = look_in_mode(device, scene, code);
  if (code != 0)
    return code;
  if (!calibrated_.contains(mode_)) {
    return fail(SIM_I1PRO_NOT_CALIBRATED, "measurement mode " + mode_ + " is not calibrated");
  }
  clock_.sleep(state.measure_sec);
  last_.clear();
  const bool on_tile = state.head == "tile";
  try {
    if (mode_ == "EmissionSpot") {
      // On its tile the instrument sees no screen.
      last_["M0"] = on_tile ? Spectrum(36, 0.0) : sim::display_radiance(color(), scene.display);
    } else if (mode_ == "AmbientLightSpot") {
      last_["M0"] = sim::light_irradiance(color(), scene.light);
    } else {
      for (const auto& condition : conditions(mode_)) {
        last_[condition] =
            on_tile ? tile_reflectance() : sim::sample_reflectance(scene.sample, condition);
      }
    }
  } catch (const std::exception& e) {
    return fail(SIM_I1PRO_NO_MEASUREMENT, std::string("measurement failed: ") + e.what());
  }
  return 0;
}

int SimulatedI1Pro::get_spectrum(I1ProDevice device, I1ProSpectrum& spectrum, int index) {
  sim::Scene scene;
  int code = 0;
  look(device, scene, code);
  if (code != 0)
    return code;
  if (last_.empty() || index != 0) {
    return fail(SIM_I1PRO_NO_MEASUREMENT, "no measurement available - trigger first");
  }
  const auto conds = conditions(mode_);
  std::string condition = "M0";
  if (!conds.empty()) {
    condition = result_index_.empty() ? conds.front() : result_index_;
  }
  const auto it = last_.find(condition);
  if (it == last_.end()) {
    return fail(SIM_I1PRO_BAD_OPTION, "result index " + condition + " is not available");
  }
  std::transform(it->second.begin(), it->second.end(), spectrum.begin(),
                 [](double v) { return static_cast<float>(v); });
  return 0;
}

int SimulatedI1Pro::button_status(I1ProDevice device) {
  sim::Scene scene;
  int code = 0;
  const auto state = look(device, scene, code);
  if (code != 0)
    throw std::runtime_error(last_error_);
  return state.key ? E_BUTTON_IS_PRESSED : SIM_I1PRO_KEY_UP;
}

void SimulatedI1Pro::close_device(I1ProDevice device) {
  if (device == handle_)
    opened_ = false;
}

I1ProSdkFactory simulated_i1pro_factory(std::shared_ptr<sim::SceneSource> scene, ColorFactory color,
                                        Clock& clock) {
  return [scene = std::move(scene), color = std::move(color), &clock](bool generation3) {
    return std::make_unique<SimulatedI1Pro>(generation3, scene, color, clock);
  };
}

}  // namespace ov
