// ov-host-client: frames JSON lines for a host program and prints what the host sends.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ov {

// Runs the client for its command line (program name first), reading commands from `in`
// unless --file names a file; every reply and event goes to `out` as one JSON line.
// Returns the host's exit status, or 1 for a usage or start failure, 3 when a reply timed
// out.
int run_client(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
               std::ostream& err);

}  // namespace ov
