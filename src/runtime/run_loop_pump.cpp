// The run-loop pump off macOS: nothing to service.
#include "runtime/run_loop_pump.h"

namespace ov {

struct RunLoopPump::State {};

RunLoopPump::RunLoopPump(std::string /*framework*/) {}
RunLoopPump::~RunLoopPump() = default;
void RunLoopPump::operator()(double /*seconds*/) {}
bool RunLoopPump::available() const {
  return true;
}

}  // namespace ov
