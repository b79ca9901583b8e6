// The --patch-window branch on Windows: this program is the patch painter.
#include "launcher/launcher.h"
#include "painter/window_windows.h"

namespace ov {

int patch_window_main(const HostArgs& args) {
  return painter::window_main(args);
}

}  // namespace ov
