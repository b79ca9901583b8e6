// SpectroDens.framework: where it is looked for, and the clear failure of a build without an
// adapter for its entry points.
#include "hosts/spectrodens_host/vendor_spectrodens.h"

#include <system_error>

#include "base/errors.h"
#include "base/format.h"
#include "platform/places.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

std::filesystem::path spectrodens_framework_file(const std::filesystem::path& program_folder) {
  return program_folder / "frameworks" / "SpectroDens.framework" / "SpectroDens";
}

SpectroDensFactory vendor_spectrodens_factory(Logger log) {
  return [log]() -> std::unique_ptr<SpectroDensLibrary> {
    const auto file = spectrodens_framework_file(program_dir());
    std::error_code error;
    if (!std::filesystem::exists(file, error))
      throw SdkError("SpectroDens.framework not found beside the host");
    const SharedLibrary framework(file);
    log->info("framework {} loaded", path_text(file.parent_path()));
    throw SdkError(fmt::format(
        "SpectroDens.framework loaded from {}, but this build has no adapter for its entry "
        "points - use a build with the SpectroDens adapter, or OV_SIMULATE=spectrodens for the "
        "simulated instrument",
        path_text(file.parent_path())));
  };
}

}  // namespace ov
