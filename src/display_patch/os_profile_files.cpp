// The OS profile's bytes on Linux and Windows: the file the entry's icc_profile names.
#include <fstream>
#include <iterator>

#include "display_patch/os_profile.h"
#include "platform/system.h"

namespace ov {

std::vector<std::uint8_t> os_profile_bytes(const Json& entry) {
  if (!entry.is_object())
    return {};
  const auto it = entry.find("icc_profile");
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return {};
  std::ifstream file(utf8_path(it->get_ref<const std::string&>()), std::ios::binary);
  if (!file)
    return {};
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (file.bad())
    return {};
  return bytes;
}

}  // namespace ov
