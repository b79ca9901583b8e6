// The SpectroDens personality's entry: the host on the vendor framework, or on the simulated
// instrument.
#include "base/logging.h"
#include "hosts/common/serve_options.h"
#include "hosts/sim/simulated_instrument.h"
#include "hosts/spectrodens_host/simulated_spectrodens.h"
#include "hosts/spectrodens_host/spectrodens_host.h"
#include "hosts/spectrodens_host/usb_bus.h"
#include "hosts/spectrodens_host/vendor_spectrodens.h"
#include "runtime/serve.h"

namespace ov {

int spectrodens_host_main(const HostArgs& args) {
  const auto log = get_logger(SPECTRODENS_HOST_NAME);
  SpectroDensHostDeps deps;
  if (sim::simulated(SIM_SPECTRODENS_NAME)) {
    const auto simulation = sim::Simulation::from_environment();
    deps.library_factory = simulated_spectrodens_factory(simulation);
    deps.usb_present = simulated_spectrodens_bus(simulation);
  } else {
    deps.library_factory = vendor_spectrodens_factory(log);
    deps.usb_present = [] { return system_usb_presence(SPECTRODENS_VENDOR_ID); };
  }
  deps.log = log;
  SpectroDensHost host(std::move(deps));
  return serve(host, SPECTRODENS_HOST_NAME, SPECTRODENS_HOST_VERSION, log, args,
               serve_options(SPECTRODENS_ROW));
}

}  // namespace ov
