// Time as hosts see it: a monotonic clock for durations and UTC wall-clock text for stamps.
// Hosts take a Clock& so that tests can drive time without sleeping.
#pragma once

#include <string>

namespace ov {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic clock with an arbitrary origin; never goes back.
  virtual double monotonic() const = 0;
  // Blocks the calling thread (a test clock advances instead).
  virtual void sleep(double seconds) = 0;
  // UTC now as YYYY-MM-DDTHH:MM:SSZ.
  virtual std::string now_iso() const = 0;
};

// The process's real clock.
Clock& system_clock();

// UTC now as YYYY-MM-DDTHH:MM:SSZ (seconds, no fraction).
std::string now_iso();

}  // namespace ov
