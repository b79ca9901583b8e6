// The common command table every program gives the serve loop.
#include "hosts/common/common_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/patch.h"

namespace ov {
namespace {

using ::testing::ElementsAre;

TEST(Dispatch, CommonTableHoldsDisplaysAndThePatchCommandsInOrder) {
  EXPECT_THAT(patch_commands(),
              ElementsAre("patch_open", "patch_show", "patch_close", "patch_move", "display_check",
                          "uniformity", "stability", "profile_install", "profile_restore"));
  EXPECT_EQ(common_handlers().size(), 10u);
  EXPECT_EQ(common_handlers().count("displays"), 1u);
}

}  // namespace
}  // namespace ov
