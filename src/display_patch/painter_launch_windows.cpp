// The painter on Windows: the host's own executable in its --patch-window mode.
#include "display_patch/painter_launch.h"
#include "platform/system.h"

namespace ov {

PainterCommand painter_command(const std::vector<std::string>& args,
                               const std::filesystem::path& /*program_folder*/) {
  PainterCommand command{path_text(executable_path()), {"--patch-window"}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

bool system_painter_is_gdi() {
  return true;
}

}  // namespace ov
