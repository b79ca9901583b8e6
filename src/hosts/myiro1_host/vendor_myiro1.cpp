// Finding and loading the vendor's FDX SDK library.
#include "hosts/myiro1_host/vendor_myiro1.h"

#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "hosts/common/sdk_folder.h"
#include "platform/places.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

// Works out where the FDX SDK library lies and tries to load it each time the factory's function
// is called. That function stages the search paths, picks the folder and hands it to the loader,
// which ends in an SdkError on both of its paths. The folder search and the loader share
// myiro1_library_file, so both look for the same file name.
std::filesystem::path myiro1_sdk_folder(const std::vector<std::filesystem::path>& roots) {
  return find_sdk_folder(MYIRO1_SDK_DIR_ENV, roots,
                         {"frameworks", std::filesystem::path("helpers") / "mac_recent" / "myiro1",
                          std::filesystem::path("helpers") / "win64" / "myiro1"},
                         myiro1_library_file);
}

std::filesystem::path myiro1_sdk_folder() {
  return myiro1_sdk_folder({program_dir(), lumaro_app()});
}

std::filesystem::path myiro1_library_file(const std::filesystem::path& folder) {
#if defined(_WIN32)
  return folder / "FDXSDK_x64.dll";
#else
  return folder / "libFDXSDK.dylib";
#endif
}

std::unique_ptr<FdxSdk> load_vendor_myiro1(const std::filesystem::path& folder) {
  const auto file = myiro1_library_file(folder);
  try {
    const SharedLibrary library(file);
  } catch (const std::exception& e) {
    throw SdkError(e.what());
  }
  // The library is there, but its entry points are not known to this build.
  throw SdkError(fmt::format(
      "the FDX SDK loaded from {}, but this build has no adapter for its entry points - use a "
      "build with the MYIRO-1 adapter, or OV_SIMULATE=myiro1 for the simulated instrument",
      path_text(file)));
}

FdxSdkFactory vendor_myiro1_factory() {
  return []() -> std::unique_ptr<FdxSdk> {
    static std::once_flag staged;
    // Staging runs once per process, however often a binding is made; if it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(staged, [] { staged_paths(program_dir())(); });
    return load_vendor_myiro1(myiro1_sdk_folder());
  };
}

}  // namespace ov
