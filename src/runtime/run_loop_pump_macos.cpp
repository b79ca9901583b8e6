// The run-loop pump on macOS: CoreFoundation loaded at run time on the first call.
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/logging.h"
#include "platform/shared_library.h"
#include "runtime/run_loop_pump.h"

namespace ov {

struct RunLoopPump::State {
  std::string framework;
  bool disabled = false;
  std::optional<SharedLibrary> library;
  int (*run_in_mode)(const void* mode, double seconds, unsigned char return_after_source) = nullptr;
  const void* default_mode = nullptr;
};

RunLoopPump::RunLoopPump(std::string framework) : state_(std::make_unique<State>()) {
  state_->framework = std::move(framework);
}

RunLoopPump::~RunLoopPump() = default;

bool RunLoopPump::available() const {
  return !state_->disabled;
}

void RunLoopPump::operator()(double seconds) {
  State& state = *state_;
  if (state.disabled)
    return;
  try {
    if (!state.library) {
      SharedLibrary library(state.framework);
      state.run_in_mode =
          library.function<int(const void*, double, unsigned char)>("CFRunLoopRunInMode");
      state.default_mode = library.variable<const void* const>("kCFRunLoopDefaultMode");
      if (state.default_mode == nullptr)
        throw SdkError("kCFRunLoopDefaultMode is not set in " + state.framework);
      state.library = std::move(library);
    }
    state.run_in_mode(state.default_mode, seconds, /*return_after_source=*/1);
  } catch (const std::exception& e) {
    runtime_logger()->debug("run loop pump unavailable: {}", e.what());
    state.disabled = true;
  }
}

}  // namespace ov
