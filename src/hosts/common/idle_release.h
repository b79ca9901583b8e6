// Releasing an open instrument after a long time without activity, and telling the page.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/logging.h"
#include "runtime/host.h"

namespace ov {

// The idle time after which hosts release their instrument; the i1Display's is shorter.
inline constexpr double IDLE_CLOSE_SEC = 1200.0;
inline constexpr double SHORT_IDLE_CLOSE_SEC = 30.0;

class IdleRelease {
 public:
  // `what` names the released thing in the log line ("auto-closing the <what> after 1200 s
  // idle"). The time of making counts as the first activity.
  IdleRelease(Clock& clock, Logger log, std::string what = "instrument",
              double limit_sec = IDLE_CLOSE_SEC);

  void record_activity();
  double limit_sec() const { return limit_sec_; }
  // More than the limit has passed since the last activity.
  bool due() const;

  // When `may_release` and the limit has passed: logs, runs `release`, and sends the event
  // {"event": "closed", "reason": "idle 1200 s"} through `send` (when bound). True when it
  // released.
  bool check(bool may_release, const std::function<void()>& release, const SendFn& send);

  // The event sent after an idle release.
  Json closed_event() const;

 private:
  Clock& clock_;
  Logger log_;
  std::string what_;
  double limit_sec_;
  double last_activity_;
};

}  // namespace ov
