// The host contract, kept by the i1Display host on its simulated instrument.
#include "../common/host_contract.h"

#include "hosts/i1display_host/i1display_host.h"
#include "hosts/i1display_host/simulated_i1display.h"
#include "hosts/sim/simulated_instrument.h"
#include "scripted_i1display.h"

namespace ov::testing {
namespace {

// The compile-time facts and the factory through which the shared HostContract tests run against
// this host.
struct I1DisplayContract {
  static constexpr const char* HOST = I1DISPLAY_HOST_NAME;
  static constexpr const char* VERSION = I1DISPLAY_HOST_VERSION;
  static constexpr const char* INSTRUMENT = SIM_I1DISPLAY_NAME;
  static constexpr const char* TYPE = "emission";
  static constexpr double POLL_SEC = I1DISPLAY_POLL_SEC;
  static constexpr double IDLE_SEC = SHORT_IDLE_CLOSE_SEC;
  static constexpr bool BUTTON = false;
  static constexpr bool CALIBRATES = false;
  static constexpr bool STAYS_CLOSED = false;

  static Json ready() { return {{"head", "free"}}; }

  static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene, FakeClock& clock,
                                    int& sdk_loads) {
    I1DisplayHostDeps deps;
    auto simulation = std::make_shared<sim::Simulation>(std::move(scene), load_color, clock);
    // Wraps the simulated factory to count driver loads. The count rises before the call, so a
    // load that throws is counted as well. The counter is captured by reference and must outlive
    // the host.
    deps.driver_factory = [factory = simulated_i1display_factory(std::move(simulation)),
                           &sdk_loads]() {
      ++sdk_loads;
      return factory();
    };
    deps.list_displays = [] { return Json::array(); };
    // The record belongs to this object alone; nothing here reads it back.
    deps.keep_awake =
        std::make_unique<RecordedKeepAwake>(std::make_shared<std::vector<std::string>>());
    deps.clock = &clock;
    return std::make_unique<I1DisplayHost>(std::move(deps));
  }
};

}  // namespace

// Generates the contract's tests for this one type. It can name I1DisplayContract from outside the
// unnamed namespace because both are in the same translation unit.
INSTANTIATE_TYPED_TEST_SUITE_P(I1Display, HostContract, I1DisplayContract);

}  // namespace ov::testing
