// Faults injected into the simulated instruments, drawn per SDK call from a seed: the
// instrument pulled out, "not connected", a call that times out, a final event repeated or
// late, garbage from a helper or a serial peer. Each simulator asks at its call boundary; the
// same seed draws the same faults for the same sequence of calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "hosts/sim/scene.h"

namespace ov::sim {

// The variable that turns faults on: "seed:rate" or "seed:rate:timeout_sec".
inline constexpr const char* FAULTS_ENV = "OV_SIM_FAULTS";
// The code of a simulated SDK call that timed out (every simulator's own codes are below it).
inline constexpr int FAULT_TIMEOUT_CODE = 99;
inline constexpr const char* FAULT_TIMEOUT_TEXT =
    "the instrument did not answer in time (simulated timeout)";

enum class Fault {
  none,
  lost,           // the instrument is pulled out for a while (then plugged in again)
  not_connected,  // the call fails with the SDK's "not connected" error
  timeout,        // the call (or the peer's answer) takes too long
  repeated,       // an SDK's final event comes twice
  late,           // an SDK's final event comes late, or never
  garbage,        // a helper or a serial peer sends bytes that answer nothing
};

const char* fault_name(Fault fault);

struct FaultSettings {
  std::uint64_t seed = 0;
  double rate = 0;         // the share of calls that fail, 0..1
  double timeout_sec = 1;  // how long a call that times out blocks
};

// Reads "seed:rate[:timeout_sec]"; throws std::runtime_error naming what is wrong.
FaultSettings parse_fault_settings(const std::string& text);

class FaultPlan {
 public:
  explicit FaultPlan(FaultSettings settings);
  // The plan OV_SIM_FAULTS describes; null when it is unset or empty. A bad value is logged
  // (logger `simulator`) and injects nothing.
  static std::shared_ptr<FaultPlan> from_environment();

  const FaultSettings& settings() const { return settings_; }

  // The fault for this call of `call` on `instrument`, one of `kinds` or none: a function of
  // the seed, the names and how many times the call was asked before. Logged when not none.
  Fault draw(const std::string& instrument, const std::string& call,
             std::initializer_list<Fault> kinds);
  // A number in [0, 1) that goes with the last draw of the call (for a fault's details).
  double detail(const std::string& instrument, const std::string& call);

  // What a simulated SDK call that a scene does not script to fail gets: nothing, the
  // instrument's "not connected" failure (also when the draw pulls the instrument out), or a
  // timeout after blocking for `timeout_sec`.
  std::optional<Failure> call_failure(const std::string& instrument, const std::string& call);
  // The failure the simulated SDK of `instrument` gives when its device is not connected.
  void not_connected_as(const std::string& instrument, Failure failure);

  // Pulls `instrument` out for a while (drawn for `call`): the scene shows it not connected.
  void pull_out(const std::string& instrument, const std::string& call);
  // True while a drawn unplug of `instrument` lasts: the scene then shows it not connected.
  bool unplugged(const std::string& instrument);

 private:
  using Time = std::chrono::steady_clock::time_point;
  std::uint64_t hash(const std::string& instrument, const std::string& call, std::uint64_t n) const;

  FaultSettings settings_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> calls_;
  std::map<std::string, Time> unplugged_until_;
  std::map<std::string, Failure> not_connected_;
};

}  // namespace ov::sim
