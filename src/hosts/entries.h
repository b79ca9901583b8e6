// The entries of the eight instrument personalities. Each takes the command line that host
// selection left (program name first) and returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace ov {

using HostArgs = std::vector<std::string>;

int i1display_host_main(const HostArgs& args);
int i1pro_host_main(const HostArgs& args);
int i1studio_host_main(const HostArgs& args);
int myiro1_host_main(const HostArgs& args);
int exact2_host_main(const HostArgs& args);
int exact1_host_main(const HostArgs& args);
int nix_host_main(const HostArgs& args);
int spectrodens_host_main(const HostArgs& args);

}  // namespace ov
