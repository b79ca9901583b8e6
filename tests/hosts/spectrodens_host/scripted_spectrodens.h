// A scripted SpectroDens library: records every call, and delivers the events a test queues
// only from inside run_loop, as the real framework does through the run loop.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "hosts/spectrodens_host/spectrodens_binding.h"

namespace ov::testing {

struct DensScript {
  Clock* clock = nullptr;
  std::vector<std::string> calls;  // library calls, in order ("run_loop" left out)
  int loops = 0;                   // run_loop calls
  int loads = 0;
  std::optional<std::string> load_error;
  std::optional<bool> on_bus = false;
  int bus_tests = 0;

  std::deque<int> events;  // delivered by the next run_loop
  // What a call makes the instrument do (events it queues).
  std::vector<std::vector<int>> inits = {{DENS_CONNECTED}};  // per densInit, in turn; then none
  std::vector<int> calibration = {18};
  // Per programmatic sample, in turn: the event ids it brings (none: it never comes).
  std::deque<std::vector<int>> samples;
  std::deque<std::vector<double>> remissions;  // what each read gives, in turn
  std::string last_error;
  int hardware = 3;
  int device_type = 2;
  std::string serial =
      "SD\xff"
      "42";
  // Set: densClose blocks until the future is ready.
  std::shared_future<void> close_blocks;

  // Queues a sample ready with these values (a press, or a programmatic sample's arrival).
  void deliver_sample(std::vector<double> values) {
    remissions.push_back(std::move(values));
    events.push_back(DENS_SAMPLE_READY);
  }
};

inline std::vector<double> grey(std::size_t values = 31) {
  return std::vector<double>(values, 0.5);
}

class ScriptedDens final : public SpectroDensLibrary {
 public:
  explicit ScriptedDens(std::shared_ptr<DensScript> s) : s_(std::move(s)) {}
  std::filesystem::path framework() const override { return "/x/SpectroDens.framework"; }
  void dens_init(DensCallback callback) override {
    call("densInit");
    callback_ = std::move(callback);
    if (inits_used_ < s_->inits.size()) {
      for (const int e : s_->inits[inits_used_])
        s_->events.push_back(e);
    }
    ++inits_used_;
  }
  void dens_close() override {
    call("densClose");
    if (s_->close_blocks.valid())
      s_->close_blocks.wait();
  }
  std::string dens_serial_number() override { return s_->serial; }
  int dens_hardware_version() override { return s_->hardware; }
  int dens_device_type() override { return s_->device_type; }
  double dens_firmware_version() override { return 1.2; }
  bool dens_set_measurement_mode(int mode) override {
    call("mode " + std::to_string(mode));
    return true;
  }
  bool dens_set_measurement_condition(int condition) override {
    call("condition " + std::to_string(condition));
    condition_ = condition;
    return true;
  }
  int dens_measurement_mode() override { return DENS_MODE_REMISSION; }
  int dens_measurement_condition() override { return condition_; }
  void dens_set_white_reference(int reference) override {
    call("white " + std::to_string(reference));
  }
  void dens_start_calibration() override {
    call("densStartCalibration");
    for (const int e : s_->calibration)
      s_->events.push_back(e);
  }
  void dens_start_sample() override {
    call("densStartSample");
    if (s_->samples.empty())
      return;
    for (const int e : s_->samples.front())
      s_->events.push_back(e);
    s_->samples.pop_front();
  }
  std::vector<double> read_remission() override {
    if (s_->remissions.empty())
      return {};
    auto values = s_->remissions.front();
    s_->remissions.pop_front();
    return values;
  }
  std::string last_error_text() override { return s_->last_error; }
  bool is_usb_stall(const std::string& message) override {
    return message.find("stall") != std::string::npos;
  }
  void run_loop(double seconds) override {
    ++s_->loops;
    if (s_->events.empty() || !callback_) {
      s_->clock->sleep(seconds);
      return;
    }
    std::deque<int> events;
    events.swap(s_->events);
    for (const int e : events)
      callback_(e);
  }

 private:
  void call(const std::string& name) { s_->calls.push_back(name); }
  std::shared_ptr<DensScript> s_;
  DensCallback callback_;
  std::size_t inits_used_ = 0;
  int condition_ = 0;
};

inline SpectroDensFactory scripted_dens(std::shared_ptr<DensScript> s) {
  return [s]() -> std::unique_ptr<SpectroDensLibrary> {
    ++s->loads;
    if (s->load_error)
      throw SdkError(*s->load_error);
    return std::make_unique<ScriptedDens>(s);
  };
}

inline UsbPresence scripted_bus(std::shared_ptr<DensScript> s) {
  return [s] {
    ++s->bus_tests;
    return s->on_bus;
  };
}

}  // namespace ov::testing
