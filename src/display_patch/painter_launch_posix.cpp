// The painter on macOS (AppKit) and Linux (X11): a program of its own beside the host.

#include "base/errors.h"
#include "base/format.h"
#include "display_patch/painter_launch.h"

namespace ov {

PainterCommand painter_command(const std::vector<std::string>& args,
                               const std::filesystem::path& program_folder) {
  const std::filesystem::path painter = program_folder / PAINTER_NAME;
  std::error_code error;
  if (!std::filesystem::is_regular_file(painter, error))
    throw PatchError(fmt::format("this Tessaline package has no {}", PAINTER_NAME));
  return {painter.string(), args};
}

bool system_painter_is_gdi() {
  return false;
}

}  // namespace ov
