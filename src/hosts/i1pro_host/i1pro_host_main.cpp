// The i1Pro personality's entry: the host on the vendor SDK, or on the simulated instrument.
#include <memory>

#include "base/logging.h"
#include "hosts/common/serve_options.h"
#include "hosts/i1pro_host/i1pro_host.h"
#include "hosts/i1pro_host/simulated_i1pro.h"
#include "hosts/i1pro_host/vendor_i1pro.h"
#include "hosts/sim/simulated_instrument.h"
#include "runtime/serve.h"

namespace ov {

int i1pro_host_main(const HostArgs& args) {
  const auto log = get_logger(I1PRO_HOST_NAME);
  I1ProHostDeps deps;
  if (sim::simulated(SIM_I1PRO_NAME)) {
    deps.binding_factory = simulated_i1pro_factory(sim::Simulation::from_environment());
  } else {
    deps.binding_factory = vendor_i1pro_factory();
  }
  deps.log = log;
  I1ProHost host(std::move(deps));
  return serve(host, I1PRO_HOST_NAME, I1PRO_HOST_VERSION, log, args, serve_options(I1PRO_ROW));
}

}  // namespace ov
