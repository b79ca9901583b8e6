// The real program's manifest commands, with a temporary home folder.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/process.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

namespace fs = std::filesystem;

const fs::path BIN = OV_BIN_DIR;
const std::string ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const std::vector<std::string> SHORT_NAMES = {"i1display", "i1pro",  "i1studio", "myiro1",
                                              "exact2",    "exact1", "nix",      "spectrodens"};

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ManifestCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  ProcessResult run(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, std::chrono::seconds(30));
  }

  fs::path home_ =
      fs::temp_directory_path() / ("ov-manifest-program-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", nullptr};
};

TEST_F(ManifestCommands, InstallsForTheBrowsersOfTheHomeFolderAndRemovesThem) {
  const fs::path folder = home_ / ".config" / "chromium" / "NativeMessagingHosts";
  fs::create_directories(folder.parent_path());
  // Started through a link in another folder, the manifests still point at the real program
  // folder's link names.
  const fs::path elsewhere = home_ / "bin" / "ov-nix-host";
  fs::create_directories(elsewhere.parent_path());
  fs::create_symlink(BIN / "ov-instrument-host", elsewhere);

  const ProcessResult installed = run(elsewhere, {"--install-manifests"});
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  const fs::path program_folder = fs::canonical(BIN);
  for (const std::string& name : SHORT_NAMES) {
    const fs::path file = folder / ("com.ovalis.tessaline." + name + ".json");
    const Json manifest = Json::parse(read_text(file));
    EXPECT_EQ(manifest["path"], (program_folder / ("ov-" + name + "-host")).string());
    EXPECT_EQ(manifest["allowed_origins"].size(), 2u);
    EXPECT_THAT(installed.out, HasSubstr("wrote " + file.string() + "\n"));
  }
  EXPECT_FALSE(fs::exists(home_ / ".config" / "google-chrome"));

  const ProcessResult again = run(BIN / "ov-instrument-host", {"--install-manifests"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_THAT(again.out, Not(HasSubstr("wrote")));

  const ProcessResult removed = run(BIN / "ov-i1pro-host", {"--uninstall-manifests"});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(std::count(removed.out.begin(), removed.out.end(), '\n'), 8);
}

TEST_F(ManifestCommands, ProfileFolderForABrowserTest) {
  const fs::path profile = home_ / "profile";
  const ProcessResult r = run(BIN / "ov-instrument-host", {"--install-manifests", "--user-data-dir",
                                                           profile.string(), "--origin", ORIGIN});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Json manifest =
      Json::parse(read_text(profile / "NativeMessagingHosts" / "com.ovalis.tessaline.i1pro.json"));
  EXPECT_EQ(manifest["name"], "com.ovalis.tessaline.i1pro");
  EXPECT_EQ(manifest["allowed_origins"], Json::array({ORIGIN}));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8);
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(ManifestCommands, RefusalsExitWithOneAndWriteNothing) {
  fs::create_directories(home_ / ".config" / "chromium");
  const std::vector<std::vector<std::string>> refused = {
      {"--install-manifests", "--origin", "chrome-extension://nope/"},
      {"--install-manifests", "--browser", "netscape"},
      {"--install-manifests", "--user-data-dir"},
  };
  for (const std::vector<std::string>& args : refused) {
    const ProcessResult r = run(BIN / "ov-instrument-host", args);
    EXPECT_EQ(r.exit_status, 1) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("ov-instrument-host --install-manifests: "));
  }
  EXPECT_FALSE(fs::exists(home_ / ".config" / "chromium" / "NativeMessagingHosts"));
  fs::remove_all(home_ / ".config");
  const ProcessResult none = run(BIN / "ov-instrument-host", {"--install-manifests"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_THAT(none.err, HasSubstr("no browser found for this user"));
}

}  // namespace
}  // namespace ov
