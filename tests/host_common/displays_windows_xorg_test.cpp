// The Windows enumeration on the X server of scripts/with-xorg-dummy.sh: DUMMY0 1280x1024 at
// (0, 0), primary, without EDID; DUMMY1 1024x768 at (1280, 0) with the EDID of "OV DUMMY 2".
#include <gtest/gtest.h>

#include <algorithm>

#include "host_common/displays.h"
#include "host_common/displays_windows.h"

namespace ov {
namespace {

const DisplayEntry* with_bounds(const std::vector<DisplayEntry>& entries, const Rect& rect) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const DisplayEntry& e) { return e.bounds == rect; });
  return found == entries.end() ? nullptr : &*found;
}

TEST(DisplaysWindowsOnXorg, TwoMonitorsGeometryAndEdid) {
  const auto entries = displays_windows();
  ASSERT_EQ(entries.size(), 2u);
  const DisplayEntry* left = with_bounds(entries, Rect{0, 0, 1280, 1024});
  const DisplayEntry* right = with_bounds(entries, Rect{1280, 0, 1024, 768});
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_NE(left->device, right->device);
  EXPECT_TRUE(left->primary);
  EXPECT_FALSE(right->primary);
  EXPECT_EQ(right->scale, 1.0);
  EXPECT_EQ(right->framebuffer, (Size{1024, 768}));

  EXPECT_EQ(right->name, "OV DUMMY 2");
  EXPECT_EQ(right->manufacturer, "OVT");
  EXPECT_EQ(right->model, "OV DUMMY 2");
  EXPECT_EQ(right->serial, "OVX0001");
  EXPECT_EQ(right->product_code, 0x1234);
  EXPECT_EQ(right->year, 2026);
  EXPECT_EQ(right->native, (Size{1024, 768}));
  EXPECT_FALSE(right->resampled);
  EXPECT_FALSE(right->pnp_id.empty());
  // Wine assigns its stock sRGB profile to every adapter.
  EXPECT_FALSE(left->icc_profile.empty());
  EXPECT_EQ(left->icc_sha1->size(), 40u);
}

TEST(DisplaysWindowsOnXorg, CommandAnswersWin32) {
  const Json reply = displays_command(Json::object());
  EXPECT_EQ(reply["platform"], "win32");
  EXPECT_EQ(reply["displays"].size(), 2u);
  EXPECT_FALSE(reply.contains("note"));
}

}  // namespace
}  // namespace ov
