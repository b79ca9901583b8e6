// The SDK folder search shared by every host that loads a vendor library.
#include <system_error>

#include "host_common/system.h"
#include "hosts/vendor/sdk_folder.h"

namespace ov {

std::filesystem::path find_sdk_folder(const char* env_name,
                                      const std::vector<std::filesystem::path>& roots,
                                      const std::vector<std::filesystem::path>& candidates) {
  if (const std::string value = env_setting(env_name).value_or(""); !value.empty())
    return utf8_path(value);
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
