// Windows display entries: interface paths, registry keys and the entry rules.
#include "displays/displays_windows.h"

#include <gtest/gtest.h>

#include "edid_fixture.h"

namespace ov {
namespace {

using testing::EdidBuilder;

const std::string PATH =
    R"(\\?\DISPLAY#DEL4242#5&1a2b3c4d&0&UID256#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7})";

TEST(WindowsInterfacePath, FieldsAndRegistryKey) {
  EXPECT_EQ(
      edid_registry_key(PATH),
      R"(SYSTEM\CurrentControlSet\Enum\DISPLAY\DEL4242\5&1a2b3c4d&0&UID256\Device Parameters)");
  EXPECT_EQ(edid_registry_key("\\\\?\\DISPLAY#DEL4242"), std::nullopt);
  EXPECT_EQ(edid_registry_key(""), std::nullopt);
  EXPECT_EQ(interface_path_fields("a##b").size(), 3u);
}

class WindowsEntry : public ::testing::Test {
 protected:
  WindowsAdapter adapter{R"(\\.\DISPLAY1)", "Contoso Graphics", R"(C:\p\panel.icc)", "ab12"};
  WindowsMonitor monitor{"Generic PnP Monitor", PATH};
  std::optional<Edid> uhd = parse_edid(EdidBuilder()
                                           .vendor(0x10, 0xAC)
                                           .product(0x4242)
                                           .serial("ABC123")
                                           .week_year(1, 33)
                                           .timing(3840, 2160)
                                           .name("U2723QE")
                                           .bytes());
};

TEST_F(WindowsEntry, PanelAt150PercentKeepsDevicePixels) {
  const WindowsGeometryMap geometry{{R"(\\.\DISPLAY1)", {Rect{0, 0, 3840, 2160}, true, 1.5}}};
  const DisplayEntry entry = windows_display_entry(adapter, monitor, uhd, geometry);
  EXPECT_EQ(encode_compact(entry.to_json()),
            R"({"device":"\\\\.\\DISPLAY1","adapter":"Contoso Graphics","name":"U2723QE",)"
            R"("manufacturer":"DEL","model":"U2723QE","serial":"ABC123","product_code":16962,)"
            R"("year":2023,"pnp_id":"DEL4242","icc_profile":"C:\\p\\panel.icc","icc_sha1":"ab12",)"
            R"("bounds":{"x":0,"y":0,"width":3840,"height":2160},"scale":1.5,)"
            R"("framebuffer":{"width":3840,"height":2160},"native":{"width":3840,"height":2160},)"
            R"("resampled":false,"primary":true})");
}

TEST_F(WindowsEntry, ScaledAndPortraitModes) {
  const struct {
    Rect rect;
    bool resampled;
  } cases[] = {
      {Rect{0, 0, 2560, 1440}, true},
      {Rect{-2160, 0, 2160, 3840}, false},
  };
  for (const auto& c : cases) {
    const WindowsGeometryMap geometry{{R"(\\.\DISPLAY1)", {c.rect, false, 1.0}}};
    const DisplayEntry entry = windows_display_entry(adapter, monitor, uhd, geometry);
    EXPECT_EQ(entry.framebuffer, (Size{c.rect.width, c.rect.height}));
    EXPECT_EQ(entry.bounds, c.rect);
    EXPECT_EQ(entry.resampled, c.resampled);
  }
}

TEST_F(WindowsEntry, NoEdidNoGeometry) {
  const WindowsMonitor bare{"Generic Non-PnP Monitor", R"(\\?\DISPLAY#Default_Monitor)"};
  const DisplayEntry entry = windows_display_entry(adapter, bare, std::nullopt, {});
  EXPECT_EQ(entry.name, "Generic Non-PnP Monitor");
  EXPECT_EQ(entry.manufacturer, "");
  EXPECT_EQ(entry.model, "");
  EXPECT_EQ(entry.product_code, std::nullopt);
  EXPECT_EQ(entry.year, std::nullopt);
  EXPECT_EQ(entry.pnp_id, "Default_Monitor");
  EXPECT_EQ(entry.bounds, std::nullopt);
  EXPECT_EQ(entry.framebuffer, std::nullopt);
  EXPECT_EQ(entry.scale, 1.0);
  EXPECT_FALSE(entry.resampled);
  EXPECT_FALSE(entry.primary);
  EXPECT_EQ(windows_display_entry(adapter, {"M", "nohash"}, std::nullopt, {}).pnp_id, "");
}

TEST_F(WindowsEntry, MirroredPairSharesTheAdapter) {
  const WindowsGeometryMap geometry{{R"(\\.\DISPLAY1)", {Rect{0, 0, 1920, 1080}, true, 1.0}}};
  const auto other = parse_edid(EdidBuilder().vendor(0x4C, 0x2D).serial_number(257).bytes());
  const DisplayEntry a = windows_display_entry(adapter, monitor, uhd, geometry);
  const DisplayEntry b = windows_display_entry(adapter, monitor, other, geometry);
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(a.bounds, b.bounds);
  EXPECT_EQ(a.icc_sha1, b.icc_sha1);
  EXPECT_EQ(a.manufacturer, "DEL");
  EXPECT_EQ(b.manufacturer, "SAM");
  EXPECT_EQ(b.serial, "257");
}

}  // namespace
}  // namespace ov
