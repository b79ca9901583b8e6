// Finding and loading the vendor's i1Studio SDK library.
#include "hosts/i1studio_host/vendor_i1studio.h"

#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "hosts/common/sdk_folder.h"
#include "platform/places.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

// Finds the vendor library, tries to load it and reports why no binding can be made from it. The
// factory is the way in: it stages the search folders, resolves the SDK folder anew for each
// binding and passes it to load_vendor_i1studio, which ends in an SdkError on both of its paths.
std::filesystem::path i1studio_library_file(const std::filesystem::path& folder) {
  return vendor_library_file(folder, "i1Studio", "i1Studio64.dll");
}

std::filesystem::path i1studio_sdk_folder(const std::vector<std::filesystem::path>& roots) {
  return find_sdk_folder(
      I1STUDIO_SDK_DIR_ENV, roots,
      {"frameworks", std::filesystem::path("helpers") / "mac_recent" / "i1studio",
       std::filesystem::path("helpers") / "win64" / "i1studio"},
      i1studio_library_file);
}

std::filesystem::path i1studio_sdk_folder() {
  return i1studio_sdk_folder({program_dir(), lumaro_app()});
}

std::unique_ptr<I1StudioSdk> load_vendor_i1studio(const std::filesystem::path& folder) {
  const auto file = i1studio_library_file(folder);
  try {
    // Loaded only to tell a library that cannot be loaded from one that can; the object ends with
    // this block.
    const SharedLibrary library(file);
  } catch (const std::exception& e) {
    throw SdkError(fmt::format("cannot load the i1Studio SDK: {}", e.what()));
  }
  // The library is there, but its entry points are not known to this build.
  throw SdkError(fmt::format(
      "the i1Studio SDK loaded from {}, but this build has no adapter for its entry points - use "
      "a build with the i1Studio adapter, or OV_SIMULATE=i1studio for the simulated instrument",
      path_text(file)));
}

I1StudioSdkFactory vendor_i1studio_factory() {
  return []() -> std::unique_ptr<I1StudioSdk> {
    // Shared by all factories made here. If staging throws, call_once leaves the flag unset and
    // the next binding tries again.
    static std::once_flag staged;
    std::call_once(staged, [] { staged_paths(program_dir())(); });
    return load_vendor_i1studio(i1studio_sdk_folder());
  };
}

}  // namespace ov
