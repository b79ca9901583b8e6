// Windows binds children from the parent's side (a job object): nothing to watch.
#include "platform/parent_watch.h"

namespace ov {

bool parent_ended(int /*original_parent*/) {
  return false;
}

int parent_process_id() {
  return 0;
}

void end_with_parent(std::chrono::duration<double> /*every*/) {}

}  // namespace ov
