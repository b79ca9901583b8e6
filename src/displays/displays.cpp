// The display entry, the EDID parser and the resampling rule.
#include "displays/displays.h"

#include <algorithm>

namespace ov {

namespace {

constexpr std::size_t EDID_BLOCK_SIZE = 128;
constexpr std::uint8_t EDID_HEADER[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t DESCRIPTOR_OFFSETS[4] = {54, 72, 90, 108};
constexpr std::uint8_t TAG_MONITOR_NAME = 0xFC;
constexpr std::uint8_t TAG_SERIAL = 0xFF;

// Bytes 5-17 of a display descriptor: ASCII (bytes above 127 become U+FFFD), cut at the
// first line feed, white space removed at both ends.
std::string descriptor_text(const std::uint8_t* descriptor) {
  std::string text;
  for (int i = 5; i < 18; ++i) {
    const std::uint8_t byte = descriptor[i];
    if (byte == '\n')
      break;
    if (byte > 127) {
      text += "\xEF\xBF\xBD";
    } else {
      text += static_cast<char>(byte);
    }
  }
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto first = std::find_if_not(text.begin(), text.end(), is_space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  return first < last ? std::string(first, last) : std::string();
}

Json size_json(const std::optional<Size>& size) {
  if (!size)
    return nullptr;
  return Json{{"width", size->width}, {"height", size->height}};
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
  if (!value)
    return nullptr;
  return *value;
}

}  // namespace

std::optional<Edid> parse_edid(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < EDID_BLOCK_SIZE ||
      !std::equal(std::begin(EDID_HEADER), std::end(EDID_HEADER), bytes.begin())) {
    return std::nullopt;
  }
  const std::uint8_t* b = bytes.data();
  Edid edid;
  const unsigned vendor = (unsigned{b[8]} << 8) | b[9];
  for (const int shift : {10, 5, 0}) {
    edid.manufacturer += static_cast<char>(64 + ((vendor >> shift) & 0x1F));
  }
  edid.product_code = b[10] | (b[11] << 8);
  edid.serial_number = std::uint32_t{b[12]} | (std::uint32_t{b[13]} << 8) |
                       (std::uint32_t{b[14]} << 16) | (std::uint32_t{b[15]} << 24);
  edid.week = b[16];
  if (b[17] != 0)
    edid.year = 1990 + b[17];
  for (const std::size_t offset : DESCRIPTOR_OFFSETS) {
    const std::uint8_t* d = b + offset;
    if (d[0] != 0 || d[1] != 0) {
      if (!edid.native) {
        edid.native = Size{d[2] + (d[4] >> 4) * 256, d[5] + (d[7] >> 4) * 256};
      }
    } else if (d[2] == 0) {
      if (d[3] == TAG_MONITOR_NAME)
        edid.model = descriptor_text(d);
      if (d[3] == TAG_SERIAL)
        edid.serial = descriptor_text(d);
    }
  }
  if (edid.serial.empty() && edid.serial_number != 0) {
    edid.serial = std::to_string(edid.serial_number);
  }
  return edid;
}

bool resampled(const std::optional<Size>& framebuffer, const std::optional<Size>& native) {
  if (!framebuffer || !native)
    return false;
  const auto sorted = [](const Size& s) { return std::minmax(s.width, s.height); };
  return sorted(*framebuffer) != sorted(*native);
}

bool ramp_loaded(std::span<const std::uint16_t> ramp) {
  return std::any_of(ramp.begin(), ramp.end(), [](std::uint16_t v) { return v != 0; }) &&
         std::is_sorted(ramp.begin(), ramp.end());
}

void DisplayEntry::set_identity(const std::optional<Edid>& edid) {
  manufacturer = edid ? edid->manufacturer : "";
  model = edid ? edid->model : "";
  serial = edid ? edid->serial : "";
  product_code = edid ? std::optional<std::int64_t>(edid->product_code) : std::nullopt;
  year = edid ? edid->year : std::nullopt;
}

Json DisplayEntry::to_json() const {
  Json entry = Json::object();
  entry["device"] = device;
  entry["adapter"] = adapter;
  entry["name"] = name;
  entry["manufacturer"] = manufacturer;
  entry["model"] = model;
  entry["serial"] = serial;
  entry["product_code"] = optional_json(product_code);
  entry["year"] = optional_json(year);
  entry["pnp_id"] = pnp_id;
  entry["icc_profile"] = icc_profile;
  if (icc_sha1)
    entry["icc_sha1"] = *icc_sha1;
  entry["bounds"] = bounds ? Json{{"x", bounds->x},
                                  {"y", bounds->y},
                                  {"width", bounds->width},
                                  {"height", bounds->height}}
                           : Json(nullptr);
  if (has_geometry) {
    entry["scale"] = scale;
    entry["framebuffer"] = size_json(framebuffer);
    entry["native"] = size_json(native);
    entry["resampled"] = resampled;
  }
  entry["primary"] = primary;
  if (randr_output)
    entry["randr_output"] = *randr_output;
  return entry;
}

}  // namespace ov
