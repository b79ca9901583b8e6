// The screen lab looks at an X server's screen; this system has none.
#include <stdexcept>

#include "hosts/sim/screen_lab.h"

namespace ov::sim {

ScreenSight look_at_screen(const DisplayModel&, std::chrono::milliseconds) {
  throw std::runtime_error(
      "the screen lab reads an X server's screen and is not available on this system; use "
      "display source \"model\"");
}

}  // namespace ov::sim
