// The eXact 2 personality: its identity only, until its instrument is supported.
#include "hosts/entries.h"
#include "hosts/placeholder/placeholder_hosts.h"

namespace ov {

int exact2_host_main(const HostArgs& args) {
  return run_placeholder_host("ov-exact2-host", args);
}

}  // namespace ov
