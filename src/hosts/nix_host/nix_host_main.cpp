// The Nix personality: its identity only, until its instrument is supported.
#include "hosts/entries.h"
#include "hosts/placeholder/placeholder_hosts.h"

namespace ov {

int nix_host_main(const HostArgs& args) {
  return run_placeholder_host("ov-nix-host", args);
}

}  // namespace ov
