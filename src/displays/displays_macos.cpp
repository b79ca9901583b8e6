// macOS display enumeration: CoreGraphics and CoreFoundation loaded by path, identity from
// the IOKit display attributes that ioreg lists.
#include "displays/displays_macos.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <type_traits>

#include "base/errors.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/sha1.h"
#include "platform/shared_library.h"

namespace ov {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The CoreGraphics and CoreFoundation types the enumeration passes around.
struct CGPoint {
  double x;
  double y;
};
struct CGSize {
  double width;
  double height;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};
using CGDirectDisplayID = std::uint32_t;
using CGError = std::int32_t;
using CFIndex = long;
using CFTypeRef = const void*;
using CGDisplayModeRef = void*;
using CGColorSpaceRef = void*;
using CFDataRef = const void*;

constexpr std::uint32_t MAX_DISPLAYS = 32;

// The functions the enumeration calls, resolved from the two frameworks.
struct Quartz {
  explicit Quartz(const DarwinSystem& system)
      : graphics(system.core_graphics), foundation(system.core_foundation) {}
  SharedLibrary graphics;
  SharedLibrary foundation;
#define OV_CG(name, ...) \
  std::add_pointer_t<__VA_ARGS__> name = graphics.function<__VA_ARGS__>(#name)
#define OV_CF(name, ...) \
  std::add_pointer_t<__VA_ARGS__> name = foundation.function<__VA_ARGS__>(#name)
  OV_CG(CGGetOnlineDisplayList, CGError(std::uint32_t, CGDirectDisplayID*, std::uint32_t*));
  OV_CG(CGDisplayVendorNumber, std::uint32_t(CGDirectDisplayID));
  OV_CG(CGDisplayModelNumber, std::uint32_t(CGDirectDisplayID));
  OV_CG(CGDisplaySerialNumber, std::uint32_t(CGDirectDisplayID));
  OV_CG(CGDisplayIsMain, int(CGDirectDisplayID));
  OV_CG(CGDisplayBounds, CGRect(CGDirectDisplayID));
  OV_CG(CGDisplayCopyDisplayMode, CGDisplayModeRef(CGDirectDisplayID));
  OV_CG(CGDisplayModeGetPixelWidth, std::size_t(CGDisplayModeRef));
  OV_CG(CGDisplayModeGetPixelHeight, std::size_t(CGDisplayModeRef));
  OV_CG(CGDisplayModeGetWidth, std::size_t(CGDisplayModeRef));
  OV_CG(CGDisplayModeGetHeight, std::size_t(CGDisplayModeRef));
  OV_CG(CGDisplayModeRelease, void(CGDisplayModeRef));
  OV_CG(CGDisplayCopyColorSpace, CGColorSpaceRef(CGDirectDisplayID));
  OV_CG(CGColorSpaceCopyICCData, CFDataRef(CGColorSpaceRef));
  OV_CF(CFDataGetLength, CFIndex(CFDataRef));
  OV_CF(CFDataGetBytePtr, const std::uint8_t*(CFDataRef));
  OV_CF(CFRelease, void(CFTypeRef));
#undef OV_CG
#undef OV_CF
};

Bytes icc_bytes(const Quartz& q, CGDirectDisplayID id) {
  CGColorSpaceRef space = q.CGDisplayCopyColorSpace(id);
  if (space == nullptr)
    return {};
  CFDataRef data = q.CGColorSpaceCopyICCData(space);
  q.CFRelease(space);
  if (data == nullptr)
    return {};
  // The data object is released also when the copy fails.
  std::unique_ptr<const void, void (*)(CFTypeRef)> owned(data, q.CFRelease);
  const CFIndex length = q.CFDataGetLength(data);
  const std::uint8_t* bytes = q.CFDataGetBytePtr(data);
  if (length <= 0 || bytes == nullptr)
    return {};
  return Bytes(bytes, bytes + length);
}

// Position just after the first match of "Key"= (from `from`), or npos.
std::size_t after_key(std::string_view block, std::string_view key, std::size_t from) {
  const std::string pattern = "\"" + std::string(key) + "\"=";
  const std::size_t at = block.find(pattern, from);
  return at == std::string_view::npos ? at : at + pattern.size();
}

// The first "Key"="value" of the block (value without double quotes), or empty.
std::string text_value(std::string_view block, std::string_view key) {
  for (std::size_t at = after_key(block, key, 0); at != std::string_view::npos;
       at = after_key(block, key, at)) {
    if (at >= block.size() || block[at] != '"')
      continue;
    const std::size_t end = block.find('"', at + 1);
    if (end == std::string_view::npos)
      return {};
    return std::string(block.substr(at + 1, end - at - 1));
  }
  return {};
}

// The first "Key"=number of the block (an optional minus sign and decimal digits), or none.
std::optional<std::int64_t> number_value(std::string_view block, std::string_view key) {
  for (std::size_t at = after_key(block, key, 0); at != std::string_view::npos;
       at = after_key(block, key, at)) {
    std::size_t end = at;
    if (end < block.size() && block[end] == '-')
      ++end;
    const std::size_t digits = end;
    while (end < block.size() && block[end] >= '0' && block[end] <= '9')
      ++end;
    if (end == digits)
      continue;
    std::int64_t value = 0;
    const auto parsed = std::from_chars(block.data() + at, block.data() + end, value);
    if (parsed.ec != std::errc())
      return std::nullopt;  // beyond 64 bits: not a usable number
    return value;
  }
  return std::nullopt;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at + 4 > bytes.size())
    throw std::out_of_range("profile too short");
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

constexpr char32_t REPLACEMENT = 0xFFFD;

std::string utf16be_with_replacement(std::span<const std::uint8_t> bytes) {
  std::string text;
  std::size_t i = 0;
  const auto unit = [&](std::size_t at) -> char32_t { return (bytes[at] << 8) | bytes[at + 1]; };
  while (i + 1 < bytes.size()) {
    const char32_t first = unit(i);
    i += 2;
    if (first < 0xD800 || first > 0xDFFF) {
      append_utf8(text, first);
    } else if (first <= 0xDBFF && i + 1 < bytes.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      append_utf8(text, 0x10000 + ((first - 0xD800) << 10) + (unit(i) - 0xDC00));
      i += 2;
    } else {
      append_utf8(text, REPLACEMENT);
    }
  }
  if (i < bytes.size())
    append_utf8(text, REPLACEMENT);  // a lone trailing byte
  return text;
}

std::string ascii_with_replacement(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (byte > 127) {
      append_utf8(text, REPLACEMENT);
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

std::span<const std::uint8_t> clamped(std::span<const std::uint8_t> bytes, std::size_t offset,
                                      std::size_t size) {
  if (offset >= bytes.size())
    return {};
  return bytes.subspan(offset, std::min(size, bytes.size() - offset));
}

}  // namespace

std::vector<DisplayAttributes> parse_display_attributes(std::string_view listing) {
  static constexpr std::string_view KEY = "\"DisplayAttributes\"";
  std::vector<DisplayAttributes> records;
  for (std::size_t at = listing.find(KEY); at != std::string_view::npos;
       at = listing.find(KEY, at + 1)) {
    std::size_t i = at + KEY.size();
    while (i < listing.size() && is_blank(listing[i]))
      ++i;
    if (i >= listing.size() || listing[i] != '=')
      continue;
    ++i;
    while (i < listing.size() && is_blank(listing[i]))
      ++i;
    if (i >= listing.size() || listing[i] != '{')
      continue;
    const std::size_t open = i;
    int depth = 0;
    std::size_t close = listing.size();
    for (std::size_t k = open; k < listing.size(); ++k) {
      if (listing[k] == '{')
        ++depth;
      if (listing[k] == '}' && --depth == 0) {
        close = k;
        break;
      }
    }
    const std::string_view block = listing.substr(open + 1, close - open - 1);
    DisplayAttributes record;
    record.model = text_value(block, "ProductName");
    record.product_code = number_value(block, "ProductID");
    if (record.model.empty() && !record.product_code)
      continue;
    record.manufacturer = text_value(block, "ManufacturerID");
    record.serial = text_value(block, "AlphanumericSerialNumber");
    record.serial_number = number_value(block, "SerialNumber");
    record.vendor_code = number_value(block, "LegacyManufacturerID");
    record.year = number_value(block, "YearOfManufacture");
    record.week = number_value(block, "WeekOfManufacture");
    // A size an int cannot hold is no panel's: no native size rather than a wrapped one.
    const auto width = number_value(block, "NativeFormatHorizontalPixels");
    const std::int64_t height = number_value(block, "NativeFormatVerticalPixels").value_or(0);
    const auto fits = [](std::int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max(); };
    if (width && *width != 0 && fits(*width) && fits(height)) {
      record.native = Size{static_cast<int>(*width), static_cast<int>(height)};
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<DisplayAttributes> ioreg_display_attributes(const DarwinSystem& system) {
  for (const std::string& program : {system.ioreg, std::string("ioreg")}) {
    const ProcessResult run = run_process({program, "-l", "-w0"}, system.ioreg_time_limit);
    if (run.started && !run.timed_out) {
      return parse_display_attributes(utf8_with_replacement(run.out));
    }
  }
  return {};
}

std::string icc_description(std::span<const std::uint8_t> profile) {
  try {
    const std::uint32_t count = be32(profile, 128);
    for (std::uint32_t t = 0; t < count; ++t) {
      const std::size_t entry = 132 + std::size_t{t} * 12;
      const std::uint32_t signature = be32(profile, entry);
      if (signature != 0x64657363)
        continue;  // 'desc'
      const std::uint32_t offset = be32(profile, entry + 4);
      const std::uint32_t size = be32(profile, entry + 8);
      const auto tag = clamped(profile, offset, size);
      const auto type = tag.size() >= 4 ? be32(tag, 0) : 0;
      if (type == 0x64657363) {  // 'desc': ICC v2 text description
        const std::uint32_t length = be32(tag, 8);
        auto text = clamped(tag, 12, length);
        while (!text.empty() && text.back() == 0)
          text = text.first(text.size() - 1);
        return ascii_with_replacement(text);
      }
      if (type == 0x6D6C7563) {  // 'mluc': ICC v4 multi-localized text, first record
        const std::uint32_t length = be32(tag, 20);
        const std::uint32_t record_offset = be32(tag, 24);
        return utf16be_with_replacement(
            clamped(profile, std::size_t{offset} + record_offset, length));
      }
    }
  } catch (const std::out_of_range&) {
  }
  return {};
}

std::optional<std::size_t> match_display_attributes(const std::vector<DisplayAttributes>& records,
                                                    std::uint32_t vendor, std::uint32_t model,
                                                    std::uint32_t serial,
                                                    std::size_t online_displays) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DisplayAttributes& r = records[i];
    if (r.vendor_code != std::int64_t{vendor} || r.product_code != std::int64_t{model})
      continue;
    if (!r.serial_number || *r.serial_number == std::int64_t{serial} || records.size() == 1) {
      return i;
    }
  }
  if (records.size() == 1 && online_displays == 1)
    return 0;
  return std::nullopt;
}

std::string pnp_id(const std::string& manufacturer, std::optional<std::int64_t> product_code) {
  // Product codes are positive 32-bit numbers; anything else gives no id (a negative one
  // would read as sixteen hex digits).
  if (manufacturer.empty() || !product_code || *product_code <= 0 || *product_code > 0xFFFFFFFFLL)
    return {};
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04llX", static_cast<unsigned long long>(*product_code));
  return manufacturer + digits;
}

std::vector<std::uint8_t> darwin_icc_bytes(const DarwinSystem& system, std::uint32_t display_id) {
  const Quartz quartz(system);
  return icc_bytes(quartz, display_id);
}

std::vector<DisplayEntry> displays_darwin(const DarwinSystem& system) {
  const std::vector<DisplayAttributes> records = ioreg_display_attributes(system);
  const Quartz q(system);
  CGDirectDisplayID ids[MAX_DISPLAYS] = {};
  std::uint32_t count = 0;
  const CGError listed = q.CGGetOnlineDisplayList(MAX_DISPLAYS, ids, &count);
  if (listed != 0)
    throw SdkError("CGGetOnlineDisplayList failed (" + std::to_string(listed) + ")");
  count = std::min(count, MAX_DISPLAYS);

  std::vector<DisplayEntry> entries;
  for (std::uint32_t n = 0; n < count; ++n) {
    const CGDirectDisplayID id = ids[n];
    const std::uint32_t vendor = q.CGDisplayVendorNumber(id);
    const std::uint32_t model = q.CGDisplayModelNumber(id);
    const std::uint32_t serial = q.CGDisplaySerialNumber(id);
    const auto matched = match_display_attributes(records, vendor, model, serial, count);
    const DisplayAttributes* record = matched ? &records[*matched] : nullptr;

    const CGRect rect = q.CGDisplayBounds(id);
    DisplayEntry entry;
    if (CGDisplayModeRef mode = q.CGDisplayCopyDisplayMode(id)) {
      const std::size_t pixel_width = q.CGDisplayModeGetPixelWidth(mode);
      const std::size_t point_width = q.CGDisplayModeGetWidth(mode);
      entry.framebuffer = Size{static_cast<int>(pixel_width),
                               static_cast<int>(q.CGDisplayModeGetPixelHeight(mode))};
      entry.scale = point_width == 0 ? 1.0 : double(pixel_width) / double(point_width);
      q.CGDisplayModeRelease(mode);
    }
    const Bytes icc = icc_bytes(q, id);

    entry.device = std::to_string(id);
    entry.name = record && !record->model.empty() ? record->model : "display " + entry.device;
    if (record) {
      entry.manufacturer = record->manufacturer;
      entry.model = record->model;
    }
    entry.serial = record && !record->serial.empty() ? record->serial
                   : serial != 0                     ? std::to_string(serial)
                                                     : "";
    entry.product_code = record ? record->product_code : std::optional<std::int64_t>(model);
    entry.year = record ? record->year : std::nullopt;
    entry.pnp_id = pnp_id(entry.manufacturer, entry.product_code);
    entry.icc_profile = icc.empty() ? "" : icc_description(icc);
    entry.icc_sha1 = icc.empty() ? "" : sha1_hex(icc);
    // Halves go to the even neighbour (the default rounding mode of nearbyint).
    const auto device_pixels = [&](double points) {
      return static_cast<int>(std::nearbyint(points * entry.scale));
    };
    entry.bounds = Rect{device_pixels(rect.origin.x), device_pixels(rect.origin.y),
                        device_pixels(rect.size.width), device_pixels(rect.size.height)};
    entry.native = record ? record->native : std::nullopt;
    entry.resampled = entry.framebuffer && entry.native && *entry.framebuffer != *entry.native;
    entry.primary = q.CGDisplayIsMain(id) != 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace ov
