// The display inventory: display entries, the EDID parser and the displays command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace ov {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// The identity and preferred timing of an EDID base block.
struct Edid {
  std::string manufacturer;  // three letters
  int product_code = 0;
  std::uint32_t serial_number = 0;
  int week = 0;
  std::optional<int> year;
  std::string model;   // monitor name descriptor, else empty
  std::string serial;  // serial descriptor, else the non-zero serial_number as text, else empty
  std::optional<Size> native;
};

// Parses the first 128 bytes of an EDID; nullopt when the bytes are not an EDID.
std::optional<Edid> parse_edid(std::span<const std::uint8_t> bytes);

// Whether a framebuffer reaches the panel resampled: the sizes compared as unordered pairs,
// false when either is missing (a portrait framebuffer on a landscape panel is not resampled).
bool resampled(const std::optional<Size>& framebuffer, const std::optional<Size>& native);

// Whether a CRTC's gamma ramp (one channel, 16-bit entries) holds a calibration somebody
// loaded: not all zero, and never falling. A server's fresh ramp may hold whatever its memory
// held (Xvfb's, Xwayland's), which is no calibration.
bool ramp_loaded(std::span<const std::uint16_t> ramp);

// One element of the `displays` reply. Keys are written in declaration order.
struct DisplayEntry {
  std::string device;
  std::string adapter;
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::optional<std::int64_t> product_code;
  std::optional<std::int64_t> year;
  std::string pnp_id;
  std::string icc_profile;
  std::optional<std::string> icc_sha1;  // not written when unset
  std::optional<Rect> bounds;
  // When false, scale, framebuffer, native and resampled are not written (an entry that knows
  // only its EDID identity).
  bool has_geometry = true;
  double scale = 1.0;
  std::optional<Size> framebuffer;
  std::optional<Size> native;
  bool resampled = false;
  bool primary = false;
  // Linux with an X display: the RandR output a DRM connector was matched to (written last,
  // only when set).
  std::optional<std::string> randr_output;

  // Copies the identity fields of an EDID (empty or null without one).
  void set_identity(const std::optional<Edid>& edid);
  Json to_json() const;
};

// What an enumeration found. When a part of it failed (on Linux the X display) the entries are
// what the rest found, and the note tells the failure as "Kind: message".
struct DisplayInventory {
  DisplayInventory(std::vector<DisplayEntry> found = {}, std::string why = {})
      : entries(std::move(found)), note(std::move(why)) {}
  std::vector<DisplayEntry> entries;
  std::string note;
};

// The reply of `displays` for an enumeration: {"displays": [...], "platform": ...}, with the
// inventory's `note` when it has one; on failure an empty list and a `note` "Kind: message".
// Either note is logged as a warning. Never throws.
Json displays_reply(const std::function<DisplayInventory()>& enumerate,
                    const std::string& platform);

// The `displays` handler of the common table: this system's enumeration. Never throws.
Json displays_command(const Json& command);

}  // namespace ov
