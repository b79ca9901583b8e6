// Start-up order: painter branch, manifest commands, selection, log file, origins default,
// host entry.
#include "launcher/launcher.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/format.h"
#include "launcher/hosts_table.h"
#include "launcher/log_file.h"
#include "launcher/manifests.h"
#include "platform/places.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "runtime/protocol.h"

namespace ov {

int run_launcher(const HostArgs& argv) {
  // A closed port must reach the code as a failed write, so that the host still closes its
  // instrument and a refused caller still exits with status 2.
  ignore_broken_pipe_signal();
  if (std::find(argv.begin(), argv.end(), "--patch-window") != argv.end()) {
    const HostArgs rest(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    return patch_window_main(rest);
  }
  // Installing or removing the browsers' manifests works from any of the program's names.
  if (wants_manifests(argv))
    return manifests_main(argv);
  const Selection selection = select_host(argv);
  if (selection.host == nullptr) {
    fmt::print(stderr, "{}\n", selection.error);
    return 1;
  }
  log_to_file(selection.host->log_file, log_dir());
  if (!env_setting(ORIGINS_ENV))
    set_env(ORIGINS_ENV, default_origins());
  // A browser stopping the host with a signal gets the shutdown a closed port gets.
  catch_stop_signals();
  try {
    return run_host(*selection.host, selection.args);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", selection.host->link_name, e.what());
    return 1;
  }
}

}  // namespace ov
