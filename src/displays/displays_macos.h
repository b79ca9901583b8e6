// macOS display inventory: IOKit display attributes from ioreg, CoreGraphics geometry, modes
// and profiles, loaded at run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "displays/displays.h"

namespace ov {

// One DisplayAttributes block of the IOKit registry.
struct DisplayAttributes {
  std::string model;                          // ProductName
  std::string manufacturer;                   // ManufacturerID
  std::string serial;                         // AlphanumericSerialNumber
  std::optional<std::int64_t> serial_number;  // SerialNumber
  std::optional<std::int64_t> product_code;   // ProductID
  std::optional<std::int64_t> vendor_code;    // LegacyManufacturerID
  std::optional<std::int64_t> year;           // YearOfManufacture
  std::optional<std::int64_t> week;           // WeekOfManufacture
  std::optional<Size> native;  // NativeFormatHorizontalPixels x NativeFormatVerticalPixels
};

// Where the system pieces are: the frameworks loaded at run time and the ioreg tool.
struct DarwinSystem {
  std::string core_graphics = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
  std::string core_foundation =
      "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
  std::string ioreg = "/usr/sbin/ioreg";  // tried first; then "ioreg" on the search path
  std::chrono::milliseconds ioreg_time_limit{20000};
};

// The DisplayAttributes blocks of an `ioreg -l -w0` listing, in listing order.
std::vector<DisplayAttributes> parse_display_attributes(std::string_view listing);
// Runs ioreg and parses its listing; empty when the tool cannot be run.
std::vector<DisplayAttributes> ioreg_display_attributes(const DarwinSystem& system);

// The text of a profile's `desc` tag (ICC v2 text description or v4 multi-localized text),
// empty when there is none or it cannot be read.
std::string icc_description(std::span<const std::uint8_t> profile);

// The attributes record of a CoreGraphics display, or nullopt.
std::optional<std::size_t> match_display_attributes(const std::vector<DisplayAttributes>& records,
                                                    std::uint32_t vendor, std::uint32_t model,
                                                    std::uint32_t serial,
                                                    std::size_t online_displays);

// Manufacturer and product code as a plug-and-play id (AUS and 291 give AUS0123), or empty.
std::string pnp_id(const std::string& manufacturer, std::optional<std::int64_t> product_code);

// The bytes of the ICC profile of the display's colour space; empty when there is none.
std::vector<std::uint8_t> darwin_icc_bytes(const DarwinSystem& system, std::uint32_t display_id);

// The online displays, in CoreGraphics' order. Throws SdkError when a framework cannot be
// loaded.
std::vector<DisplayEntry> displays_darwin(const DarwinSystem& system);

}  // namespace ov
