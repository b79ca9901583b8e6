// The hosts the program can be, and the choice of one from the command line.
#pragma once

#include <string>
#include <vector>

#include "hosts/host_table.h"

namespace ov {

using HostArgs = std::vector<std::string>;
// A host's entry: takes the command line that host selection left (program name first) and
// returns the process exit status.
using HostEntryFn = int (*)(const HostArgs& args);

#include "launcher/host_entries.inc"

// The default value of OV_TESSALINE_ORIGINS.
std::string default_origins();

// The outcome of host selection: the host and the command line it sees, or the message.
struct Selection {
  const HostRow* host = nullptr;
  HostArgs args;
  std::string error;
};

// Chooses the host from `--host NAME` or, without it, from the program's own name.
Selection select_host(const HostArgs& argv);

// Runs the host of `row`: its own entry, or the placeholder host for a row without a folder.
int run_host(const HostRow& row, const HostArgs& args);

}  // namespace ov
