// The MYIRO-1 personality: its identity only, until its instrument is supported.
#include "hosts/entries.h"
#include "hosts/placeholder/placeholder_hosts.h"

namespace ov {

int myiro1_host_main(const HostArgs& args) {
  return run_placeholder_host("ov-myiro1-host", args);
}

}  // namespace ov
