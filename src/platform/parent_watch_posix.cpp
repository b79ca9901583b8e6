// Watching the parent on macOS and Linux: its process id changes when it ends.
#include <unistd.h>

#include <thread>

#include "platform/parent_watch.h"

namespace ov {

bool parent_ended(int original_parent) {
  return ::getppid() != static_cast<pid_t>(original_parent);
}

int parent_process_id() {
  return static_cast<int>(::getppid());
}

void end_with_parent(std::chrono::duration<double> every) {
  const int parent = parent_process_id();
  // Started by the host, never by the system's first process: a parent of 1 means the host
  // ended before this program came to watch it.
  if (parent == 1)
    ::_exit(0);
  std::thread([parent, every] {
    while (!parent_ended(parent))
      std::this_thread::sleep_for(every);
    ::_exit(0);
  }).detach();
}

}  // namespace ov
