// Where the manifest commands work on macOS and Linux: the browsers' folders under the home
// folder (macOS) or the configuration folder (Linux); no registry.
#include "launcher/manifests.h"
#include "platform/places.h"
#include "platform/system.h"

namespace ov {

ManifestPlaces system_manifest_places() {
  ManifestPlaces places;
#ifdef __APPLE__
  places.system = ManifestSystem::macos;
#else
  places.system = ManifestSystem::linux_desktop;
#endif
  places.home = home_dir();
  // The browsers keep their user folders where the XDG rules put configuration: a relative
  // $XDG_CONFIG_HOME counts as unset.
  const fs::path config = utf8_path(env_setting("XDG_CONFIG_HOME").value_or(""));
  places.config_home =
      config.is_absolute() ? config : (places.home.empty() ? fs::path() : places.home / ".config");
  places.program_folder = program_dir();
  return places;
}

}  // namespace ov
