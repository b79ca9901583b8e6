// The armed wait: arming, dropping, finishing, delivery and the key poll.
#include "hosts/common/armed_wait.h"

#include <utility>

#include "base/errors.h"
#include "readings/readings.h"

namespace ov {

void ArmedWait::arm_measure(Json id, std::string type, double deadline) {
  if (measure_pending())
    throw SdkError(WAIT_PENDING);
  Wait wait;
  wait.id = std::move(id);
  wait.type = std::move(type);
  wait.deadline = deadline;
  wait_ = std::move(wait);
}

void ArmedWait::arm_listening_if_due(bool open, bool latched) {
  if (!open || wait_.has_value() || !listen_type_.has_value())
    return;
  Wait wait;
  wait.type = *listen_type_;
  wait.last = !latched;
  wait.listening = true;
  wait_ = std::move(wait);
}

void ArmedWait::drop_listening() {
  if (listening())
    wait_.reset();
}

bool ArmedWait::cancel() {
  if (!measure_pending())
    return false;
  finish({{"ok", false}, {"error", WAIT_CANCELLED}});
  return true;
}

void ArmedWait::close() {
  drop_listening();
  finish({{"ok", false}, {"error", WAIT_DEVICE_CLOSED}});
}

void ArmedWait::finish(Json result) {
  if (auto wait = take())
    deliver(*wait, std::move(result));
}

std::optional<Wait> ArmedWait::take() {
  return std::exchange(wait_, std::nullopt);
}

KeyPoll ArmedWait::poll(double now, const std::function<bool()>& key_down) {
  KeyPoll outcome;
  if (!wait_.has_value())
    return outcome;
  if (wait_->deadline.has_value() && now > *wait_->deadline) {
    finish({{"ok", false}, {"error", WAIT_TIMED_OUT}});
    return outcome;
  }
  bool down = false;
  try {
    down = key_down();
  } catch (const std::exception& e) {
    if (wait_->listening)
      listen_type_.reset();
    outcome.failure = e.what();
    finish({{"ok", false}, {"error", "button poll failed: " + *outcome.failure}});
    return outcome;
  }
  if (!down || wait_->last) {
    wait_->last = down;
    return outcome;
  }
  // A new press. The wait leaves its slot before the capture, so that a capture which
  // releases the instrument still reports its own failure to whoever waits.
  outcome.fired = take();
  return outcome;
}

void ArmedWait::deliver(const Wait& wait, Json result) const {
  if (!send_)
    return;
  if (wait.listening) {
    if (!result.contains("type"))
      result["type"] = wait.type;
    send_(button_event(result));
    return;
  }
  if (!result.contains("cmd"))
    result["cmd"] = "measure";
  if (!wait.id.is_null())
    result["id"] = wait.id;
  send_(result);
}

Json fired_result(const std::function<Json()>& capture) {
  try {
    Json result = {{"ok", true}};
    const auto reading = capture();
    for (const auto& [key, value] : reading.items())
      result[key] = value;
    return result;
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", error_text(e)}};
  }
}

}  // namespace ov
