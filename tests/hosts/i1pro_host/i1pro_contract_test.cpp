// The host contract, kept by the i1Pro host on its simulated instrument.
#include "../common/host_contract.h"

#include "hosts/i1pro_host/i1pro_host.h"
#include "hosts/i1pro_host/simulated_i1pro.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov::testing {
namespace {

struct I1ProContract {
  static constexpr const char* HOST = I1PRO_HOST_NAME;
  static constexpr const char* VERSION = I1PRO_HOST_VERSION;
  static constexpr const char* INSTRUMENT = SIM_I1PRO_NAME;
  static constexpr const char* TYPE = "emission";
  static constexpr double POLL_SEC = BUTTON_POLL_SEC;
  static constexpr double IDLE_SEC = IDLE_CLOSE_SEC;

  // The head wherever the host needs it: the contract is not about head checks.
  static Json ready() { return {{"head", "auto"}}; }

  static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene, FakeClock& clock,
                                    int& sdk_loads) {
    I1ProHostDeps deps;
    auto simulation = std::make_shared<sim::Simulation>(std::move(scene), load_color, clock);
    deps.binding_factory = [factory = simulated_i1pro_factory(std::move(simulation)),
                            &sdk_loads](bool generation3) {
      ++sdk_loads;
      return factory(generation3);
    };
    deps.clock = &clock;
    return std::make_unique<I1ProHost>(std::move(deps));
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(I1Pro, HostContract, I1ProContract);

}  // namespace ov::testing
