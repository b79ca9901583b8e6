// The Nix personality's entry: the host on the wired module, or on the simulated instrument.
#include "hosts/common/serve_options.h"
#include "hosts/nix_host/nix_host.h"
#include "hosts/nix_host/simulated_nix.h"
#include "hosts/nix_host/vendor_nix.h"
#include "hosts/sim/simulated_instrument.h"
#include "runtime/serve.h"

namespace ov {

int nix_host_main(const HostArgs& args) {
  const auto log = get_logger(NIX_HOST_NAME);
  NixHostDeps deps;
  if (sim::simulated(SIM_NIX_NAME)) {
    deps.wired = simulated_nix_factory(sim::Simulation::from_environment());
  } else {
    deps.wired = vendor_nix_factory();
  }
  deps.log = log;
  NixHost host(std::move(deps));
  return serve(host, NIX_HOST_NAME, NIX_HOST_VERSION, log, args, serve_options(NIX_ROW));
}

}  // namespace ov
