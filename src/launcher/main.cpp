// ov-instrument-host: one program, one personality per link name.
#include <string>
#include <vector>

#include "display_patch/patch_subsystem.h"
#include "launcher/launcher.h"
#include "platform/system.h"
#include "runtime/patch.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = ov::command_line_args(argc, argv);
  ov::set_patch_loader(&ov::load_display_patch);
  return ov::run_launcher(args);
}
