// The host contract every personality offers the serve loop, and what a handler returns.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace ov {

// The handler result that means "the host sends the reply later itself".
struct DeferredTag {
  explicit constexpr DeferredTag(int) {}
};
inline constexpr DeferredTag DEFERRED{0};

// A result record, or DEFERRED. Handlers return a Json record and it converts implicitly.
class HandlerResult {
 public:
  HandlerResult(Json record) : record_(std::move(record)) {}  // NOLINT(google-explicit-constructor)
  HandlerResult(DeferredTag) : deferred_(true) {}             // NOLINT(google-explicit-constructor)

  bool deferred() const { return deferred_; }
  const Json& record() const { return record_; }
  Json& record() { return record_; }

 private:
  Json record_ = Json::object();
  bool deferred_ = false;
};

// Sends one record to the page (a late reply or an event).
using SendFn = std::function<void(const Json&)>;
// Takes the whole command record; returns a result record or DEFERRED, or throws.
using Handler = std::function<HandlerResult(const Json&)>;
using HandlerTable = std::map<std::string, Handler>;

class Host {
 public:
  virtual ~Host() = default;
  // Called once, after the caller check and before handlers(). Until then sends go nowhere.
  virtual void bind(SendFn send) = 0;
  // Called once after bind(); the table is fixed for the life of the loop.
  virtual HandlerTable handlers() = 0;
  // Background work between messages (button polling, run-loop service, idle release).
  // Must return quickly.
  virtual void idle_tick() = 0;
  // Releases the instrument. The serve loop calls it once at the end and ignores its errors.
  virtual void close(const Json& record) = 0;
  // True when a calibration for `type` is in force now; nothing when the host keeps no
  // calibrations.
  virtual std::optional<bool> calibrated_for(const std::string& type) {
    (void)type;
    return std::nullopt;
  }
};

}  // namespace ov
