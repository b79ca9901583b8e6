// The button wait of a host whose instrument has a measuring key: at most one armed wait,
// either a `measure` waiting for a press (answered by a late reply) or a listening wait that
// turns a free press into a button event, and the listen type that keeps the key live.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "runtime/host.h"

namespace ov {

inline constexpr double DEFAULT_BUTTON_TIMEOUT_SEC = 60.0;

// The texts a measure wait ends with when no reading comes.
inline constexpr const char* WAIT_CANCELLED = "cancelled";
inline constexpr const char* WAIT_DEVICE_CLOSED = "device closed";
inline constexpr const char* WAIT_TIMED_OUT = "no button press within the timeout";
inline constexpr const char* WAIT_PENDING = "a button wait is already pending - cancel it first";

struct Wait {
  Json id;  // the measure command's id; null for none
  std::string type;
  std::optional<double> deadline;  // monotonic seconds; none while listening
  bool last = false;               // the key was down at the previous poll
  bool listening = false;
};

// What one poll of the key found.
struct KeyPoll {
  // A new press: the wait, already out of its slot, for the host to capture and deliver().
  std::optional<Wait> fired;
  // The key could not be read: the failure's message. The wait has been finished with
  // "button poll failed: <message>".
  std::optional<std::string> failure;
};

class ArmedWait {
 public:
  // `send` is the host's send operation; it is read at each delivery, so it may be bound
  // after the wait is made.
  explicit ArmedWait(const SendFn& send) : send_(send) {}

  bool armed() const { return wait_.has_value(); }
  bool listening() const { return wait_.has_value() && wait_->listening; }
  // A measure wait is armed (a listening wait does not count).
  bool measure_pending() const { return wait_.has_value() && !wait_->listening; }
  // The armed wait, or null. For hosts whose key press arrives by other means than poll().
  const Wait* current() const { return wait_.has_value() ? &*wait_ : nullptr; }

  // What a free press of the key measures; none keeps the key silent.
  const std::optional<std::string>& listen_type() const { return listen_type_; }
  void set_listen_type(std::optional<std::string> type) { listen_type_ = std::move(type); }

  // Arms a measure wait for the command `id` (a listening wait gives way). Fails with
  // WAIT_PENDING while another measure wait is armed.
  void arm_measure(Json id, std::string type, double deadline);
  // Arms a listening wait for the listen type when `open`, nothing is armed and a type is set.
  // It starts with the key counted as down, so a key already held fires only after a release;
  // an instrument that latches each press until it is read (`latched`) fires at once.
  void arm_listening_if_due(bool open, bool latched = false);
  // Drops a listening wait without a word.
  void drop_listening();
  // Drops any wait without a word: a host whose close answers no pending measure.
  void forget() { wait_.reset(); }

  // Finishes a measure wait with "cancelled"; false when none is armed.
  bool cancel();
  // The host closes: drops a listening wait and finishes a measure wait with "device closed".
  void close();
  // Takes the wait out of its slot and delivers `result` for it; nothing when none is armed.
  void finish(Json result);
  // Takes the wait out of its slot without a word, for a host whose press arrives by other
  // means than poll() to read the instrument and deliver() the result. Taken before the read,
  // the wait still gets its own failure when that read releases the instrument.
  std::optional<Wait> take();

  // One poll of the armed wait at monotonic time `now`. `key_down` reads the key (true while
  // it is down) and throws when it cannot. A passed deadline finishes the wait with
  // WAIT_TIMED_OUT; a failed read silences a listening key and finishes the wait; a press that
  // began since the previous poll fires the wait.
  KeyPoll poll(double now, const std::function<bool()>& key_down);

  // Sends `result` for `wait`: a listening wait's as a button event (with the wait's type
  // unless the result has its own), a measure wait's as its late reply (`cmd` "measure" unless
  // present, and the wait's id unless null).
  void deliver(const Wait& wait, Json result) const;

 private:
  const SendFn& send_;
  std::optional<Wait> wait_;
  std::optional<std::string> listen_type_;
};

// The record a fired wait delivers: {"ok": true} followed by the members of what `capture`
// returns, or {"ok": false, "error": "<Kind>: <message>"} when it throws.
Json fired_result(const std::function<Json()>& capture);

}  // namespace ov
