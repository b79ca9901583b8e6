// The eXact personality: its identity only, until its instrument is supported.
#include "host_common/identity_host.h"
#include "hosts/entries.h"

namespace ov {

int exact1_host_main(const HostArgs& args) {
  HostIdentity identity;
  identity.host = "ov-exact1-host";
  identity.version = "0.1.0";
  identity.instrument = "exact1";
  identity.types = {"reflectance"};
  identity.ping_has_types = true;
  ServeOptions options;
  options.poll_sec = 0.1;
  return run_identity_host(identity, args, options);
}

}  // namespace ov
