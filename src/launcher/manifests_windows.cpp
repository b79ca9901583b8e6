// Where the manifest commands work on Windows: the manifest files in the product folder under
// the local data folder, one folder per browser, and the browsers' keys in the current user's
// registry.
#include "launcher/manifests.h"
#include "platform/places.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace ov {

namespace {

class SystemRegistry : public UserRegistry {
 public:
  bool key_exists(const std::string& key) override { return user_key_exists(key); }
  std::optional<std::string> default_value(const std::string& key) override {
    return user_key_default(key);
  }
  void set_default_value(const std::string& key, const std::string& value) override {
    set_user_key_default(key, value);
  }
  void delete_key(const std::string& key) override { delete_user_key(key); }
};

}  // namespace

ManifestPlaces system_manifest_places() {
  static SystemRegistry registry;
  ManifestPlaces places;
  places.system = ManifestSystem::windows;
  places.home = home_dir();
  // The product folder (local data\Ovalis\Tessaline) holds the log folder too; the manifests
  // belong with the installation, which the uninstaller removes, not with the support folder.
  const FolderBase base = folder_base();
  if (!base.local_app_data.empty() || !base.home.empty())
    places.windows_files = log_dir(base).parent_path() / "NativeMessagingHosts";
  places.program_folder = program_dir();
  places.registry = &registry;
  return places;
}

}  // namespace ov
