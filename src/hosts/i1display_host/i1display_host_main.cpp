// The i1Display personality: its identity only, until its instrument is supported.
#include "hosts/entries.h"
#include "hosts/placeholder/placeholder_hosts.h"

namespace ov {

int i1display_host_main(const HostArgs& args) {
  return run_placeholder_host("ov-i1display-host", args);
}

}  // namespace ov
