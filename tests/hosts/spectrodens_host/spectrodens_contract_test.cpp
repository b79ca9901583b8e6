// The host contract, kept by the SpectroDens host on its simulated instrument.
#include "../common/host_contract.h"

#include "hosts/sim/simulated_instrument.h"
#include "hosts/spectrodens_host/simulated_spectrodens.h"
#include "hosts/spectrodens_host/spectrodens_host.h"

namespace ov::testing {
namespace {

// Supplies the names, timings and behaviour flags with which the shared HostContract suite is
// instantiated for this host. For a host under test the suite can call make(), which builds one on
// the suite's scene and clock, and ready() gives the instrument state to put in that scene.
struct SpectroDensContract {
  static constexpr const char* HOST = SPECTRODENS_HOST_NAME;
  static constexpr const char* VERSION = SPECTRODENS_HOST_VERSION;
  static constexpr const char* INSTRUMENT = SIM_SPECTRODENS_NAME;
  static constexpr const char* TYPE = "reflectance";
  static constexpr double POLL_SEC = SPECTRODENS_POLL_SEC;
  static constexpr double IDLE_SEC = IDLE_CLOSE_SEC;
  static constexpr bool HELLO_DEVICES = false;
  static constexpr bool CLOSE_ANSWERS_WAIT = false;
  static constexpr bool MEASURES_NOW = false;
  static constexpr bool ANNOUNCES_UNPLUG = true;
  static constexpr const char* TIMED_OUT = DENS_NO_PRESS;

  static Json ready() { return {{"head", "auto"}}; }

  static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene, FakeClock& clock,
                                    int& sdk_loads) {
    SpectroDensHostDeps deps;
    // One simulation serves both the library and the bus probe, so the two agree on the scene.
    auto simulation = std::make_shared<sim::Simulation>(std::move(scene), load_color, clock);
    // Wraps the factory to count loads. The counter is held by reference and must outlive the
    // host.
    deps.library_factory = [factory = simulated_spectrodens_factory(simulation), &sdk_loads] {
      ++sdk_loads;
      return factory();
    };
    deps.usb_present = simulated_spectrodens_bus(simulation);
    deps.clock = &clock;
    return std::make_unique<SpectroDensHost>(std::move(deps));
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(SpectroDens, HostContract, SpectroDensContract);

}  // namespace ov::testing
