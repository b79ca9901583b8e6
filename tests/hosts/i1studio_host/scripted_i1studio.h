// A scripted i1Studio binding for host tests: records the calls and answers as the test says.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "hosts/i1studio_host/i1studio_binding.h"

namespace ov::testing {

// What the SDK does; tests change it between steps.
struct ScriptedI1StudioWorld {
  std::string load_error;  // non-empty: making the binding fails with it
  bool connected = true;
  // The mode list has stray spaces and an empty entry between two semicolons, so whoever splits it
  // on ';' has to cope with both.
  std::map<std::string, std::string> options = {
      {"SDKVersion", "1.9.1"},
      {"SerialNumber", "S123"},
      {"Supplier", "X-Rite"},
      {"AvailableMeasurementModes", " SingleReflectance;SingleEmission ;;SingleAmbientLight"},
      {"TimeSinceLastCalibration", "5"},
      {"TimeUntilCalibrationExpire", "-1"},
  };
  std::string knob = "WhiteTile";
  std::string knob_failure;                    // non-empty: sensor_position throws it
  std::map<std::string, int> calibrate_codes;  // mode -> code
  int trigger_code = 0;
  int samples = 1;
  std::string error_text;
  bool key_down = false;
  std::string button_failure;  // non-empty: button_status throws it
  std::string reset_failure;   // non-empty: reset_all throws it
  float level = 0.5f;

  // Only the knob, calibrate, trigger and reset calls are logged; the key poll and the plain
  // getters leave no trace, so a test can compare the list exactly.
  std::vector<std::string> calls;  // "calibrate SingleEmission", "reset", ...
  int made = 0;
};

class ScriptedI1Studio final : public I1StudioSdk {
 public:
  // Keeps a reference, not a copy: an edit to the world shows on the next call, and the world has
  // to outlive the binding.
  explicit ScriptedI1Studio(ScriptedI1StudioWorld& world) : w_(world) {}

  std::string opt(const std::string& key) override {
    const auto it = w_.options.find(key);
    return it == w_.options.end() ? "" : it->second;
  }
  bool is_connected() override { return w_.connected; }
  std::string sensor_position() override {
    // Logged before the failure check, so a knob read that throws still counts as a call.
    w_.calls.push_back("knob");
    if (!w_.knob_failure.empty())
      throw SdkError(w_.knob_failure);
    return w_.knob;
  }
  int calibrate_in_mode(const std::string& mode) override {
    w_.calls.push_back("calibrate " + mode);
    // A mode without an entry calibrates with code 0; a test lists just the modes whose code it
    // wants to change.
    const auto it = w_.calibrate_codes.find(mode);
    return it == w_.calibrate_codes.end() ? 0 : it->second;
  }
  int trigger_in_mode(const std::string& mode) override {
    w_.calls.push_back("trigger " + mode);
    return w_.trigger_code;
  }
  int n_samples() override { return w_.samples; }
  int get_spectrum(int, I1StudioSpectrum& spectrum) override {
    // The sample index is ignored: all samples come back as the same flat spectrum at the current
    // level.
    spectrum.fill(w_.level);
    return 0;
  }
  int button_status() override {
    if (!w_.button_failure.empty())
      throw SdkError(w_.button_failure);
    return w_.key_down ? I1STUDIO_KEY_PRESSED : I1STUDIO_KEY_RELEASED;
  }
  std::string last_error() override { return w_.error_text; }
  void reset_all() override {
    w_.calls.push_back("reset");
    if (!w_.reset_failure.empty())
      throw SdkError(w_.reset_failure);
  }

 private:
  ScriptedI1StudioWorld& w_;
};

inline I1StudioSdkFactory scripted_i1studio_factory(ScriptedI1StudioWorld& world) {
  // The world is captured by reference, so bindings made one after another share its log and
  // settings.
  return [&world]() -> std::unique_ptr<I1StudioSdk> {
    // Counted before the load check, so made includes the attempts that throw.
    ++world.made;
    if (!world.load_error.empty())
      throw SdkError(world.load_error);
    return std::make_unique<ScriptedI1Studio>(world);
  };
}

}  // namespace ov::testing
