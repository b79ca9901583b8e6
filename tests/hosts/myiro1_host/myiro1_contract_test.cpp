// The host contract, kept by the MYIRO-1 host on its simulated instrument, whose SDK speaks
// from its own thread.
#include "../common/host_contract.h"

#include "hosts/myiro1_host/myiro1_host.h"
#include "hosts/myiro1_host/simulated_myiro1.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov::testing {
namespace {

struct Myiro1Contract {
  static constexpr const char* HOST = MYIRO1_HOST_NAME;
  static constexpr const char* VERSION = MYIRO1_HOST_VERSION;
  static constexpr const char* INSTRUMENT = SIM_MYIRO1_NAME;
  static constexpr const char* TYPE = "emission";
  static constexpr double POLL_SEC = MYIRO1_POLL_SEC;
  static constexpr double IDLE_SEC = IDLE_CLOSE_SEC;
  // Gone, the instrument ends a key wait through the SDK's DISCONNECT event.
  static constexpr const char* KEY_LOST =
      "SdkError: the emission measurement did not complete: the SDK ended on DISCONNECT";

  static Json ready() { return Json::object(); }

  static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene, FakeClock& clock,
                                    int& sdk_loads) {
    Myiro1HostDeps deps;
    auto simulation = std::make_shared<sim::Simulation>(std::move(scene), load_color, clock);
    deps.sdk_factory = [factory = simulated_myiro1_factory(std::move(simulation)), &sdk_loads]() {
      ++sdk_loads;
      return factory();
    };
    // Event waits pass about as much time on the test's clock as the simulated SDK takes.
    deps.clock = &clock;
    return std::make_unique<Myiro1Host>(std::move(deps));
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Myiro1, HostContract, Myiro1Contract);

}  // namespace ov::testing
