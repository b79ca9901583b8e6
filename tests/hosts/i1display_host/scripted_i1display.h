// A driver binding whose answers each test sets, recording the calls the host makes, and a
// keep-awake that records what it was asked.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "hosts/i1display_host/i1display_binding.h"
#include "hosts/i1display_host/keep_awake.h"

namespace ov::testing {

// What every driver made by one factory answers; shared so that tests can change it between
// commands.
struct DriverScript {
  bool loads = true;  // false: the factory throws (no SDK)
  std::vector<I1DisplayListing> listings;
  std::string fail_open;     // the open's failure text, when set
  std::string fail_measure;  // the measurement's failure text, when set
  std::string fail_close;
  std::string fail_correction;  // a display's correction fails with it; none still loads
  bool has_corrections = true;
  Json in_force;  // the correction the driver's readings are corrected with; null: generic
  int diffuser = DIFFUSER_AWAY;
  bool fail_diffuser = false;
  std::optional<std::string> product = " i1Display Pro ";
  std::optional<std::string> serial = "D3-42 ";
  std::optional<std::string> firmware;  // missing
  I1DisplayReading reading = [] {
    I1DisplayReading r;
    r.xyz = {95.0, 100.0, 108.0};
    r.xy = std::array<double, 2>{0.3127, 0.329};
    r.Y = 100.0;
    return r;
  }();

  std::vector<std::string> calls;  // "open {...}", "correction <display>", "emission", ...
  int made = 0;                    // drivers made
};

class ScriptedDriver final : public I1DisplayDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<DriverScript> script) : s_(std::move(script)) {}

  std::vector<I1DisplayListing> enumerate() override {
    s_->calls.push_back("enumerate");
    return s_->listings;
  }
  void open(const Json& request) override {
    s_->calls.push_back("open " + request.dump());
    if (!s_->fail_open.empty())
      throw SdkError(s_->fail_open);
  }
  std::optional<std::string> product_name() override { return s_->product; }
  std::optional<std::string> serial_number() override { return s_->serial; }
  std::optional<std::string> firmware() override { return s_->firmware; }
  std::optional<Json> apply_display_correction(const Json& display) override {
    s_->calls.push_back("correction " + display.dump());
    if (!s_->has_corrections)
      return std::nullopt;
    if (!s_->fail_correction.empty() && !display.is_null())
      throw SdkError(s_->fail_correction);
    s_->in_force = display.is_null() ? Json() : Json(display.value("model", ""));
    if (display.is_null())
      return Json({{"kind", "generic CMF"}, {"by", "driver"}});
    return Json({{"kind", "EDR"}, {"model", display.value("model", "")}});
  }
  int get_diffuser_position() override {
    s_->calls.push_back("diffuser");
    if (s_->fail_diffuser)
      throw SdkError("diffuser unreadable");
    return s_->diffuser;
  }
  bool is_ambient_mode() override { return s_->diffuser == DIFFUSER_OVER; }
  I1DisplayReading measure_emission_xyz() override { return measure("emission"); }
  I1DisplayReading measure_ambient_xyz() override { return measure("ambient"); }
  void close() override {
    s_->calls.push_back("close");
    if (!s_->fail_close.empty())
      throw SdkError(s_->fail_close);
  }

 private:
  I1DisplayReading measure(const std::string& type) {
    s_->calls.push_back(type);
    if (!s_->fail_measure.empty())
      throw SdkError(s_->fail_measure);
    return s_->reading;
  }
  std::shared_ptr<DriverScript> s_;
};

inline I1DisplayDriverFactory scripted_factory(const std::shared_ptr<DriverScript>& script) {
  return [script]() -> std::unique_ptr<I1DisplayDriver> {
    if (!script->loads)
      throw SdkError("cannot load the i1Display SDK: not here");
    ++script->made;
    return std::make_unique<ScriptedDriver>(script);
  };
}

// Records hold, release and user_active as "hold", "release", "active".
class RecordedKeepAwake final : public KeepAwake {
 public:
  explicit RecordedKeepAwake(std::shared_ptr<std::vector<std::string>> log)
      : log_(std::move(log)) {}
  void hold() override { log_->push_back("hold"); }
  void release() override { log_->push_back("release"); }
  void user_active() override { log_->push_back("active"); }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

}  // namespace ov::testing
