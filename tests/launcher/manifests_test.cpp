// The manifest commands against temporary folders: each browser's column of the table (macOS
// and Windows chosen as a parameter, the registry a stand-in), what is written, what install
// leaves alone and what uninstall removes.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "launcher/manifests.h"
#include "runtime/protocol.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string OTHER_ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

class FakeRegistry : public UserRegistry {
 public:
  bool key_exists(const std::string& key) override {
    for (const auto& [name, value] : values)
      if (name == key || name.starts_with(key + "\\"))
        return true;
    return present.count(key) != 0;
  }
  std::optional<std::string> default_value(const std::string& key) override {
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
  void set_default_value(const std::string& key, const std::string& value) override {
    if (key == refuse)
      throw std::system_error(std::make_error_code(std::errc::permission_denied), key);
    values[key] = value;
  }
  void delete_key(const std::string& key) override { values.erase(key); }

  std::map<std::string, std::string> values;
  std::map<std::string, bool> present;  // browser keys that exist without values of ours
  std::string refuse;                   // a key whose writing fails
};

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Manifests : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("ov-manifests-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    places_.home = root_ / "home";
    places_.config_home = root_ / "home" / ".config";
    places_.windows_files = root_ / "local" / "Ovalis" / "Tessaline" / "NativeMessagingHosts";
    places_.program_folder = root_ / "program";
    places_.registry = &registry_;
    fs::create_directories(places_.home);
    make_links("");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The link names in the program folder, each with `suffix` (".exe" on Windows).
  void make_links(const std::string& suffix) {
    for (const HostRow& host : HOST_ROWS)
      write_text(places_.program_folder / (std::string(host.link_name) + suffix), "");
  }

  // Runs the command line (without program name) and returns what it printed; the error
  // text goes to `error` when it fails.
  std::string run(const std::vector<std::string>& args, std::string* error = nullptr) {
    std::vector<std::string> argv = {"ov-instrument-host"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    try {
      run_manifests(parse_manifest_options(argv), places_,
                    [&out](const std::string& line) { out += line + '\n'; });
      if (error != nullptr)
        *error = "";
    } catch (const ManifestError& e) {
      if (error == nullptr)
        ADD_FAILURE() << e.what();
      else
        *error = e.what();
    }
    return out;
  }

  fs::path manifest(const fs::path& folder, std::string_view short_name) const {
    return folder / ("com.ovalis.tessaline." + std::string(short_name) + ".json");
  }

  fs::path root_;
  FakeRegistry registry_;
  ManifestPlaces places_;
};

TEST_F(Manifests, WritesTheEightManifestsIntoEachBrowsersFolder) {
  struct Case {
    ManifestSystem system;
    std::string browser;
    std::string folder;  // relative to the configuration folder (Linux) or home (macOS)
  };
  const std::vector<Case> cases = {
      {ManifestSystem::linux_desktop, "chrome", "google-chrome"},
      {ManifestSystem::linux_desktop, "chromium", "chromium"},
      {ManifestSystem::linux_desktop, "edge", "microsoft-edge"},
      {ManifestSystem::linux_desktop, "brave", "BraveSoftware/Brave-Browser"},
      {ManifestSystem::linux_desktop, "vivaldi", "vivaldi"},
      {ManifestSystem::macos, "chrome", "Library/Application Support/Google/Chrome"},
      {ManifestSystem::macos, "chromium", "Library/Application Support/Chromium"},
      {ManifestSystem::macos, "edge", "Library/Application Support/Microsoft Edge"},
      {ManifestSystem::macos, "brave", "Library/Application Support/BraveSoftware/Brave-Browser"},
      {ManifestSystem::macos, "vivaldi", "Library/Application Support/Vivaldi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser + " in " + c.folder);
    places_.system = c.system;
    const fs::path base = c.system == ManifestSystem::macos ? places_.home : places_.config_home;
    const fs::path folder = base / c.folder / "NativeMessagingHosts";
    // Named explicitly, the browser gets its manifests even before its folder exists.
    const std::string out = run({"--install-manifests", "--browser", c.browser});
    for (const HostRow& host : HOST_ROWS) {
      const std::string text = read_text(manifest(folder, host.short_name));
      ASSERT_FALSE(text.empty()) << host.short_name;
      EXPECT_EQ(text.back(), '\n');
      const Json json = Json::parse(text);
      EXPECT_EQ(json["name"], "com.ovalis.tessaline." + std::string(host.short_name));
      EXPECT_EQ(json["path"], (places_.program_folder / host.link_name).string());
      EXPECT_EQ(json["type"], "stdio");
      EXPECT_EQ(json["allowed_origins"],
                Json(std::vector<std::string>(std::begin(EXTENSION_ORIGINS),
                                              std::end(EXTENSION_ORIGINS))));
      EXPECT_THAT(out, HasSubstr("wrote " + manifest(folder, host.short_name).string() + "\n"));
    }
    fs::remove_all(places_.home);
  }
}

TEST_F(Manifests, ManifestBytesAndMemberOrder) {
  const std::string text = manifest_text(host_row("i1pro"), places_, {OTHER_ORIGIN});
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"com.ovalis.tessaline.i1pro\",\n"
            "  \"description\": \"Ovalis Tessaline i1pro host\",\n"
            "  \"path\": \"" +
                (places_.program_folder / "ov-i1pro-host").string() +
                "\",\n"
                "  \"type\": \"stdio\",\n"
                "  \"allowed_origins\": [\n"
                "    \"" +
                OTHER_ORIGIN +
                "\"\n"
                "  ]\n"
                "}\n");
}

TEST_F(Manifests, WithoutBrowserOnlyTheBrowsersThisUserHas) {
  fs::create_directories(places_.config_home / "vivaldi");
  fs::create_directories(places_.config_home / "BraveSoftware" / "Brave-Browser");
  const std::string out = run({"--install-manifests"});
  EXPECT_TRUE(fs::exists(manifest(places_.config_home / "vivaldi/NativeMessagingHosts", "nix")));
  EXPECT_TRUE(fs::exists(
      manifest(places_.config_home / "BraveSoftware/Brave-Browser/NativeMessagingHosts", "nix")));
  EXPECT_FALSE(fs::exists(places_.config_home / "google-chrome"));
  EXPECT_FALSE(fs::exists(places_.config_home / "chromium"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 16);

  fs::remove_all(places_.config_home);
  std::string error;
  EXPECT_EQ(run({"--install-manifests"}, &error), "");
  EXPECT_THAT(error, HasSubstr("no browser found for this user (looked for " +
                               (places_.config_home / "google-chrome").string()));
  EXPECT_THAT(error, HasSubstr("--browser NAME (chrome, chromium, edge, brave, vivaldi)"));
}

TEST_F(Manifests, InstallingAgainRewritesNothing) {
  const fs::path folder = places_.config_home / "chromium" / "NativeMessagingHosts";
  run({"--install-manifests", "--browser", "chromium", "--origin", OTHER_ORIGIN});
  // An old time stamp shows any rewrite, however fast the second run.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  std::map<std::string, std::string> before;
  for (const HostRow& host : HOST_ROWS) {
    fs::last_write_time(manifest(folder, host.short_name), old_time);
    before[std::string(host.short_name)] = read_text(manifest(folder, host.short_name));
  }
  const std::string out =
      run({"--install-manifests", "--browser", "chromium", "--origin", OTHER_ORIGIN});
  for (const HostRow& host : HOST_ROWS) {
    EXPECT_EQ(fs::last_write_time(manifest(folder, host.short_name)), old_time);
    EXPECT_EQ(read_text(manifest(folder, host.short_name)), before[std::string(host.short_name)]);
  }
  EXPECT_THAT(out, Not(HasSubstr("wrote")));
  EXPECT_THAT(out, HasSubstr("unchanged " + manifest(folder, "nix").string() + "\n"));

  // Other origins are a different manifest: written again.
  run({"--install-manifests", "--browser", "chromium"});
  EXPECT_NE(fs::last_write_time(manifest(folder, "nix")), old_time);
  EXPECT_THAT(read_text(manifest(folder, "nix")), HasSubstr(EXTENSION_ORIGINS[1]));
}

TEST_F(Manifests, UninstallRemovesOnlyThisInstallationsManifests) {
  const fs::path folder = places_.config_home / "google-chrome" / "NativeMessagingHosts";
  run({"--install-manifests", "--browser", "chrome"});
  // Another program's manifest, another installation's manifest of ours, and a damaged file
  // under one of our names.
  write_text(folder / "org.example.other.json", R"({"name":"org.example.other"})");
  const std::string elsewhere =
      R"({"name":"com.ovalis.tessaline.nix","path":"/opt/other/ov-nix-host"})";
  write_text(manifest(folder, "nix"), elsewhere);
  write_text(manifest(folder, "i1pro"), "{\"name\": \"com.ovalis.tessaline.i1pro\",");
  // Ours by its name but naming another host's manifest name.
  write_text(manifest(folder, "exact1"), R"({"name":"com.ovalis.tessaline.exact2","path":")" +
                                             (places_.program_folder / "ov-exact1-host").string() +
                                             R"("})");

  const std::string out = run({"--uninstall-manifests"});
  EXPECT_FALSE(fs::exists(manifest(folder, "i1display")));
  EXPECT_FALSE(fs::exists(manifest(folder, "spectrodens")));
  EXPECT_EQ(read_text(manifest(folder, "nix")), elsewhere);
  EXPECT_TRUE(fs::exists(manifest(folder, "i1pro")));
  EXPECT_TRUE(fs::exists(manifest(folder, "exact1")));
  EXPECT_TRUE(fs::exists(folder / "org.example.other.json"));
  EXPECT_THAT(out, HasSubstr("removed " + manifest(folder, "i1display").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("kept " + manifest(folder, "nix").string() +
                             ": not a manifest of this installation\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
  // Nothing left of ours: nothing to say.
  EXPECT_EQ(run({"--uninstall-manifests", "--browser", "edge"}), "");
}

TEST_F(Manifests, UserDataDirTakesTheManifestsAndNoRegistry) {
  places_.system = ManifestSystem::windows;
  make_links(".exe");
  const fs::path profile = root_ / "profile";
  const std::string out =
      run({"--install-manifests", "--user-data-dir", profile.string(), "--origin", OTHER_ORIGIN});
  const Json json = Json::parse(read_text(manifest(profile / "NativeMessagingHosts", "nix")));
  EXPECT_EQ(json["path"], (places_.program_folder / "ov-nix-host.exe").string());
  EXPECT_EQ(json["allowed_origins"], Json::array({OTHER_ORIGIN}));
  EXPECT_TRUE(registry_.values.empty());
  EXPECT_FALSE(fs::exists(places_.windows_files));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);

  run({"--uninstall-manifests", "--user-data-dir", profile.string()});
  EXPECT_TRUE(fs::is_empty(profile / "NativeMessagingHosts"));
}

TEST_F(Manifests, WindowsKeysNameOneManifestFilePerBrowser) {
  places_.system = ManifestSystem::windows;
  make_links(".exe");
  registry_.present["Software\\Microsoft\\Edge"] = true;
  const std::string out = run({"--install-manifests"});
  const std::string key =
      "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.ovalis.tessaline.nix";
  const fs::path file = manifest(places_.windows_files / "edge", "nix");
  ASSERT_EQ(registry_.values.size(), 8u);
  EXPECT_EQ(registry_.values[key], file.string());
  EXPECT_EQ(Json::parse(read_text(file))["path"],
            (places_.program_folder / "ov-nix-host.exe").string());
  EXPECT_THAT(out, HasSubstr("set HKCU\\" + key + " to " + file.string() + "\n"));

  // Chrome's origins are its own file: Edge's stays as it was.
  run({"--install-manifests", "--browser", "chrome", "--origin", OTHER_ORIGIN});
  EXPECT_THAT(read_text(file), Not(HasSubstr(OTHER_ORIGIN)));
  EXPECT_EQ(registry_.values.size(), 16u);
  EXPECT_THAT(run({"--install-manifests", "--browser", "edge"}), Not(HasSubstr("set ")));

  // A key that names another installation's manifest stays; the files of ours go.
  const std::string chrome_key =
      "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ovalis.tessaline.i1pro";
  registry_.values[chrome_key] = "C:\\Other\\com.ovalis.tessaline.i1pro.json";
  const std::string removed = run({"--uninstall-manifests"});
  EXPECT_EQ(registry_.values.size(), 1u);
  EXPECT_EQ(registry_.values[chrome_key], "C:\\Other\\com.ovalis.tessaline.i1pro.json");
  EXPECT_THAT(removed, HasSubstr("removed HKCU\\" + key + "\n"));
  EXPECT_THAT(removed, HasSubstr("kept HKCU\\" + chrome_key));
  EXPECT_FALSE(fs::exists(file));
  // The per-browser folders were ours alone.
  EXPECT_FALSE(fs::exists(places_.windows_files));
}

TEST_F(Manifests, FailuresNameThePathAndWhatWasDoneBefore) {
  // Chrome is written first; Chromium's manifest folder is a file.
  write_text(places_.config_home / "chromium" / "NativeMessagingHosts", "");
  std::string error;
  const std::string out =
      run({"--install-manifests", "--browser", "chrome", "--browser", "chromium"}, &error);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
  EXPECT_THAT(
      error,
      HasSubstr(
          "cannot write " +
          manifest(places_.config_home / "chromium/NativeMessagingHosts", "i1display").string() +
          ": "));
  EXPECT_THAT(error, HasSubstr("(the 8 changes listed above were made before this failure)"));

  // A key the registry refuses.
  places_.system = ManifestSystem::windows;
  make_links(".exe");
  registry_.refuse = "Software\\Vivaldi\\NativeMessagingHosts\\com.ovalis.tessaline.i1display";
  run({"--install-manifests", "--browser", "vivaldi"}, &error);
  EXPECT_THAT(error, HasSubstr("cannot set HKCU\\" + registry_.refuse + ": "));
  EXPECT_THAT(error, HasSubstr("(the change listed above was made before this failure)"));

  // A program folder without its link names: nothing is written.
  fs::remove(places_.program_folder / "ov-nix-host.exe");
  EXPECT_EQ(run({"--install-manifests", "--browser", "edge"}, &error), "");
  EXPECT_THAT(error, HasSubstr("the program folder has no ov-nix-host.exe"));
  EXPECT_FALSE(fs::exists(places_.windows_files / "edge"));
}

TEST(ManifestOptions, RefusesWhatItCannotTake) {
  const std::string good = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const std::string not_origin = "not an extension origin: ";
  const std::vector<Case> cases = {
      {{"--install-manifests", "--origin", good, "--origin", good}, ""},
      {{"--uninstall-manifests", "--browser", "brave", "--browser", "edge"}, ""},
      {{"--install-manifests", "--origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnoq/"},
       not_origin + "'chrome-extension://abcdefghijklmnopabcdefghijklmnoq/'"},
      {{"--install-manifests", "--origin", "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"},
       not_origin},
      {{"--install-manifests", "--origin", "chrome-extension://abcdefghijklmnopabcdefghijklmno/"},
       not_origin},
      {{"--install-manifests", "--origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
       not_origin},
      {{"--install-manifests", "--origin", good + "x"}, not_origin},
      {{"--install-manifests", "--origin", "https://abcdefghijklmnopabcdefghijklmnop/"},
       not_origin},
      {{"--install-manifests", "--origin", "*"}, not_origin + "'*'"},
      {{"--install-manifests", "--browser", "firefox"},
       "unknown browser 'firefox' (known: chrome, chromium, edge, brave, vivaldi)"},
      {{"--install-manifests", "--browser"}, "--browser needs a value"},
      {{"--install-manifests", "--all"}, "unknown option '--all'"},
      {{"--install-manifests", "--uninstall-manifests"}, "exclude each other"},
      {{"--install-manifests", "--user-data-dir", "/p", "--browser", "chrome"},
       "--browser does not apply"},
      {{"--install-manifests", "--user-data-dir", "/p", "--user-data-dir", "/q"}, "given twice"},
      {{"--install-manifests", "--user-data-dir", ""}, "--user-data-dir needs a folder"},
      {{"--uninstall-manifests", "--origin", good}, "--install-manifests only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"ov-nix-host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    EXPECT_TRUE(wants_manifests(argv));
    std::string error;
    try {
      const ManifestOptions options = parse_manifest_options(argv);
      EXPECT_LE(options.origins.size(), 1u);
    } catch (const ManifestError& e) {
      error = e.what();
    }
    if (c.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_THAT(error, HasSubstr(c.error));
  }
  EXPECT_FALSE(wants_manifests({"--install-manifests"}));
  EXPECT_FALSE(wants_manifests({"ov-nix-host", "chrome-extension://x/"}));
}

}  // namespace
}  // namespace ov
