// Runtime places: folders, the package number, the Lumaro tree and the search path.
#include "platform/places.h"

#include <algorithm>
#include <mutex>

#include "platform/files.h"
#include "platform/system.h"

namespace ov {

namespace {

bool is_dir(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

fs::path local_data(const FolderBase& base) {
  if (!base.local_app_data.empty())
    return utf8_path(base.local_app_data);
  return base.home / "AppData" / "Local";
}

struct SearchPath {
  std::mutex mutex;
  std::vector<fs::path> folders;
};

SearchPath& search_path() {
  static SearchPath path;
  return path;
}

}  // namespace

FolderBase folder_base() {
  FolderBase base;
#ifdef _WIN32
  base.windows = true;
#endif
  base.home = home_dir();
  base.local_app_data = env_setting("LOCALAPPDATA").value_or("");
  return base;
}

fs::path log_dir(const FolderBase& base) {
  if (base.windows)
    return local_data(base) / "Ovalis" / "Tessaline" / "logs";
  return base.home / "Library" / "Logs" / "Ovalis" / "Tessaline";
}

fs::path support_dir(const FolderBase& base) {
  if (base.windows)
    return local_data(base) / "Ovalis" / "TessalineData";
  return base.home / "Library" / "Application Support" / "Ovalis" / "TessalineData";
}

fs::path log_dir() {
  return log_dir(folder_base());
}

fs::path tessaline_support_dir() {
  return support_dir(folder_base());
}

fs::path program_dir() {
  const fs::path executable = executable_path();
  if (!executable.empty())
    return executable.parent_path();
  std::error_code error;
  return fs::current_path(error);
}

std::string tessaline_version(const fs::path& dir) {
  const std::string content = read_file(dir / "VERSION").value_or("");
  const auto first = content.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos)
    return "";
  const auto last = content.find_last_not_of(" \t\r\n\f\v");
  return content.substr(first, last - first + 1);
}

std::string tessaline_version() {
  return tessaline_version(program_dir());
}

fs::path own_tree_dir(const fs::path& program_folder) {
  const fs::path parent = program_folder.parent_path();
  std::error_code error;
  if (fs::exists(parent / "CMakeCache.txt", error))
    return parent.parent_path();
  return parent;
}

std::optional<fs::path> lumaro_root(const fs::path& program_folder) {
  std::vector<fs::path> candidates;
  if (const std::string root = env_setting("LUMARO_ROOT").value_or(""); !root.empty()) {
    candidates.push_back(utf8_path(root));
  } else {
    const fs::path beside = own_tree_dir(program_folder).parent_path();
    for (const std::string& name : LUMARO_SIBLINGS)
      candidates.push_back(beside / name);
  }
  for (const fs::path& candidate : candidates) {
    if (is_dir(candidate / "app" / "src" / "lumaro")) {
      std::error_code error;
      const fs::path absolute = fs::absolute(candidate, error);
      return error ? candidate : absolute.lexically_normal();
    }
  }
  return std::nullopt;
}

std::optional<fs::path> lumaro_root() {
  return lumaro_root(program_dir());
}

fs::path lumaro_app(const fs::path& program_folder) {
  if (const auto root = lumaro_root(program_folder))
    return *root / "app";
  return program_folder / "no-lumaro-tree" / "app";
}

fs::path lumaro_app() {
  return lumaro_app(program_dir());
}

std::vector<fs::path> component_search_path() {
  SearchPath& path = search_path();
  std::lock_guard<std::mutex> lock(path.mutex);
  return path.folders;
}

bool add_component_folder(const fs::path& folder) {
  SearchPath& path = search_path();
  std::lock_guard<std::mutex> lock(path.mutex);
  if (std::find(path.folders.begin(), path.folders.end(), folder) != path.folders.end()) {
    return false;
  }
  path.folders.insert(path.folders.begin(), folder);
  return true;
}

void clear_component_search_path_for_tests() {
  SearchPath& path = search_path();
  std::lock_guard<std::mutex> lock(path.mutex);
  path.folders.clear();
}

std::function<void()> staged_paths(const fs::path& program_folder,
                                   const std::vector<std::string>& extra) {
  const std::vector<fs::path> roots = {program_folder, lumaro_app(program_folder)};
  std::vector<fs::path> subfolders = {"native_helpers", "src", fs::path("app") / "src"};
  for (const std::string& name : extra)
    subfolders.emplace_back(name);
  return [roots, subfolders] {
    for (const fs::path& root : roots) {
      for (const fs::path& sub : subfolders) {
        const fs::path folder = root / sub;
        if (is_dir(folder))
          add_component_folder(folder);
      }
    }
  };
}

}  // namespace ov
