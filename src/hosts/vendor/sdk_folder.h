// The folder a host's vendor SDK is looked for in.
#pragma once

#include <filesystem>
#include <vector>

namespace ov {

// A host's SDK folder: the environment variable `env_name` when set and not empty;
// otherwise, in each root in turn, the first existing folder among `candidates`; failing all,
// the first candidate in the first root.
std::filesystem::path find_sdk_folder(const char* env_name,
                                      const std::vector<std::filesystem::path>& roots,
                                      const std::vector<std::filesystem::path>& candidates);

}  // namespace ov
