// The host contract, kept by the eXact 2 host on its simulated instrument.
#include "../common/host_contract.h"

#include "hosts/exact2_host/exact2_host.h"
#include "hosts/exact2_host/simulated_exact2.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov::testing {
namespace {

// Runs the shared host contract against a host on a simulated instrument, which reads the
// contract's scene and follows the same hand-driven clock as the host. The constants tell the
// suite which names, times and optional behaviours to expect.
struct Exact2Contract {
  static constexpr const char* HOST = EXACT2_HOST_NAME;
  static constexpr const char* VERSION = EXACT2_HOST_VERSION;
  static constexpr const char* INSTRUMENT = SIM_EXACT2_NAME;
  static constexpr const char* TYPE = "reflectance";
  static constexpr double POLL_SEC = EXACT2_POLL_SEC;
  static constexpr double KEY_POLL_SEC = EXACT2_KEY_POLL_SEC;
  static constexpr double IDLE_SEC = IDLE_CLOSE_SEC;
  static constexpr bool HELLO_DEVICES = false;
  // Closing drops a pending button wait without a late reply.
  static constexpr bool CLOSE_ANSWERS_WAIT = false;

  static Json ready() { return {{"head", "auto"}}; }

  static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene, FakeClock& clock,
                                    int& sdk_loads) {
    Exact2HostDeps deps;
    auto simulation = std::make_shared<sim::Simulation>(std::move(scene), load_color, clock);
    deps.binding = simulated_exact2_binding(std::move(simulation));
    // Wraps the loader so that the contract can count loads. The capture copies the old make_sdk
    // before the assignment replaces it; calling the member by name instead would make the wrapper
    // call itself.
    deps.binding.make_sdk = [make = deps.binding.make_sdk,
                             &sdk_loads](const std::optional<std::filesystem::path>& library) {
      ++sdk_loads;
      return make(library);
    };
    deps.clock = &clock;
    return std::make_unique<Exact2InstrumentHost>(std::move(deps));
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Exact2, HostContract, Exact2Contract);

}  // namespace ov::testing
