// The eXact 2 personality's entry: the host on the vendor SDK, or on the simulated instrument.
#include "base/logging.h"
#include "hosts/common/serve_options.h"
#include "hosts/exact2_host/exact2_host.h"
#include "hosts/exact2_host/simulated_exact2.h"
#include "hosts/exact2_host/vendor_exact2.h"
#include "hosts/sim/simulated_instrument.h"
#include "platform/places.h"
#include "runtime/serve.h"

namespace ov {

// Runs the host on the simulated or the vendor binding, as the simulation setting decides, and
// returns what serve returns; the host is a local object that lives until then.
int exact2_host_main(const HostArgs& args) {
  const auto log = get_logger(EXACT2_HOST_NAME);
  Exact2HostDeps deps;
  if (sim::simulated(SIM_EXACT2_NAME)) {
    deps.binding = simulated_exact2_binding(sim::Simulation::from_environment());
  } else {
    deps.binding = vendor_exact2_binding(log);
    // Only the vendor branch sets this; left empty, it makes the host pass no library path.
    deps.find_library = [] { return find_exact2_library(program_dir()); };
  }
  deps.log = log;
  Exact2InstrumentHost host(std::move(deps));
  return serve(host, EXACT2_HOST_NAME, EXACT2_HOST_VERSION, log, args, serve_options(EXACT2_ROW));
}

}  // namespace ov
