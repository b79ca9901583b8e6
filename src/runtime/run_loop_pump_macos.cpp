// The run-loop pump on macOS: CoreFoundation loaded at run time on the first call.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "base/logging.h"
#include "runtime/run_loop_pump.h"

namespace ov {

namespace {

using RunInMode = int (*)(const void* mode, double seconds, unsigned char return_after_source);

}  // namespace

struct RunLoopPump::State {
  std::string framework;
  bool loaded = false;
  bool disabled = false;
  RunInMode run_in_mode = nullptr;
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
    if (!state.loaded) {
      void* library = ::dlopen(state.framework.c_str(), RTLD_LAZY | RTLD_GLOBAL);
      if (library == nullptr)
        throw std::runtime_error(::dlerror());
      state.run_in_mode = reinterpret_cast<RunInMode>(::dlsym(library, "CFRunLoopRunInMode"));
      auto* const* mode =
          static_cast<const void* const*>(::dlsym(library, "kCFRunLoopDefaultMode"));
      if (state.run_in_mode == nullptr || mode == nullptr || *mode == nullptr) {
        throw std::runtime_error("run loop symbols missing");
      }
      state.default_mode = *mode;
      state.loaded = true;
    }
    state.run_in_mode(state.default_mode, seconds, /*return_after_source=*/1);
  } catch (const std::exception&) {
    runtime_logger()->debug("run loop pump unavailable");
    state.disabled = true;
  }
}

}  // namespace ov
