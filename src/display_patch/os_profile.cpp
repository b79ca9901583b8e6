// The OS profile record.
#include "display_patch/os_profile.h"

#include "base/hex.h"
#include "platform/sha1.h"

namespace ov {

Json os_profile(const Json& entry, const std::vector<std::uint8_t>& bytes) {
  std::string name;
  if (entry.is_object()) {
    if (const auto it = entry.find("icc_profile"); it != entry.end() && it->is_string())
      name = it->get<std::string>();
  }
  Json record = Json::object();
  record["name"] = name;
  // Hashing zero bytes would still give 40 digits, so empty input is caught first and leaves the
  // text empty.
  record["sha1"] = bytes.empty() ? std::string() : sha1_hex(bytes);
  record["icc_base64"] = bytes.empty() ? std::string() : base64(bytes);
  return record;
}

// Fetches the bytes on each call; a caller that already holds them passes them to the other
// overload.
Json os_profile(const Json& entry) {
  return os_profile(entry, os_profile_bytes(entry));
}

}  // namespace ov
