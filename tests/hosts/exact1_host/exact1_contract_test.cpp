// The host contract, kept by the eXact host through its real helper program. Its press waits
// have rules of their own (exact1_host_test.cpp): the contract sees no key here.
#include "../common/host_contract.h"

#include "exact1_fixture.h"

namespace ov::testing {
namespace {

struct Exact1Contract {
  static constexpr const char* HOST = EXACT1_HOST_NAME;
  static constexpr const char* VERSION = EXACT1_HOST_VERSION;
  static constexpr const char* INSTRUMENT = "exact1";
  static constexpr const char* TYPE = "reflectance";
  static constexpr double POLL_SEC = EXACT1_POLL_SEC;
  static constexpr double IDLE_SEC = IDLE_CLOSE_SEC;
  static constexpr bool BUTTON = false;
  static constexpr const char* HELLO_LIST = nullptr;
  static constexpr bool ALWAYS_DEFERRED = true;

  static Json ready() { return {{"measure_sec", 0.0}}; }

  static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene, FakeClock& clock,
                                    int& sdk_loads) {
    return make_exact1_host(*scene->path(), clock, [&sdk_loads] {
      ++sdk_loads;
      return true;
    });
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Exact1, HostContract, Exact1Contract);

}  // namespace ov::testing
