// The places on disk the host runtime uses, and the component search path.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ov {

namespace fs = std::filesystem;

// A log file larger than this at start is rotated to "<name>.1".
inline constexpr std::uintmax_t LOG_MAX_BYTES = 5242880;
// Sibling folders of this program's own tree that may hold a Lumaro development tree.
inline const std::vector<std::string> LUMARO_SIBLINGS = {"Lumaro", "Lumaro-dev"};

// The system's folder layout, given the values it depends on; the functions below pass the
// process's own.
struct FolderBase {
  bool windows = false;
  fs::path home;
  std::string local_app_data;  // the LOCALAPPDATA value, possibly empty
};
FolderBase folder_base();
fs::path log_dir(const FolderBase& base);
fs::path support_dir(const FolderBase& base);

// The opt-in log folder; nothing creates it but the operator.
fs::path log_dir();
// The folder that survives updates; created by its users when they first write.
fs::path tessaline_support_dir();
// The folder of the running executable, which holds VERSION.
fs::path program_dir();
// The package number from VERSION in `dir` (default: the program folder), white space
// stripped; empty when the file is missing or unreadable.
std::string tessaline_version(const fs::path& dir);
std::string tessaline_version();

// The Lumaro development tree: LUMARO_ROOT when set and not empty, otherwise the first of
// LUMARO_SIBLINGS beside the own tree of `program_folder` (default: this program's) that
// holds app/src/lumaro; made absolute.
std::optional<fs::path> lumaro_root(const fs::path& program_folder);
std::optional<fs::path> lumaro_root();
// The tree's app folder; without a tree, a path in the program folder that never exists.
fs::path lumaro_app(const fs::path& program_folder);
fs::path lumaro_app();
// The folder holding this program's own tree: the checkout for a development build
// (<checkout>/<build>/bin), otherwise the parent of the program folder.
fs::path own_tree_dir(const fs::path& program_folder);

// The ordered, process-wide search path for components loaded at run time (instrument
// bindings and their SDK folders). The first folder is searched first.
std::vector<fs::path> component_search_path();
// Puts `folder` at the front unless it is already on the path; true when added.
bool add_component_folder(const fs::path& folder);
// Empties the search path (tests only).
void clear_component_search_path_for_tests();

// The operation that stages the component folders: for each root (`program_folder`, then
// its `lumaro_app`, fixed now) the sub-folders native_helpers, src, app/src and then each
// extra name that exist are put at the front of the search path, so the last one added
// (the Lumaro tree's) is searched first. Calling it again adds nothing new.
std::function<void()> staged_paths(const fs::path& program_folder,
                                   const std::vector<std::string>& extra = {});

}  // namespace ov
