// The --patch-window branch while this program carries no painter.
#include <iostream>

#include "launcher/launcher.h"

namespace ov {

int patch_window_main(const HostArgs& /*args*/) {
  std::cerr << "ov-instrument-host: the patch window is not part of this build yet\n" << std::flush;
  return 1;
}

}  // namespace ov
