// Naming a display across runs, platforms and host processes, and finding the page's display
// among the live ones.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace ov {

// manufacturer:model, and :serial when the serial is neither empty nor "0"; missing or null
// fields count as empty (an entry without EDID data has the key ":").
std::string display_key(const Json& entry);

// A text fit for a file name: letters and digits of any script, "-", "_" and "." stay, every
// other character becomes "_"; an empty result is "display".
std::string safe_name(const std::string& text);

// The live entry the page's entry names (see the four steps in display_match.cpp). `page` is
// what the page sent (missing, null or empty: none), `live` the displays attached now.
// Throws PatchError when no live display is the page's.
Json resolve_display(const Json& page, const std::vector<Json>& live);

// The displays attached now, enumerated afresh.
std::vector<Json> live_displays();

}  // namespace ov
