// The host contract, kept by the i1Studio host on its simulated instrument.
#include "../common/host_contract.h"

#include "hosts/i1studio_host/i1studio_host.h"
#include "hosts/i1studio_host/simulated_i1studio.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov::testing {
namespace {

struct I1StudioContract {
  static constexpr const char* HOST = I1STUDIO_HOST_NAME;
  static constexpr const char* VERSION = I1STUDIO_HOST_VERSION;
  static constexpr const char* INSTRUMENT = SIM_I1STUDIO_NAME;
  static constexpr const char* TYPE = "emission";
  static constexpr double POLL_SEC = I1STUDIO_POLL_SEC;
  static constexpr double IDLE_SEC = IDLE_CLOSE_SEC;

  // The knob sensor answers nothing: the contract is not about knob checks.
  static Json ready() { return {{"knob", ""}}; }

  static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene, FakeClock& clock,
                                    int& sdk_loads) {
    I1StudioHostDeps deps;
    auto simulation = std::make_shared<sim::Simulation>(std::move(scene), load_color, clock);
    deps.binding_factory = [factory = simulated_i1studio_factory(std::move(simulation)),
                            &sdk_loads]() {
      ++sdk_loads;
      return factory();
    };
    deps.clock = &clock;
    return std::make_unique<I1StudioHost>(std::move(deps));
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(I1Studio, HostContract, I1StudioContract);

}  // namespace ov::testing
