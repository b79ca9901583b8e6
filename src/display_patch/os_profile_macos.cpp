// The OS profile's bytes on macOS: the ICC data of the display's colour space.
#include <charconv>

#include "display_patch/os_profile.h"
#include "displays/displays_macos.h"

namespace ov {

std::vector<std::uint8_t> os_profile_bytes(const Json& entry) {
  if (!entry.is_object())
    return {};
  const auto it = entry.find("device");
  if (it == entry.end())
    return {};
  std::uint32_t id = 0;
  if (it->is_number_unsigned()) {
    id = it->get<std::uint32_t>();
  } else if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
      return {};
  } else {
    return {};  // a device that is not a number gives no bytes
  }
  try {
    return darwin_icc_bytes(DarwinSystem{}, id);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace ov
