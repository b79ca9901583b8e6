// Systems without a painter.
#include "base/errors.h"
#include "display_patch/painter_launch.h"

namespace ov {

PainterCommand painter_command(const std::vector<std::string>& /*args*/,
                               const std::filesystem::path& /*program_folder*/) {
  throw PatchError("native patches exist on macOS and Windows only");
}

bool system_painter_is_gdi() {
  return false;
}

}  // namespace ov
