// The host contract, kept by the Nix host on its simulated instrument over a pseudo-terminal.
#include "../common/host_contract.h"

#include "hosts/nix_host/nix_host.h"
#include "hosts/nix_host/simulated_nix.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov::testing {
namespace {

struct NixContract {
  static constexpr const char* HOST = NIX_HOST_NAME;
  static constexpr const char* VERSION = NIX_HOST_VERSION;
  static constexpr const char* INSTRUMENT = SIM_NIX_NAME;
  static constexpr const char* TYPE = "reflectance";
  static constexpr double POLL_SEC = NIX_POLL_SEC;
  static constexpr double IDLE_SEC = IDLE_CLOSE_SEC;
  static constexpr bool BUTTON = false;
  // It calibrates, but a reading never waits for it.
  static constexpr bool CALIBRATES = false;
  static constexpr const char* HELLO_LIST = "ports";

  static Json ready() { return {{"measure_sec", 0.0}}; }

  static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene, FakeClock& clock,
                                    int& sdk_loads) {
    NixHostDeps deps;
    auto simulation = std::make_shared<sim::Simulation>(std::move(scene), load_color, clock);
    deps.wired = [factory = simulated_nix_factory(std::move(simulation)), &sdk_loads] {
      ++sdk_loads;
      return factory();
    };
    deps.clock = &clock;
    return std::make_unique<NixHost>(std::move(deps));
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Nix, HostContract, NixContract);

}  // namespace ov::testing
