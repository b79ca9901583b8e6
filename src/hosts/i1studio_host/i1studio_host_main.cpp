// The i1Studio personality's entry: the host on the vendor SDK, or on the simulated instrument.
#include <memory>

#include "base/logging.h"
#include "hosts/common/serve_options.h"
#include "hosts/i1studio_host/i1studio_host.h"
#include "hosts/i1studio_host/simulated_i1studio.h"
#include "hosts/i1studio_host/vendor_i1studio.h"
#include "hosts/sim/simulated_instrument.h"
#include "platform/system.h"
#include "runtime/serve.h"

namespace ov {

// Runs this host over one of two bindings: simulated bindings over a shared scene when the
// environment asks for them, otherwise the vendor SDK. Only a factory is chosen here, so no SDK
// library is loaded until that factory is called.
int i1studio_host_main(const HostArgs& args) {
  const auto log = get_logger(I1STUDIO_HOST_NAME);
  I1StudioHostDeps deps;
  if (sim::simulated(SIM_I1STUDIO_NAME)) {
    deps.binding_factory = simulated_i1studio_factory(sim::Simulation::from_environment());
  } else {
    // Logged before loading is tried, so a failed load can be traced to its folder.
    log->info("i1Studio SDK folder: {}", path_text(i1studio_sdk_folder()));
    deps.binding_factory = vendor_i1studio_factory();
  }
  deps.log = log;
  I1StudioHost host(std::move(deps));
  return serve(host, I1STUDIO_HOST_NAME, I1STUDIO_HOST_VERSION, log, args,
               serve_options(I1STUDIO_ROW));
}

}  // namespace ov
