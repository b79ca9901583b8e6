// The display inventory on real Wayland compositors, through Xwayland: the compositor's outputs
// as it names them, matched to a DRM tree of connectors and to Xwayland's outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "displays/displays_linux.h"
#include "displays/edid_fixture.h"  // tests/displays
#include "support/compositors.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::Compositor;
using testing::CompositorKind;
using testing::CompositorSetup;
using testing::EdidBuilder;

// One compositor per setup for the whole program: the next setup replaces it.
Compositor& compositor(CompositorSetup setup) {
  static std::unique_ptr<Compositor> running;
  if (!running || running->kind() != setup.kind || running->scale() != setup.scale) {
    running.reset();
    running = std::make_unique<Compositor>(setup);
  }
  return *running;
}

// What each compositor is started with and shows (its outputs' names are its own).
struct Shown {
  std::string name;
  Rect bounds;
  Size mode;
  double scale = 1;
};
struct InventoryCase {
  const char* what;
  CompositorSetup setup;
  std::vector<Shown> outputs;
};

const InventoryCase INVENTORY_CASES[] = {
    {"weston", {CompositorKind::weston, 1}, {{"headless", {0, 0, 1024, 768}, {1024, 768}}}},
    // At scale 2, X clients draw 1024 x 768 and weston doubles it to its 2048 x 1536 mode.
    {"weston_scale_2",
     {CompositorKind::weston, 2},
     {{"headless", {0, 0, 1024, 768}, {2048, 1536}, 2}}},
    {"mutter",
     {CompositorKind::mutter, 1},
     {{"Meta-0", {0, 0, 1024, 768}, {1024, 768}}, {"Meta-1", {1024, 0, 800, 600}, {800, 600}}}},
    // At 1.5, X clients draw 1280 x 720 and mutter scales it up to the 1920 x 1080 mode.
    {"mutter_scale_1_5",
     {CompositorKind::mutter, 1.5},
     {{"Meta-0", {0, 0, 1280, 720}, {1920, 1080}, 1.5},
      {"Meta-1", {1280, 0, 800, 600}, {800, 600}}}},
    {"kwin",
     {CompositorKind::kwin, 1},
     {{"X11-0", {0, 0, 1024, 768}, {1024, 768}}, {"X11-1", {1024, 0, 1024, 768}, {1024, 768}}}},
};

// A DRM tree of the test's own.
class TempTree {
 public:
  // A connected connector with this EDID.
  void connector(const std::string& name, const Bytes& edid) const {
    fs::create_directories(path() / name);
    std::ofstream(path() / name / "status") << "connected\n";
    std::ofstream(path() / name / "edid", std::ios::binary)
        .write(reinterpret_cast<const char*>(edid.data()),
               static_cast<std::streamsize>(edid.size()));
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"ov-drm"};
};

class OnCompositor : public ::testing::TestWithParam<InventoryCase> {
 protected:
  void SetUp() override { compositor(GetParam().setup); }
  LinuxSystem system(const fs::path& drm_root) const {
    LinuxSystem s;
    s.drm_root = drm_root;
    return s;
  }
};

TEST_P(OnCompositor, EachConnectorGetsItsEdidIdentityBoundsAndOutput) {
  const std::vector<Bytes> edids = {
      EdidBuilder().vendor(0x10, 0xAC).product(0x4242).name("LEFT").serial("L1").bytes(),
      EdidBuilder().vendor(0x4C, 0x2D).product(0x0F00).name("RIGHT").serial("R2").bytes()};
  TempTree drm;
  const auto& shown = GetParam().outputs;
  // Connectors named as the compositor names its outputs, as on a real machine.
  for (std::size_t i = 0; i < shown.size(); ++i)
    drm.connector("card1-" + shown[i].name, edids[i]);
  const DisplayInventory inventory = displays_linux(system(drm.path()));
  EXPECT_EQ(inventory.note, "");
  ASSERT_EQ(inventory.entries.size(), shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const DisplayEntry& entry = inventory.entries[i];
    SCOPED_TRACE(entry.device);
    EXPECT_EQ(entry.device, "card1-" + shown[i].name);
    EXPECT_EQ(entry.model, i == 0 ? "LEFT" : "RIGHT");
    EXPECT_EQ(entry.bounds, shown[i].bounds);
    EXPECT_EQ(entry.randr_output, "XWAYLAND" + std::to_string(i));
    EXPECT_EQ(entry.framebuffer, (Size{shown[i].bounds.width, shown[i].bounds.height}));
    EXPECT_EQ(entry.primary, i == 0);
    EXPECT_DOUBLE_EQ(entry.scale, shown[i].scale);
    // The fixture's EDIDs have no timing: the native size is the compositor's mode.
    EXPECT_EQ(entry.native, shown[i].mode);
    EXPECT_EQ(entry.resampled, shown[i].scale != 1);
  }
}

TEST_P(OnCompositor, WithoutDrmEachOutputIsItsOwnDisplay) {
  const DisplayInventory inventory = displays_linux(system("/nonexistent/drm"));
  const auto& shown = GetParam().outputs;
  ASSERT_EQ(inventory.entries.size(), shown.size());
  std::set<std::string> keys;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const DisplayEntry& entry = inventory.entries[i];
    EXPECT_EQ(entry.device, shown[i].name);
    EXPECT_EQ(entry.bounds, shown[i].bounds);
    EXPECT_EQ(entry.randr_output, "XWAYLAND" + std::to_string(i));
    keys.insert(entry.manufacturer + ":" + entry.model + ":" + entry.serial);
  }
  EXPECT_EQ(keys.size(), shown.size());
}

INSTANTIATE_TEST_SUITE_P(Compositors, OnCompositor, ::testing::ValuesIn(INVENTORY_CASES),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace ov
