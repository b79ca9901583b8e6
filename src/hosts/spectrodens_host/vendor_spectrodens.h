// Finding and loading the vendor's SpectroDens.framework.
#pragma once

#include <filesystem>

#include "base/logging.h"
#include "hosts/spectrodens_host/spectrodens_binding.h"

namespace ov {

// <program_folder>/frameworks/SpectroDens.framework/SpectroDens.
std::filesystem::path spectrodens_framework_file(const std::filesystem::path& program_folder);

// Loads the framework found beside the host (or fails "SpectroDens.framework not found beside
// the host"), then fails clearly: this build has no adapter for its entry points. An adapter
// would service the run loop with the runtime's RunLoopPump.
SpectroDensFactory vendor_spectrodens_factory(Logger log);

}  // namespace ov
