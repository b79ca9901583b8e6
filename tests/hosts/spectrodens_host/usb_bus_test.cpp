// The USB bus tests: the ioreg listing and the Linux device list under a root of our own.
#include "hosts/spectrodens_host/usb_bus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;

TEST(IoregListing, FindsTheVendorIdAsIoregWritesIt) {
  struct Case {
    const char* listing;
    bool found;
  };
  for (const auto& c : {
           Case{"  |   \"idVendor\" = 3542\n  |   \"idProduct\" = 17", true},
           Case{"\"idVendor\" = 3542", true},
           Case{"\"idVendor\" = 35420\n", false},
           Case{"\"idVendor\" = 1452\n\"idProduct\" = 3542\n", false},
           Case{"idVendor = 3542\n", false},
           Case{"\"idVendor\"=3542\n", false},
           Case{"", false},
       }) {
    EXPECT_EQ(ioreg_lists_vendor(c.listing, SPECTRODENS_VENDOR_ID), c.found) << c.listing;
  }
}

TEST(SysfsUsbDevices, TellsAbsentFromPresentAndUnreadable) {
  const auto root = fs::temp_directory_path() / ("ov-usb-" + std::to_string(::getpid()));
  const auto device = [&](const std::string& name, const std::string& vendor) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "idVendor") << vendor;
  };
  EXPECT_EQ(sysfs_usb_presence(root, SPECTRODENS_VENDOR_ID), std::nullopt);
  fs::create_directories(root / "usb1");  // a hub without an idVendor file
  device("1-1", "05ac\n");
  device("1-2", "zzzz\n");
  EXPECT_EQ(sysfs_usb_presence(root, SPECTRODENS_VENDOR_ID), false);
  device("1-3", "0dd6\n");
  EXPECT_EQ(sysfs_usb_presence(root, SPECTRODENS_VENDOR_ID), true);
  fs::remove_all(root);
}

}  // namespace
}  // namespace ov
