// The i1Display personality's entry: the host on the vendor driver, or on the simulated
// instrument, under the common serve loop with the options of its row.
#include <memory>

#include "base/logging.h"
#include "hosts/common/serve_options.h"
#include "hosts/i1display_host/i1display_host.h"
#include "hosts/i1display_host/simulated_i1display.h"
#include "hosts/i1display_host/vendor_i1display.h"
#include "hosts/sim/simulated_instrument.h"
#include "runtime/serve.h"

namespace ov {

int i1display_host_main(const HostArgs& args) {
  const auto log = get_logger(I1DISPLAY_HOST_NAME);
  I1DisplayHostDeps deps;
  if (sim::simulated(SIM_I1DISPLAY_NAME)) {
    deps.driver_factory = simulated_i1display_factory(sim::Simulation::from_environment());
  } else {
    deps.driver_factory = vendor_i1display_factory();
  }
  deps.log = log;
  I1DisplayHost host(std::move(deps));
  return serve(host, I1DISPLAY_HOST_NAME, I1DISPLAY_HOST_VERSION, log, args,
               serve_options(I1DISPLAY_ROW));
}

}  // namespace ov
