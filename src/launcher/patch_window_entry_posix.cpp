// The --patch-window branch outside Windows: the painter started this way is the Windows one;
// elsewhere the host starts ov-patch-window.
#include <cstdio>

#include "launcher/launcher.h"

namespace ov {

int patch_window_main(const HostArgs& /*args*/) {
  std::fputs(
      "ov-instrument-host: --patch-window paints on Windows only; on this system the painter "
      "is ov-patch-window\n",
      stderr);
  return 1;
}

}  // namespace ov
