// A scripted i1Pro binding for host tests (with the shared hand-driven clock).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "hosts/i1pro_host/i1pro_binding.h"
#include "support/fake_clock.h"

namespace ov::testing {

// What one generation's SDK does; tests change it between steps.
struct ScriptedGeneration {
  std::string load_error;  // non-empty: constructing the binding fails with it
  int devices = 1;
  int open_code = 0;
  std::map<std::string, std::string> options = {
      {"SerialNumber", "1234567"},
      {"DeviceTypeKey", ""},
      {"HWRevision", "B"},
      {"AvailableMeasurementModes",
       "DualReflectanceSpot;ReflectanceSpot;EmissionSpot;AmbientLightSpot"},
      {"HasHeadSensor", "1"},
      {"HasPolarizer", "0"},
  };
  std::map<std::string, std::string> result_indexes = {{"ReflectanceSpot", "M0;M1;M2"},
                                                       {"DualReflectanceSpot", "M0;M1"}};
  std::deque<std::string> head_answers;  // consumed one per read; then `head`
  std::string head = "Standard";
  std::map<std::string, int> calibrate_codes;  // mode -> code
  int trigger_code = 0;
  std::string error_text;
  bool key_down = false;
  std::string button_failure;  // non-empty: button_status throws it
  float level = 0.5f;          // every spectrum value
};

struct ScriptedWorld {
  std::map<bool, ScriptedGeneration> generations = {{true, {}}, {false, {}}};
  std::vector<std::string> calls;  // "g3 calibrate EmissionSpot", ...
  std::vector<bool> constructed;   // generation3 flags, in order
  std::map<std::string, std::string> globals_set;
};

class ScriptedI1Pro final : public I1ProSdk {
 public:
  ScriptedI1Pro(ScriptedWorld& world, bool generation3) : w_(world), g3_(generation3) {}
  ScriptedGeneration& gen() { return w_.generations[g3_]; }
  void log(const std::string& call) { w_.calls.push_back((g3_ ? "g3 " : "g2 ") + call); }

  int get_devices(std::vector<I1ProDevice>& devices) override {
    for (int i = 0; i < gen().devices; ++i)
      devices.push_back(100 + i);
    return 0;
  }
  int open_device(I1ProDevice device) override {
    log("open " + std::to_string(device));
    return gen().open_code;
  }
  std::string last_error_text() override { return gen().error_text; }
  std::string opt(I1ProDevice, const std::string& key) override {
    if (key == "DeviceHeadSensorKey") {
      log("head");
      if (!gen().head_answers.empty()) {
        auto answer = gen().head_answers.front();
        gen().head_answers.pop_front();
        return answer;
      }
      return gen().head;
    }
    if (key == "AvailableResultIndexesKey") {
      const auto it = gen().result_indexes.find(mode_);
      return it == gen().result_indexes.end() ? "" : it->second;
    }
    const auto it = gen().options.find(key);
    return it == gen().options.end() ? "" : it->second;
  }
  int set_option(I1ProDevice, const std::string& key, const std::string& value) override {
    log("set " + key + " " + value);
    if (key == "MeasurementMode")
      mode_ = value;
    if (key == "ResultIndexKey")
      index_ = value;
    return 0;
  }
  int get_global(const std::string& key, std::span<char> buffer) override {
    const std::string value = key == "SDKVersion" ? "1.2.3" : "";
    std::copy(value.begin(), value.end(), buffer.begin());
    buffer[value.size()] = '\0';
    return 0;
  }
  void set_global(const std::string& key, const std::string& value) override {
    log("global " + key + " " + value);
    w_.globals_set[key] = value;
  }
  int calibrate(I1ProDevice) override {
    log("calibrate " + mode_);
    const auto it = gen().calibrate_codes.find(mode_);
    return it == gen().calibrate_codes.end() ? 0 : it->second;
  }
  int trigger(I1ProDevice) override {
    log("trigger " + mode_);
    return gen().trigger_code;
  }
  int get_spectrum(I1ProDevice, I1ProSpectrum& spectrum, int) override {
    log("spectrum " + index_);
    spectrum.fill(gen().level);
    return 0;
  }
  int button_status(I1ProDevice) override {
    if (!gen().button_failure.empty())
      throw SdkError(gen().button_failure);
    return gen().key_down ? E_BUTTON_IS_PRESSED : 0;
  }
  void close_device(I1ProDevice) override { log("close"); }

 private:
  ScriptedWorld& w_;
  bool g3_;
  std::string mode_;
  std::string index_;
};

inline I1ProSdkFactory scripted_factory(ScriptedWorld& world) {
  return [&world](bool generation3) -> std::unique_ptr<I1ProSdk> {
    world.constructed.push_back(generation3);
    const auto& error = world.generations[generation3].load_error;
    if (!error.empty())
      throw SdkError(error);
    return std::make_unique<ScriptedI1Pro>(world, generation3);
  };
}

}  // namespace ov::testing
