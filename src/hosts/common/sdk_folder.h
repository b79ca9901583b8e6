// The folder a host's vendor SDK is looked for in.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace ov {

// The library file a folder would hold; see library_in().
using SdkLibraryFile = std::function<std::filesystem::path(const std::filesystem::path& folder)>;

// A host's SDK folder: the environment variable `env_name` when set and not empty;
// otherwise, in each root in turn, the first among `candidates` that exists - or, when
// `library` is given, the first that holds the file library(candidate), so that an empty
// folder earlier in the list does not hide the library in a later one; failing all, the first
// candidate in the first root.
std::filesystem::path find_sdk_folder(const char* env_name,
                                      const std::vector<std::filesystem::path>& roots,
                                      const std::vector<std::filesystem::path>& candidates,
                                      const SdkLibraryFile& library = {});

}  // namespace ov
