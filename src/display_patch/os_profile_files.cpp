// The OS profile's bytes on Linux and Windows: the file the entry's icc_profile names.
#include "display_patch/os_profile.h"
#include "platform/files.h"
#include "platform/system.h"

namespace ov {

std::vector<std::uint8_t> os_profile_bytes(const Json& entry) {
  if (!entry.is_object())
    return {};
  const auto it = entry.find("icc_profile");
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return {};
  const std::optional<std::string> bytes = read_file(utf8_path(it->get_ref<const std::string&>()));
  if (!bytes)
    return {};
  return {bytes->begin(), bytes->end()};
}

}  // namespace ov
