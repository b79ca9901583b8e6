// The thread's execution state while the instrument is held, read back through the previous
// state SetThreadExecutionState answers (under Wine as on Windows).
#include <windows.h>

#include <gtest/gtest.h>

#include "hosts/i1display_host/keep_awake.h"
#include "support/fake_clock.h"

namespace ov::testing {
namespace {

// The state in force; setting ES_CONTINUOUS alone to read it leaves nothing required.
EXECUTION_STATE state_now() {
  return ::SetThreadExecutionState(ES_CONTINUOUS);
}

TEST(KeepAwakeOnWindows, RequiresSystemAndDisplayWhileHeld) {
  FakeClock clock;
  auto keep = system_keep_awake(get_logger("test"), clock);
  keep->hold();
  EXPECT_EQ(state_now(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
  keep->hold();
  keep->release();
  EXPECT_EQ(state_now(), ES_CONTINUOUS);
}

}  // namespace
}  // namespace ov::testing
