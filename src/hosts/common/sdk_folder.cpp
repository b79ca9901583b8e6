// The SDK folder search shared by every host that loads a vendor library.
#include "hosts/common/sdk_folder.h"

#include <system_error>

#include "platform/system.h"

namespace ov {

std::filesystem::path find_sdk_folder(const char* env_name,
                                      const std::vector<std::filesystem::path>& roots,
                                      const std::vector<std::filesystem::path>& candidates,
                                      const SdkLibraryFile& library) {
  if (const std::string value = env_setting(env_name).value_or(""); !value.empty())
    return utf8_path(value);
  for (const auto& root : roots) {
    for (const auto& candidate : candidates) {
      const auto folder = root / candidate;
      std::error_code error;
      const bool found = library ? std::filesystem::exists(library(folder), error)
                                 : std::filesystem::is_directory(folder, error);
      if (found)
        return folder;
    }
  }
  if (roots.empty() || candidates.empty())
    return {};
  return roots.front() / candidates.front();
}

}  // namespace ov
