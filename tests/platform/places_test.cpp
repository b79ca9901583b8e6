// The log and support folders, the Lumaro tree and the component search path, on temp folders.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/places.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

using testing::ScopedEnv;

// A fresh folder per test, removed afterwards; the search path starts empty.
class Places : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ov-places-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
    clear_component_search_path_for_tests();
  }
  void TearDown() override {
    clear_component_search_path_for_tests();
    fs::remove_all(dir_);
  }
  // A Lumaro tree at `root`; returns its path.
  fs::path make_tree(const fs::path& root) {
    fs::create_directories(root / "app" / "src" / "lumaro");
    return root;
  }
  fs::path dir_;
};

TEST_F(Places, FolderLayoutPerSystem) {
  struct Case {
    FolderBase base;
    fs::path log;
    fs::path support;
  };
  const std::vector<Case> cases = {
      {{true, "/home/u", "/lad"}, "/lad/Ovalis/Tessaline/logs", "/lad/Ovalis/TessalineData"},
      {{true, "/home/u", ""},
       "/home/u/AppData/Local/Ovalis/Tessaline/logs",
       "/home/u/AppData/Local/Ovalis/TessalineData"},
      {{false, "/home/u", "/lad"},
       "/home/u/Library/Logs/Ovalis/Tessaline",
       "/home/u/Library/Application Support/Ovalis/TessalineData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.windows ? "windows " + c.base.local_app_data : "other");
    EXPECT_EQ(log_dir(c.base), c.log);
    EXPECT_EQ(support_dir(c.base), c.support);
  }

  // The process's own folders follow HOME, and asking for them creates nothing.
  ScopedEnv home("HOME", dir_.c_str());
  EXPECT_EQ(log_dir(), dir_ / "Library" / "Logs" / "Ovalis" / "Tessaline");
  EXPECT_EQ(tessaline_support_dir(),
            dir_ / "Library" / "Application Support" / "Ovalis" / "TessalineData");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Places, LumaroRootFromTheVariableOnly) {
  const fs::path program = dir_ / "pkg" / "bin";
  fs::create_directories(program);
  make_tree(dir_ / "Lumaro");  // a sibling that the variable hides
  const fs::path named = make_tree(dir_ / "elsewhere" / "tree");
  fs::create_directories(dir_ / "not-a-tree" / "app" / "src");

  {
    ScopedEnv root("LUMARO_ROOT", named.c_str());
    EXPECT_EQ(lumaro_root(program), named);
    EXPECT_EQ(lumaro_app(program), named / "app");
  }
  {
    ScopedEnv root("LUMARO_ROOT", (dir_ / "not-a-tree").c_str());
    EXPECT_EQ(lumaro_root(program), std::nullopt);
  }
  {
    // A relative value is made absolute against the working folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_ / "elsewhere");
    ScopedEnv root("LUMARO_ROOT", "tree");
    const auto found = lumaro_root(program);
    fs::current_path(cwd);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_absolute());
    EXPECT_TRUE(fs::equivalent(*found, named));
  }
}

TEST_F(Places, LumaroRootFromTheSiblingsOfTheOwnTree) {
  ScopedEnv root("LUMARO_ROOT", "");  // empty counts as unset
  const fs::path installed = dir_ / "pkg" / "bin";
  fs::create_directories(installed);
  // A development build: <checkout>/<build>/bin with the build's CMakeCache.txt.
  const fs::path dev = dir_ / "checkout" / "build" / "bin";
  fs::create_directories(dev);
  std::ofstream(dir_ / "checkout" / "build" / "CMakeCache.txt") << "\n";

  EXPECT_EQ(lumaro_root(installed), std::nullopt);
  EXPECT_EQ(lumaro_app(installed), installed / "no-lumaro-tree" / "app");
  EXPECT_FALSE(fs::exists(lumaro_app(installed)));

  // Only the second name holds a tree; a "Lumaro" folder without app/src/lumaro is passed by.
  fs::create_directories(dir_ / "Lumaro" / "app" / "src");
  const fs::path second = make_tree(dir_ / LUMARO_SIBLINGS.at(1));
  EXPECT_EQ(lumaro_root(installed), second);
  EXPECT_EQ(lumaro_root(dev), second);

  const fs::path first = make_tree(dir_ / "Lumaro");
  EXPECT_EQ(lumaro_root(installed), first);
  EXPECT_EQ(lumaro_root(dev), first);
  EXPECT_EQ(lumaro_app(dev), first / "app");
}

TEST_F(Places, StagedPathsPutTheLumaroTreeFirstAndAddNothingTwice) {
  const fs::path program = dir_ / "pkg" / "bin";
  for (const char* sub : {"native_helpers", "src", "pylib", "extra"})
    fs::create_directories(program / sub);
  std::ofstream(program / "ignored") << "a file, not a folder\n";
  const fs::path app = make_tree(dir_ / "tree") / "app";
  fs::create_directories(app / "native_helpers");
  fs::create_directories(app / "app" / "src");
  const fs::path outside = dir_ / "outside";
  add_component_folder(outside);
  add_component_folder(app / "src");  // already on the path: stays where it is

  ScopedEnv root("LUMARO_ROOT", (dir_ / "tree").c_str());
  const auto stage = staged_paths(program, {"pylib", "ignored", "missing"});
  const std::vector<fs::path> expected = {
      app / "app" / "src",
      app / "native_helpers",
      program / "pylib",
      program / "src",
      program / "native_helpers",
      app / "src",
      outside,
  };
  stage();
  EXPECT_EQ(component_search_path(), expected);
  stage();
  EXPECT_EQ(component_search_path(), expected);
}

TEST_F(Places, StagedPathsKeepTheRootsTheyWereMadeWith) {
  const fs::path program = dir_ / "pkg" / "bin";
  fs::create_directories(program / "src");
  const fs::path app = make_tree(dir_ / "tree") / "app";

  ScopedEnv root("LUMARO_ROOT", "");
  const auto without_tree = staged_paths(program);
  {
    ScopedEnv later("LUMARO_ROOT", (dir_ / "tree").c_str());
    without_tree();
  }
  EXPECT_EQ(component_search_path(), std::vector<fs::path>{program / "src"});

  ScopedEnv with("LUMARO_ROOT", (dir_ / "tree").c_str());
  const auto with_tree = staged_paths(program);
  ::unsetenv("LUMARO_ROOT");
  with_tree();
  EXPECT_EQ(component_search_path(), (std::vector<fs::path>{app / "src", program / "src"}));
}

}  // namespace
}  // namespace ov
