// The identities and serve options of the personalities whose instrument is not supported yet.
#include "hosts/placeholder/placeholder_hosts.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace ov {

namespace {

struct Placeholder {
  HostIdentity identity;
  ServeOptions options;
};

ServeOptions polled_every(double poll_sec) {
  ServeOptions options;
  options.poll_sec = poll_sec;
  return options;
}

// Every command is answered at once; the patch subsystem sees only open and measure, and no
// calibration predicate.
ServeOptions i1display_options() {
  ServeOptions options = polled_every(0.25);
  options.deferred_replies = false;
  options.published_handlers = std::vector<std::string>{"open", "measure"};
  options.publish_calibrated = false;
  return options;
}

// Each row: {host, version, instrument, types, ping_has_types}, then the serve options.
const std::vector<Placeholder>& placeholders() {
  static const std::vector<Placeholder> table = {
      {{"ov-i1display-host", "0.5.1", "i1display", {"emission", "ambient"}, false},
       i1display_options()},
      {{"ov-i1studio-host", "0.3.0", "i1studio", {"reflectance", "emission", "ambient"}, true},
       polled_every(0.05)},
      {{"ov-myiro1-host", "0.3.0", "myiro1", {"reflectance", "emission", "ambient"}, true},
       polled_every(0.05)},
      {{"ov-exact2-host", "0.1.0", "exact2", {"reflectance"}, true}, polled_every(0.05)},
      {{"ov-exact1-host", "0.1.0", "exact1", {"reflectance"}, true}, polled_every(0.1)},
      {{"ov-nix-host", "0.1.0", "nix", {"reflectance"}, true}, polled_every(0.2)},
      {{"ov-spectrodens-host", "0.1.0", "spectrodens", {"reflectance"}, true}, polled_every(0.05)},
  };
  return table;
}

}  // namespace

int run_placeholder_host(std::string_view host, const HostArgs& args) {
  for (const Placeholder& placeholder : placeholders()) {
    if (placeholder.identity.host == host)
      return run_identity_host(placeholder.identity, args, placeholder.options);
  }
  throw std::logic_error("no placeholder personality named " + std::string(host));
}

}  // namespace ov
