// The i1Pro personality: its identity only, until its instrument is supported.
#include "host_common/identity_host.h"
#include "hosts/entries.h"

namespace ov {

int i1pro_host_main(const HostArgs& args) {
  HostIdentity identity;
  identity.host = "ov-i1pro-host";
  identity.version = "0.3.0";
  identity.instrument = "i1pro";
  identity.types = {"reflectance", "emission", "ambient"};
  identity.ping_has_types = true;
  ServeOptions options;
  options.poll_sec = 0.05;
  return run_identity_host(identity, args, options);
}

}  // namespace ov
