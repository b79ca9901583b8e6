// The idle release and its closed event.
#include "hosts/common/idle_release.h"

#include "base/format.h"

namespace ov {

IdleRelease::IdleRelease(Clock& clock, Logger log, std::string what, double limit_sec)
    : clock_(clock),
      log_(std::move(log)),
      what_(std::move(what)),
      limit_sec_(limit_sec),
      last_activity_(clock.monotonic()) {}

void IdleRelease::record_activity() {
  last_activity_ = clock_.monotonic();
}

bool IdleRelease::due() const {
  return clock_.monotonic() - last_activity_ > limit_sec_;
}

bool IdleRelease::check(bool may_release, const std::function<void()>& release,
                        const SendFn& send) {
  if (!may_release || !due())
    return false;
  log_->info("auto-closing the {} after {:.0f} s idle", what_, limit_sec_);
  release();
  if (send)
    send(closed_event());
  return true;
}

Json IdleRelease::closed_event() const {
  return {{"event", "closed"}, {"reason", fmt::format("idle {:.0f} s", limit_sec_)}};
}

}  // namespace ov
