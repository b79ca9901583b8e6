// Creation of the display patch subsystem, installed as the program's patch loader.
#pragma once

#include <memory>

#include "display_patch/session.h"
#include "runtime/patch.h"

namespace ov {

// Creates the subsystem on the first patch command, on the running system.
std::unique_ptr<PatchSubsystem> load_display_patch();
// The same with the session's dependencies given (tests).
std::unique_ptr<PatchSubsystem> make_display_patch(SessionOptions options);

}  // namespace ov
