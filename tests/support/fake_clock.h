// A clock the test moves by hand: sleeping advances it instead of blocking.
#pragma once

#include <string>

#include "base/clock.h"

namespace ov::testing {

class FakeClock final : public Clock {
 public:
  double monotonic() const override { return now; }
  void sleep(double seconds) override {
    now += seconds;
    slept += seconds;
  }
  std::string now_iso() const override { return iso; }

  double now = 1000.0;
  double slept = 0;  // the total of every sleep
  std::string iso = "2024-05-01T10:00:00Z";
};

}  // namespace ov::testing
