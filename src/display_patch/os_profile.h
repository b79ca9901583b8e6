// The record of the profile the operating system assigns to a display.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json.h"

namespace ov {

// The profile's bytes for a live display entry: on macOS the ICC data of the display's colour
// space (by the entry's numeric `device`), elsewhere the file its `icc_profile` names. Empty
// when there are none or they cannot be read.
std::vector<std::uint8_t> os_profile_bytes(const Json& entry);

// {"name": the entry's icc_profile or "", "sha1": 40 lower-case hex digits or "",
//  "icc_base64": standard Base64 or ""}.
Json os_profile(const Json& entry, const std::vector<std::uint8_t>& bytes);
Json os_profile(const Json& entry);

}  // namespace ov
