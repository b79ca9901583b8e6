// Finding and loading the vendor's i1d3 SDK library.
#include "hosts/i1display_host/vendor_i1display.h"

#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "hosts/common/sdk_folder.h"
#include "platform/places.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

// Picks the folder of the SDK library, tries to load the library from there, and reports the
// outcome as an SdkError. The factory ties the steps together: it stages the search paths first,
// then looks up the folder anew for each driver it is asked for.
std::filesystem::path i1display_sdk_folder() {
  return find_sdk_folder(I1DISPLAY_SDK_DIR_ENV, {program_dir(), lumaro_app()},
                         {"frameworks", std::filesystem::path("helpers") / "mac_recent" / "i1d3",
                          std::filesystem::path("helpers") / "win64" / "i1d3"});
}

std::unique_ptr<I1DisplayDriver> load_vendor_i1display(const std::filesystem::path& folder) {
  const auto file = vendor_library_file(folder, "i1d3", "i1d3SDK64.dll");
  try {
    // Lives just for this block: it proves that the file loads, and a loader error is rethrown as
    // an SdkError with its text.
    const SharedLibrary library(file);
  } catch (const std::exception& e) {
    throw SdkError(fmt::format("cannot load the i1Display SDK: {}", e.what()));
  }
  // The library is there, but its entry points are not known to this build.
  throw SdkError(fmt::format(
      "the i1Display SDK loaded from {}, but this build has no adapter for its entry points - "
      "use a build with the i1Display adapter, or OV_SIMULATE=i1display for the simulated "
      "instrument",
      path_text(file)));
}

I1DisplayDriverFactory vendor_i1display_factory() {
  return []() -> std::unique_ptr<I1DisplayDriver> {
    static std::once_flag staged;
    // Runs once per process, however many factories exist; if it throws, the next call tries
    // again.
    std::call_once(staged, [] { staged_paths(program_dir())(); });
    return load_vendor_i1display(i1display_sdk_folder());
  };
}

}  // namespace ov
