// Start-up of ov-instrument-host: painter or host, log file, default origins, the entry.
#pragma once

#include "launcher/hosts_table.h"

namespace ov {

// Runs the program for its whole command line (program name first); returns the status.
int run_launcher(const HostArgs& argv);

// The Windows patch painter started with --patch-window; `args` excludes the program name.
int patch_window_main(const HostArgs& args);

}  // namespace ov
