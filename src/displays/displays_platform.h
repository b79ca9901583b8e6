// The display enumeration of the system the host runs on, chosen at build time.
#pragma once

#include <vector>

#include "displays/displays.h"

namespace ov {

// "linux", "win32" or "darwin".
const char* displays_platform();
// Enumerates this system's displays; may throw, the displays command catches it.
DisplayInventory enumerate_displays();

}  // namespace ov
