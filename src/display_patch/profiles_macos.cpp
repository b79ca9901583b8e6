// Display profiles on macOS: ColorSync through the painter beside the host, profiles stored in
// the user's ColorSync folder.
#include "display_patch/profiles_painter.h"
#include "display_patch/session.h"
#include "platform/system.h"

namespace ov {

std::unique_ptr<ProfileBackend> system_profile_backend(const SessionOptions& options) {
  return std::make_unique<PainterProfileBackend>(options.painter_command,
                                                 home_dir() / "Library" / "ColorSync" / "Profiles");
}

}  // namespace ov
