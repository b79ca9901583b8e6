// Keeping the computer and its display awake while an instrument is open: a display measured
// through a sleeping or dimmed screen reads wrong, and a run of patches takes minutes with
// nobody touching the keyboard.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "platform/child_process.h"

namespace ov {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // From now on the system neither sleeps nor dims or blanks the display. Failures are logged
  // and leave the system as it was. Holding twice holds once.
  virtual void hold() = 0;
  // Gives back what hold() took; harmless when nothing is held.
  virtual void release() = 0;
  // Tells the system the user is active (before each measurement), where that is needed to
  // keep an idle-driven screen saver from starting.
  virtual void user_active() {}
};

// This system's way: SetThreadExecutionState on Windows, caffeinate on macOS, on Linux the
// desktop's screen-saver inhibit on the session bus or else the X screen-saver suspend with
// DPMS kept off.
std::unique_ptr<KeepAwake> system_keep_awake(const Logger& log, Clock& clock);

// The macOS way, built everywhere so that it can be tried with a stand-in program:
// `caffeinate -d -i -w <pid>` from hold() to release(), and `caffeinate -u -t 30` at most
// every 20 s from user_active(). The programs' input and output are closed at once and their
// errors discarded; a program that cannot be started is logged at debug level and ignored.
class CaffeinateKeepAwake final : public KeepAwake {
 public:
  CaffeinateKeepAwake(std::string program, Logger log, Clock& clock, long process_id);
  ~CaffeinateKeepAwake() override;

  void hold() override;
  void release() override;
  void user_active() override;

  static constexpr double USER_ACTIVE_EVERY_SEC = 20.0;
  static constexpr const char* USER_ACTIVE_LASTS_SEC = "30";

 private:
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args);

  std::string program_;
  Logger log_;
  Clock& clock_;
  long process_id_;
  std::unique_ptr<ChildProcess> assertion_;
  std::unique_ptr<ChildProcess> declaration_;
  std::unique_ptr<ChildProcess> previous_declaration_;
  double last_declaration_ = 0.0;
};

}  // namespace ov
