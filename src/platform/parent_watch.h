// For this system's own child programs (the eXact helper, the painter): ending with the
// process that started them. Linux and Windows bind a child to its parent from the parent's
// side (child_process.h); macOS cannot, so there the child watches: once its parent has
// ended, it has been handed to another process and its parent process id changes.
#pragma once

#include <chrono>

namespace ov {

// Whether the process that started this one (whose id was `original_parent`) has ended.
// Always false on Windows.
bool parent_ended(int original_parent);

// This process's parent's id now (0 on Windows).
int parent_process_id();

// Starts a background thread that ends this process (exit status 0, without the process's
// exit handlers) `every` after its parent has ended. Does nothing on Windows.
void end_with_parent(std::chrono::duration<double> every = std::chrono::milliseconds(250));

}  // namespace ov
