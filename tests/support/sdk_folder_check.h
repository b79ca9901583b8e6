// The check every host with an SDK folder of its own shares: an empty `frameworks` folder does
// not hide the library in a later folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace ov::testing {

// Lays out, under a fresh root named `name`, an empty `frameworks` folder and the library
// `library_file(root / later)`; `find` given that root (with `env_name` unset) must answer
// root / later.
inline void expect_library_found_past_an_empty_folder(
    const std::string& name, const char* env_name, const std::filesystem::path& later,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& library_file,
    const std::function<std::filesystem::path(const std::vector<std::filesystem::path>&)>& find) {
  namespace fs = std::filesystem;
  const auto root = fs::temp_directory_path() / name;
  fs::remove_all(root);
  fs::create_directories(root / "frameworks");
  const auto library = library_file(root / later);
  fs::create_directories(library.parent_path());
  std::ofstream(library) << "library";
  {
    ScopedEnv unset(env_name, nullptr);
    EXPECT_EQ(find({root}), root / later);
  }
  fs::remove_all(root);
}

}  // namespace ov::testing
