// The display inventory: the displays command every host answers.
#pragma once

#include "host_common/json.h"

namespace ov {

// The `displays` handler of the common table: {"displays": [...]} and, when the
// enumeration could not run, a `note`. Never throws.
Json displays_command(const Json& command);

}  // namespace ov
