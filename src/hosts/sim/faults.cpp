// The fault plan of the simulated instruments: a seeded draw per call.
#include "hosts/sim/faults.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/logging.h"
#include "platform/system.h"

namespace ov::sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t text_hash(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : text)
    h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

double unit(std::uint64_t h) {
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

double number(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !std::isfinite(value))
    throw std::runtime_error(fmt::format("{} must be a number, not '{}'", what, text));
  return value;
}

}  // namespace

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::none:
      return "none";
    case Fault::lost:
      return "lost";
    case Fault::not_connected:
      return "not connected";
    case Fault::timeout:
      return "timeout";
    case Fault::repeated:
      return "repeated";
    case Fault::late:
      return "late";
    case Fault::garbage:
      return "garbage";
  }
  return "?";
}

FaultSettings parse_fault_settings(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(':', start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  if (parts.size() < 2 || parts.size() > 3)
    throw std::runtime_error("must be seed:rate or seed:rate:timeout_sec");
  FaultSettings settings;
  const double seed = number(parts[0], "the seed");
  if (seed < 0 || seed != std::floor(seed) || seed > 9007199254740992.0)
    throw std::runtime_error("the seed must be a whole number of at most 2^53");
  settings.seed = static_cast<std::uint64_t>(seed);
  settings.rate = number(parts[1], "the rate");
  if (settings.rate < 0 || settings.rate > 1)
    throw std::runtime_error("the rate must lie in 0..1");
  if (parts.size() == 3) {
    settings.timeout_sec = number(parts[2], "timeout_sec");
    if (settings.timeout_sec < 0 || settings.timeout_sec > 600)
      throw std::runtime_error("timeout_sec must lie in 0..600");
  }
  return settings;
}

FaultPlan::FaultPlan(FaultSettings settings) : settings_(settings) {}

std::shared_ptr<FaultPlan> FaultPlan::from_environment() {
  const std::string value = env_setting(FAULTS_ENV).value_or("");
  if (value.empty())
    return nullptr;
  try {
    auto plan = std::make_shared<FaultPlan>(parse_fault_settings(value));
    get_logger("simulator")
        ->info("{}={}: injecting faults into {:g} of the simulated calls", FAULTS_ENV, value,
               plan->settings().rate);
    return plan;
  } catch (const std::exception& e) {
    get_logger("simulator")->error("{}={} ignored: {}", FAULTS_ENV, value, e.what());
    return nullptr;
  }
}

std::uint64_t FaultPlan::hash(const std::string& instrument, const std::string& call,
                              std::uint64_t n) const {
  return mix(mix(mix(settings_.seed ^ text_hash(instrument)) ^ text_hash(call)) ^ n);
}

Fault FaultPlan::draw(const std::string& instrument, const std::string& call,
                      std::initializer_list<Fault> kinds) {
  std::uint64_t n = 0;
  {
    std::lock_guard guard(mutex_);
    n = calls_[{instrument, call}]++;
  }
  const std::uint64_t h = hash(instrument, call, n);
  if (kinds.size() == 0 || unit(h) >= settings_.rate)
    return Fault::none;
  const Fault fault = *(kinds.begin() + mix(h) % kinds.size());
  get_logger("simulator")
      ->info("fault injected: {} at {} call {} of {}", fault_name(fault), instrument, call, n + 1);
  return fault;
}

double FaultPlan::detail(const std::string& instrument, const std::string& call) {
  std::uint64_t n = 0;
  {
    std::lock_guard guard(mutex_);
    const auto it = calls_.find({instrument, call});
    n = it == calls_.end() ? 0 : it->second;
  }
  return unit(mix(mix(hash(instrument, call, n))));
}

std::optional<Failure> FaultPlan::call_failure(const std::string& instrument,
                                               const std::string& call) {
  const Fault fault = draw(instrument, call, {Fault::lost, Fault::not_connected, Fault::timeout});
  if (fault == Fault::none)
    return std::nullopt;
  if (fault == Fault::timeout) {
    std::this_thread::sleep_for(std::chrono::duration<double>(settings_.timeout_sec));
    return Failure{FAULT_TIMEOUT_CODE, FAULT_TIMEOUT_TEXT};
  }
  if (fault == Fault::lost)
    pull_out(instrument, call);
  std::lock_guard guard(mutex_);
  const auto registered = not_connected_.find(instrument);
  if (registered == not_connected_.end())
    return std::nullopt;
  return registered->second;
}

void FaultPlan::pull_out(const std::string& instrument, const std::string& call) {
  // Out for 0.3 to 2 s: long enough for the host to notice, short enough to come back.
  const double seconds = 0.3 + 1.7 * detail(instrument, call);
  std::lock_guard guard(mutex_);
  unplugged_until_[instrument] =
      SteadyClock::now() +
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

void FaultPlan::not_connected_as(const std::string& instrument, Failure failure) {
  std::lock_guard guard(mutex_);
  not_connected_[instrument] = std::move(failure);
}

bool FaultPlan::unplugged(const std::string& instrument) {
  std::lock_guard guard(mutex_);
  const auto it = unplugged_until_.find(instrument);
  return it != unplugged_until_.end() && std::chrono::steady_clock::now() < it->second;
}

}  // namespace ov::sim
