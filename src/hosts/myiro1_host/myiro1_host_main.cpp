// The MYIRO-1 personality's entry: the host on the vendor SDK, or on the simulated instrument.
#include <memory>

#include "base/logging.h"
#include "hosts/common/serve_options.h"
#include "hosts/myiro1_host/myiro1_host.h"
#include "hosts/myiro1_host/simulated_myiro1.h"
#include "hosts/myiro1_host/vendor_myiro1.h"
#include "hosts/sim/simulated_instrument.h"
#include "runtime/serve.h"

namespace ov {

int myiro1_host_main(const HostArgs& args) {
  const auto log = get_logger(MYIRO1_HOST_NAME);
  Myiro1HostDeps deps;
  if (sim::simulated(SIM_MYIRO1_NAME)) {
    deps.sdk_factory = simulated_myiro1_factory(sim::Simulation::from_environment());
  } else {
    deps.sdk_factory = vendor_myiro1_factory();
  }
  deps.log = log;
  Myiro1Host host(std::move(deps));
  return serve(host, MYIRO1_HOST_NAME, MYIRO1_HOST_VERSION, log, args, serve_options(MYIRO1_ROW));
}

}  // namespace ov
