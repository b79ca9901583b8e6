// Creation of the display patch subsystem, installed as the program's patch loader.
#pragma once

#include <memory>

#include "runtime/patch.h"

namespace ov {

// Creates the subsystem on the first patch command.
std::unique_ptr<PatchSubsystem> load_display_patch();

}  // namespace ov
