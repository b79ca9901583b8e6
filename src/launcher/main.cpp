// ov-instrument-host: one program, one personality per link name.
#include <string>
#include <vector>

#include "display_patch/patch_subsystem.h"
#include "host_common/patch.h"
#include "launcher/launcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ov::set_patch_loader(&ov::load_display_patch);
  return ov::run_launcher(args);
}
