// The real clock.
#include "base/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/chrono.h>

#include "base/format.h"

namespace ov {

std::string now_iso() {
  // Broken down in UTC explicitly: a system_clock time point alone is formatted in local
  // time by some fmt versions.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

namespace {

class SystemClock final : public Clock {
 public:
  double monotonic() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  std::string now_iso() const override { return ov::now_iso(); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace ov
