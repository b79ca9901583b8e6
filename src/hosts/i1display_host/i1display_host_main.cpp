// The i1Display personality: its identity only, until its instrument is supported.
#include "host_common/identity_host.h"
#include "hosts/entries.h"

namespace ov {

int i1display_host_main(const HostArgs& args) {
  HostIdentity identity;
  identity.host = "ov-i1display-host";
  identity.version = "0.5.1";
  identity.instrument = "i1display";
  identity.types = {"emission", "ambient"};
  identity.ping_has_types = false;
  ServeOptions options;
  // Every command is answered at once; the patch subsystem sees only open and measure,
  // and no calibration predicate.
  options.poll_sec = 0.25;
  options.deferred_replies = false;
  options.published_handlers = std::vector<std::string>{"open", "measure"};
  options.publish_calibrated = false;
  return run_identity_host(identity, args, options);
}

}  // namespace ov
