// Windows stops processes without signals: nothing to catch.
#include "platform/stop_signals.h"

namespace ov {

void catch_stop_signals(std::chrono::duration<double> /*grace*/) {}

int stop_requested() {
  return 0;
}

}  // namespace ov
