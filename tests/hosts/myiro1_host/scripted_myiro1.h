// A scripted FDX binding for host tests: records the calls, answers as the test says, and
// fires the events of a calibration or measurement from a thread of its own, as the SDK does.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "hosts/myiro1_host/myiro1_binding.h"

#include "hosts/myiro1_host/myiro1_host.h"

namespace ov::testing {

constexpr int EVENT(FdxEvent event) {
  return static_cast<int>(event);
}

// What the SDK does; tests change it between steps.
struct ScriptedFdxWorld {
  std::string load_error;  // non-empty: making the binding fails with it
  std::vector<FdxPort> ports = {{"MYIRO-1 USB", "P100", static_cast<int>(FdxConnection::USB)}};
  std::string ports_error;
  std::string connect_error;
  bool info_fails = false;
  std::string set_calibration_error;
  std::deque<int> condition_codes;  // one per set_measure_condition: 0 accepts, else the code
  std::vector<std::string> failing_on_close;  // close steps that throw
  // The events each start fires, with the error code they carry.
  std::map<FdxCalibration, std::vector<int>> calibration_events;
  std::vector<int> measure_events = {EVENT(FdxEvent::MEASURE_START),
                                     EVENT(FdxEvent::MEASURE_COMPLETE)};
  int event_error = 0;
  std::map<FdxIlluminant, std::vector<double>> spectral = {
      {FdxIlluminant::M0, std::vector<double>(36, 0.5)},
      {FdxIlluminant::M1, std::vector<double>(36, 0.5)},
      {FdxIlluminant::M2, std::vector<double>(36, 0.5)}};
  std::vector<double> lab = {90.12345, -0.5, 2.25};
  FdxSpectralData light = {std::vector<double>(75, 1.0), {}};
  std::vector<double> own = {101.5, 0.3127, 0.329};  // LVXY or EVTDUV
  std::string own_error;
  std::string data_error;  // non-empty: reading a measurement's spectra fails with it

  std::vector<std::string> calls;
  int made = 0;
  FdxEventHandler handler;

  // Fires one event from a thread other than the test's, as the SDK's thread would.
  void fire(int event, int error = 0) {
    std::thread([&] {
      if (handler)
        handler(event, 1, error);
    }).join();
  }
  // A press of the armed key: the SDK measures, and says so as it starts and as it ends.
  void press(FdxEvent end = FdxEvent::MEASURE_COMPLETE, int error = 0) {
    fire(EVENT(FdxEvent::MEASURE_START));
    fire(EVENT(end), error);
  }
  void fail_data() const {
    if (!data_error.empty())
      throw FdxError(-9001, data_error);
  }
};

class ScriptedFdx final : public FdxSdk {
 public:
  explicit ScriptedFdx(ScriptedFdxWorld& world) : w_(world) {}

  void register_event_handler(FdxEventHandler handler) override {
    w_.calls.push_back("register");
    w_.handler = std::move(handler);
  }
  void unregister_event_handler() override {
    close_step("unregister");
    w_.handler = nullptr;
  }
  std::string get_sdk_version() override { return "2.0.1"; }
  std::vector<FdxPort> get_device_port_list() override {
    if (!w_.ports_error.empty())
      throw FdxError(-1, w_.ports_error);
    return w_.ports;
  }
  void connect(const FdxPort& port) override {
    w_.calls.push_back("connect " + port.name);
    if (!w_.connect_error.empty())
      throw FdxError(-2, w_.connect_error);
  }
  void disconnect() override { close_step("disconnect"); }
  void set_shutdown_time(int minutes) override {
    w_.calls.push_back("shutdown " + std::to_string(minutes));
  }
  FdxDeviceInfo get_device_info() override {
    if (w_.info_fails)
      throw FdxError(-3, "no answer");
    return {"MYIRO-1", "D200", "1.2"};
  }
  void stop_measurement() override { close_step("stop"); }
  void set_calibration(FdxCalibration type) override {
    w_.calls.push_back("announce " + std::to_string(static_cast<int>(type)));
    if (!w_.set_calibration_error.empty())
      throw FdxError(-4, w_.set_calibration_error);
  }
  void calibration(FdxCalibration type) override {
    w_.calls.push_back("calibrate " + std::to_string(static_cast<int>(type)));
    const auto it = w_.calibration_events.find(type);
    if (it == w_.calibration_events.end()) {
      w_.fire(EVENT(FdxEvent::CALIB_START));
      w_.fire(EVENT(FdxEvent::CALIB_COMPLETE));
      return;
    }
    for (const int event : it->second)
      w_.fire(event, w_.event_error);
  }
  void set_measure_condition(FdxMeasure type) override {
    w_.calls.push_back("condition " + std::to_string(static_cast<int>(type)));
    if (w_.condition_codes.empty())
      return;
    const int code = w_.condition_codes.front();
    w_.condition_codes.pop_front();
    if (code != 0)
      throw FdxError(code, "refused (" + std::to_string(code) + ")");
  }
  void start_measurement() override {
    w_.calls.push_back("start");
    for (const int event : w_.measure_events)
      w_.fire(event, w_.event_error);
  }
  std::pair<std::vector<double>, int> get_measure_data(FdxIlluminant illuminant, FdxData data,
                                                       int count, FdxObserver,
                                                       FdxObserverIlluminant) override {
    if (data == FdxData::SPECTRAL) {
      w_.fail_data();
      EXPECT_EQ(count, 36);
      return {w_.spectral[illuminant], 0};
    }
    if (data == FdxData::LAB)
      return {w_.lab, 0};
    if (!w_.own_error.empty())
      throw FdxError(-5, w_.own_error);
    return {w_.own, 0};
  }
  FdxSpectralData get_radiance_data() override {
    w_.fail_data();
    return w_.light;
  }
  FdxSpectralData get_irradiance_data() override {
    w_.fail_data();
    return w_.light;
  }
  std::string error_name(int code) override { return code == FDX_CANT_USED ? "CANT_USED" : ""; }

 private:
  void close_step(const std::string& name) {
    w_.calls.push_back(name);
    for (const auto& failing : w_.failing_on_close) {
      if (failing == name)
        throw FdxError(-6, name + " refused");
    }
  }

  ScriptedFdxWorld& w_;
};

inline FdxSdkFactory scripted_fdx_factory(ScriptedFdxWorld& world) {
  return [&world]() -> std::unique_ptr<FdxSdk> {
    ++world.made;
    if (!world.load_error.empty())
      throw std::runtime_error(world.load_error);
    return std::make_unique<ScriptedFdx>(world);
  };
}

}  // namespace ov::testing
