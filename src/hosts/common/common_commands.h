// The commands every host answers after its own: `displays` and the patch commands.
#pragma once

#include "runtime/host.h"

namespace ov {

// `displays` and the patch commands, which forward to the lazily loaded patch subsystem.
const HandlerTable& common_handlers();

}  // namespace ov
