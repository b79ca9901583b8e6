// The eXact 2 SDK library: where it is looked for, the macOS libusb preload, and the clear
// failure of a build without an adapter for its entry points.
#include "hosts/exact2_host/vendor_exact2.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

namespace fs = std::filesystem;

const char* exact2_library_name() {
#ifdef _WIN32
  return "eXact2.dll";
#else
  return "libeXact2.dylib";
#endif
}

std::optional<fs::path> find_exact2_library(const fs::path& program_folder) {
  const auto exists = [](const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
  };
  const std::string setting{trim(env_setting(EXACT2_SDK_PATH_ENV).value_or(""))};
  if (!setting.empty()) {
    const auto named = utf8_path(setting);
    if (exists(named))
      return named;
    if (exists(named / exact2_library_name()))
      return named / exact2_library_name();
    return std::nullopt;
  }
  for (const auto& root : {program_folder, program_folder.parent_path().parent_path()}) {
    for (const char* sub : {"frameworks", "lib"}) {
      const auto candidate = root / sub / exact2_library_name();
      if (exists(candidate))
        return candidate;
    }
  }
  return std::nullopt;
}

bool preload_libusb(const fs::path& libusb, const Logger& log) {
  std::error_code error;
  if (!fs::exists(libusb, error)) {
    log->warn("no {} beside {} - the SDK will look elsewhere", EXACT2_LIBUSB_NAME,
              path_text(libusb.parent_path()));
    return false;
  }
  try {
    // Kept for the life of the process: the SDK's own dependency is satisfied by this image.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<SharedLibrary>> kept;
    auto library = std::make_unique<SharedLibrary>(libusb, SymbolScope::global);
    const std::lock_guard guard(mutex);
    kept.push_back(std::move(library));
  } catch (const std::exception& e) {
    log->warn("could not preload {}: {}", path_text(libusb), e.what());
    return false;
  }
  log->info("preloaded {}", path_text(libusb));
  return true;
}

Exact2Binding vendor_exact2_binding(Logger log) {
  Exact2Binding binding;
  binding.make_sdk = [log](const std::optional<fs::path>& library) -> std::unique_ptr<EXact2SDK> {
    // Without a path the binding would look for the library itself; this build knows no
    // place of its own beyond the search above.
    const fs::path file = library.value_or(fs::path(exact2_library_name()));
#ifdef __APPLE__
    if (library.has_value())
      preload_libusb(library->parent_path() / EXACT2_LIBUSB_NAME, log);
#else
    (void)log;
#endif
    const SharedLibrary sdk(file);
    throw SdkError(fmt::format(
        "the eXact 2 SDK loaded from {}, but this build has no adapter for its entry points - "
        "use a build with the eXact 2 adapter, or OV_SIMULATE=exact2 for the simulated "
        "instrument",
        path_text(file)));
  };
  binding.make_choreography = [](EXact2SDK& /*sdk*/, Exact2HostEvents& /*events*/,
                                 const std::string& /*connection*/) -> std::unique_ptr<Exact2Host> {
    throw SdkError("this build has no adapter for the eXact 2 choreography");
  };
  return binding;
}

}  // namespace ov
