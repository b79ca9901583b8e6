// Finding and loading the vendor's i1Pro SDK libraries.
#include "hosts/i1pro_host/vendor_i1pro.h"

#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "hosts/common/sdk_folder.h"
#include "platform/places.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

std::filesystem::path i1pro_sdk_folder() {
  return find_sdk_folder(I1PRO_SDK_DIR_ENV, {program_dir(), lumaro_app()},
                         {"frameworks", std::filesystem::path("helpers") / "mac_recent" / "i1pro",
                          std::filesystem::path("helpers") / "win64" / "i1pro"});
}

std::unique_ptr<I1ProSdk> load_vendor_i1pro(const std::filesystem::path& folder, bool generation3) {
  const char* generation = generation3 ? "3" : "2";
  const auto file = vendor_library_file(folder, generation3 ? "i1Pro3" : "i1Pro",
                                        generation3 ? "i1Pro364.dll" : "i1Pro64.dll");
  try {
    const SharedLibrary library(file);
  } catch (const std::exception& e) {
    throw SdkError(fmt::format("cannot load the i1Pro {} SDK: {}", generation, e.what()));
  }
  // The library is there, but its entry points are not known to this build.
  throw SdkError(fmt::format(
      "the i1Pro {} SDK loaded from {}, but this build has no adapter for its entry points - "
      "use a build with the i1Pro adapter, or OV_SIMULATE=i1pro for the simulated instrument",
      generation, path_text(file)));
}

I1ProSdkFactory vendor_i1pro_factory() {
  return [](bool generation3) -> std::unique_ptr<I1ProSdk> {
    static std::once_flag staged;
    std::call_once(staged, [] { staged_paths(program_dir())(); });
    return load_vendor_i1pro(i1pro_sdk_folder(), generation3);
  };
}

}  // namespace ov
