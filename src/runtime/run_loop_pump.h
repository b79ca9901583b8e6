// Services the macOS main run loop from idle ticks, so SDK callbacks delivered through it run.
#pragma once

#include <memory>
#include <string>

namespace ov {

// The framework that provides the run loop on macOS.
inline constexpr const char* CORE_FOUNDATION_PATH =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";

class RunLoopPump {
 public:
  // `framework` is loaded on the first call (macOS only).
  explicit RunLoopPump(std::string framework = CORE_FOUNDATION_PATH);
  ~RunLoopPump();
  RunLoopPump(const RunLoopPump&) = delete;
  RunLoopPump& operator=(const RunLoopPump&) = delete;

  // Runs the current run loop in its default mode for at most `seconds`, returning after one
  // source was handled. Does nothing on other systems, or once the pump proved unavailable.
  void operator()(double seconds = 0.01);
  // False once loading or running failed; later calls then do nothing.
  bool available() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ov
