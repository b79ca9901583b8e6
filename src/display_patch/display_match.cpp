// Display keys and the matching of the page's display entry to a live one.
#include "display_patch/display_match.h"

#include "base/errors.h"
#include "base/text.h"
#include "display_patch/painter_protocol.h"
#include "displays/displays.h"
#include "platform/system.h"

namespace ov {

namespace {

// A field as text: strings as they are, numbers and other values as JSON, missing or null
// as empty.
std::string field(const Json& entry, const char* key) {
  if (!entry.is_object())
    return "";
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null())
    return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool named(const Json& page) {
  return !(page.is_null() || (page.is_object() && page.empty()) ||
           (page.is_string() && page.get_ref<const std::string&>().empty()) ||
           (page.is_array() && page.empty()));
}

}  // namespace

std::string display_key(const Json& entry) {
  std::string key = field(entry, "manufacturer") + ":" + field(entry, "model");
  const std::string serial = field(entry, "serial");
  if (!serial.empty() && serial != "0")
    key += ":" + serial;
  return key;
}

std::string safe_name(const std::string& text) {
  std::string safe;
  for (const char32_t c : painter_protocol::code_points(text)) {
    if (c == '-' || c == '_' || c == '.' || is_letter_or_digit(c))
      append_utf8(safe, c);
    else
      safe += '_';
  }
  return safe.empty() ? "display" : safe;
}

Json resolve_display(const Json& page, const std::vector<Json>& live) {
  // 1. No display named: the only one attached, if there is exactly one.
  if (!named(page)) {
    if (live.size() == 1)
      return live.front();
    throw PatchError("say which display: send the entry of the displays reply the patch is for");
  }
  const std::string key = display_key(page);
  const std::string device = field(page, "device");
  // 2. The same device showing the same monitor.
  for (const Json& entry : live) {
    if (field(entry, "device") == device && display_key(entry) == key)
      return entry;
  }
  // 3. The monitor alone, when it is attached once (its device name changed, for example after
  // the displays were rearranged).
  const Json* only = nullptr;
  int matches = 0;
  for (const Json& entry : live) {
    if (display_key(entry) == key) {
      only = &entry;
      ++matches;
    }
  }
  if (matches == 1)
    return *only;
  // 4. Nothing weaker: a profile on the wrong monitor would do more harm than none.
  throw PatchError("display " + key + " is not attached now");
}

std::vector<Json> live_displays() {
  const Json reply = displays_command(Json::object());
  std::vector<Json> entries;
  if (const auto it = reply.find("displays"); it != reply.end() && it->is_array()) {
    for (const Json& entry : *it)
      entries.push_back(entry);
  }
  return entries;
}

}  // namespace ov
