// The Windows enumeration on the X server of scripts/with-xorg-dummy.sh, as Wine presents it:
// two adapters side by side, the primary DUMMY0 at (0, 0), 1280x1024, with the EDID of
// "OV DUMMY 2" in the registry, and DUMMY1 at (1280, 0), 1024x768, without an EDID.
#include <gtest/gtest.h>

#include <algorithm>

#include "displays/displays.h"
#include "displays/displays_windows.h"

namespace ov {
namespace {

const DisplayEntry* with_bounds(const std::vector<DisplayEntry>& entries, const Rect& rect) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const DisplayEntry& e) { return e.bounds == rect; });
  return found == entries.end() ? nullptr : &*found;
}

TEST(DisplaysWindowsOnXorg, GeometryAndRegistryEdid) {
  const auto entries = displays_windows();
  std::string listing;
  for (const DisplayEntry& e : entries)
    listing += encode_compact(e.to_json()) + "\n";
  ASSERT_EQ(entries.size(), 2u) << listing;
  const DisplayEntry* panel = with_bounds(entries, Rect{0, 0, 1280, 1024});
  const DisplayEntry* side = with_bounds(entries, Rect{1280, 0, 1024, 768});
  ASSERT_NE(panel, nullptr) << listing;
  ASSERT_NE(side, nullptr) << listing;
  EXPECT_EQ(panel->device.rfind(R"(\\.\DISPLAY)", 0), 0u);
  EXPECT_EQ(side->device.rfind(R"(\\.\DISPLAY)", 0), 0u);
  EXPECT_NE(panel->device, side->device);
  EXPECT_TRUE(panel->primary);
  EXPECT_EQ(panel->scale, 1.0);
  EXPECT_EQ(panel->framebuffer, (Size{1280, 1024}));
  EXPECT_EQ(panel->name, "OV DUMMY 2");
  EXPECT_EQ(panel->manufacturer, "OVT");
  EXPECT_EQ(panel->model, "OV DUMMY 2");
  EXPECT_EQ(panel->serial, "OVX0001");
  EXPECT_EQ(panel->product_code, 0x1234);
  EXPECT_EQ(panel->year, 2026);
  EXPECT_EQ(panel->native, (Size{1024, 768}));
  EXPECT_TRUE(panel->resampled);
  EXPECT_FALSE(panel->pnp_id.empty());
  // Wine assigns its stock sRGB profile to every adapter.
  EXPECT_FALSE(panel->icc_profile.empty());
  EXPECT_EQ(panel->icc_sha1->size(), 40u);

  // Without an EDID the monitor goes by its device string and has no identity.
  EXPECT_FALSE(side->primary);
  EXPECT_EQ(side->framebuffer, (Size{1024, 768}));
  EXPECT_FALSE(side->name.empty());
  EXPECT_NE(side->name, panel->name);
  EXPECT_EQ(side->manufacturer, "");
  EXPECT_EQ(side->model, "");
  EXPECT_FALSE(side->product_code.has_value());
  EXPECT_FALSE(side->year.has_value());
  EXPECT_FALSE(side->native.has_value());
  EXPECT_FALSE(side->resampled);
  EXPECT_EQ(side->icc_profile, panel->icc_profile);
}

TEST(DisplaysWindowsOnXorg, CommandAnswersWin32) {
  const Json reply = displays_command(Json::object());
  EXPECT_EQ(reply["platform"], "win32");
  EXPECT_EQ(reply["displays"].size(), 2u);
  EXPECT_FALSE(reply.contains("note"));
}

}  // namespace
}  // namespace ov
