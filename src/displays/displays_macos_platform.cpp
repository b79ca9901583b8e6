// The display enumeration of macOS.
#include "displays/displays_macos.h"
#include "displays/displays_platform.h"

namespace ov {

const char* displays_platform() {
  return "darwin";
}

DisplayInventory enumerate_displays() {
  return displays_darwin(DarwinSystem{});
}

}  // namespace ov
