// The SDK folder search shared by every host that loads a vendor library.
#include <cstdlib>
#include <system_error>

#include "hosts/vendor/shared_library.h"

namespace ov {

std::filesystem::path find_sdk_folder(const char* env_name,
                                      const std::vector<std::filesystem::path>& roots,
                                      const std::vector<std::filesystem::path>& candidates) {
  if (const char* value = std::getenv(env_name); value != nullptr && *value != '\0')
    return value;
  for (const auto& root : roots) {
    for (const auto& candidate : candidates) {
      std::error_code error;
      if (std::filesystem::is_directory(root / candidate, error))
        return root / candidate;
    }
  }
  if (roots.empty() || candidates.empty())
    return {};
  return roots.front() / candidates.front();
}

}  // namespace ov
