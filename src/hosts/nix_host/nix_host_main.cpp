// The Nix personality: its identity only, until its instrument is supported.
#include "host_common/identity_host.h"
#include "hosts/entries.h"

namespace ov {

int nix_host_main(const HostArgs& args) {
  HostIdentity identity;
  identity.host = "ov-nix-host";
  identity.version = "0.1.0";
  identity.instrument = "nix";
  identity.types = {"reflectance"};
  identity.ping_has_types = true;
  ServeOptions options;
  options.poll_sec = 0.2;
  return run_identity_host(identity, args, options);
}

}  // namespace ov
