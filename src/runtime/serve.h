// The serve loop every host runs: channel, caller check, hooks, then wait / tick / dispatch.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "runtime/channel.h"
#include "runtime/host.h"

namespace ov {

using HostArgs = std::vector<std::string>;

// How one host's loop differs from the common one.
struct ServeOptions {
  // Longest wait for a message before an idle tick, in seconds.
  double poll_sec = 0.05;
  // When false, a handler answering DEFERRED gets an error reply instead (a host whose every
  // command is answered at once).
  bool deferred_replies = true;
  // The handler names published as HOST_HANDLERS (and whose `measure` becomes MEASURE);
  // the whole table when unset.
  std::optional<std::vector<std::string>> published_handlers;
  // Whether CALIBRATED is published.
  bool publish_calibrated = true;
  // The commands answered when the host's own table has none of that name (in the programs,
  // `displays` and the patch commands).
  HandlerTable common_handlers;
  // Creates the channel; the default takes over the process's standard input and output.
  std::function<std::unique_ptr<Channel>()> make_channel;
  // The package number added to ping and hello; the default reads VERSION.
  std::function<std::string()> package_version;
  // The clock that spaces the idle ticks; the default is the system's.
  const Clock* clock = nullptr;
};

// Runs the host until the port closes or a stop signal came (stop_signals.h). `args` is the
// host's command line (program name first); the caller's origin is found among it. Returns 0
// after the port closed or the stop, 2 for a refused caller; an error escaping the loop
// propagates after the host was closed. The host's
// idle tick runs whenever a poll interval has passed since the last one, messages or not.
int serve(Host& host, const std::string& host_name, const std::string& host_version,
          const Logger& log, const HostArgs& args, const ServeOptions& options = {});

// The caller's origin: the first argument after the program name that begins with
// "chrome-extension://", or "stdio".
std::string caller_origin(const HostArgs& args);
// Whether the caller may be served under OV_TESSALINE_ORIGINS (fails closed); logs refusals.
bool caller_allowed(spdlog::logger& log, const HostArgs& args);

}  // namespace ov
