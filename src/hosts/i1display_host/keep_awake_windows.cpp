// Keeping Windows awake: the calling thread's execution state. The main thread handles both
// open and close, so the state set at open is the one given back at close; the system drops
// it when the thread ends.
#include <windows.h>

#include "hosts/i1display_host/keep_awake.h"

namespace ov {

namespace {

using SetThreadExecutionStateFn = EXECUTION_STATE WINAPI(EXECUTION_STATE);

class WindowsKeepAwake final : public KeepAwake {
 public:
  explicit WindowsKeepAwake(Logger log) : log_(std::move(log)) {}

  void hold() override { set(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED); }
  void release() override { set(ES_CONTINUOUS); }

 private:
  void set(EXECUTION_STATE flags) {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto* function = kernel == nullptr
                         ? nullptr
                         : reinterpret_cast<SetThreadExecutionStateFn*>(reinterpret_cast<void*>(
                               ::GetProcAddress(kernel, "SetThreadExecutionState")));
    if (function == nullptr) {
      log_->debug("SetThreadExecutionState unavailable");
      return;
    }
    if (function(flags) == 0)
      log_->debug("SetThreadExecutionState(0x{:08X}) refused", static_cast<unsigned>(flags));
  }

  Logger log_;
};

}  // namespace

std::unique_ptr<KeepAwake> system_keep_awake(const Logger& log, Clock& /*clock*/) {
  return std::make_unique<WindowsKeepAwake>(log);
}

}  // namespace ov
