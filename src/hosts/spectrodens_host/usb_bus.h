// Whether an instrument is on the USB bus, by its vendor id: what tells an instrument that is
// absent from one that is present but not answering its library.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ov {

// Techkon's USB vendor id (0x0DD6).
inline constexpr int SPECTRODENS_VENDOR_ID = 3542;
// Where Linux lists the USB devices, one folder each with an idVendor file.
inline constexpr const char* USB_DEVICES_ROOT = "/sys/bus/usb/devices";
// The macOS registry listing of the USB plane.
inline constexpr const char* IOREG_PROGRAM = "/usr/sbin/ioreg";

// The listing holds the vendor-id property with `vendor_id` as ioreg writes it:
// "idVendor" = 3542 (the number ending there).
bool ioreg_lists_vendor(std::string_view listing, int vendor_id);

// Runs ioreg over the USB plane (an argument list, no shell; 5 s at most). Nothing when it
// cannot be run or does not finish.
std::optional<bool> ioreg_usb_presence(int vendor_id);

// Reads <devices_root>/*/idVendor (hexadecimal text). Nothing when the folder cannot be read.
std::optional<bool> sysfs_usb_presence(const std::filesystem::path& devices_root, int vendor_id);

// This system's test: ioreg on macOS, the device list on Linux; nothing on Windows.
std::optional<bool> system_usb_presence(int vendor_id);

}  // namespace ov
