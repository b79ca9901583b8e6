// --install-manifests and --uninstall-manifests: the native-messaging manifests through which
// each browser family that reads Chrome-style manifests finds the eight hosts, written and
// removed for the current user from one browser table.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/host_table.h"

namespace ov {

namespace fs = std::filesystem;

// One browser: where its user folder lies on Linux (under the configuration folder,
// $XDG_CONFIG_HOME or ~/.config) and on macOS (under the home folder), and its key under
// HKEY_CURRENT_USER on Windows. Manifests go to <folder>/NativeMessagingHosts/ on Linux and
// macOS; on Windows the key's NativeMessagingHosts\<name> sub-key names the manifest file.
struct BrowserRow {
  std::string_view name;         // what --browser takes
  std::string_view linux_dir;    // relative to the configuration folder
  std::string_view macos_dir;    // relative to the home folder
  std::string_view windows_key;  // relative to HKEY_CURRENT_USER
};

inline constexpr BrowserRow BROWSERS[] = {
    {"chrome", "google-chrome", "Library/Application Support/Google/Chrome",
     "Software\\Google\\Chrome"},
    {"chromium", "chromium", "Library/Application Support/Chromium", "Software\\Chromium"},
    {"edge", "microsoft-edge", "Library/Application Support/Microsoft Edge",
     "Software\\Microsoft\\Edge"},
    {"brave", "BraveSoftware/Brave-Browser",
     "Library/Application Support/BraveSoftware/Brave-Browser",
     "Software\\BraveSoftware\\Brave-Browser"},
    {"vivaldi", "vivaldi", "Library/Application Support/Vivaldi", "Software\\Vivaldi"},
};

// The folder, inside a browser's user folder, that holds its manifests.
inline constexpr std::string_view MANIFEST_FOLDER = "NativeMessagingHosts";
// A manifest's name is this prefix and the host's short name.
inline constexpr std::string_view MANIFEST_NAME_PREFIX = "com.ovalis.tessaline.";

// A refusal or failure of the command; the message names the path and the reason.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line of the two commands.
struct ManifestOptions {
  bool install = true;
  std::vector<std::string> browsers;  // --browser, in order, without repeats; empty: all
  std::vector<std::string> origins;   // --origin, in order, without repeats; empty: default
  std::optional<fs::path> user_data_dir;
};

// Whether the command line asks for one of the two commands.
bool wants_manifests(const std::vector<std::string>& argv);
// Reads the command line (program name first); throws ManifestError for anything it cannot
// take: an unknown option, a browser not in the table, an origin that is not exactly
// "chrome-extension://" + 32 letters a-p + "/", both commands or options that do not apply.
ManifestOptions parse_manifest_options(const std::vector<std::string>& argv);
// Whether `origin` is an extension origin: "chrome-extension://", 32 letters a-p, "/".
bool is_extension_origin(std::string_view origin);

// The current user's registry keys, as the Windows browsers read them; a stand-in in tests.
class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  virtual bool key_exists(const std::string& key) = 0;
  // The key's default text value, or nothing.
  virtual std::optional<std::string> default_value(const std::string& key) = 0;
  virtual void set_default_value(const std::string& key, const std::string& value) = 0;
  virtual void delete_key(const std::string& key) = 0;
};

enum class ManifestSystem { linux_desktop, macos, windows };

// Where the command works: the system whose column of the table applies and the folders it
// starts from.
struct ManifestPlaces {
  ManifestSystem system = ManifestSystem::linux_desktop;
  fs::path home;                     // macOS browser folders start here
  fs::path config_home;              // Linux browser folders start here
  fs::path windows_files;            // Windows: the manifest files go to <this>/<browser>/
  fs::path program_folder;           // holds the link names the manifests point at
  UserRegistry* registry = nullptr;  // Windows only
};

// The places of the running system: the home folder, $XDG_CONFIG_HOME, the product folder
// under the local data folder, the program folder and the registry (one file per system).
ManifestPlaces system_manifest_places();

// The manifest name of a host: com.ovalis.tessaline.<short name>.
std::string manifest_name(const HostRow& host);
// The manifest of `host` pointing at its link name in `places.program_folder`: pretty-printed
// UTF-8 JSON ending in a line end.
std::string manifest_text(const HostRow& host, const ManifestPlaces& places,
                          const std::vector<std::string>& origins);

// Where the manifest commands report what they did: a line at a time, without its line end.
using ManifestLines = std::function<void(const std::string& line)>;

// Installs or uninstalls as `options` say, giving `say` one line per file or key written, left
// unchanged or removed. Throws ManifestError at the first failure, after the lines of what was
// already done.
void run_manifests(const ManifestOptions& options, const ManifestPlaces& places,
                   const ManifestLines& say);

// The command as the launcher runs it: the status, 0 or 1 (the message on standard error).
int manifests_main(const std::vector<std::string>& argv);

}  // namespace ov
