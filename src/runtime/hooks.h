// Process-wide hooks the serve loop publishes for the patch subsystem.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/host.h"

namespace ov {

using CalibratedFn = std::function<std::optional<bool>(const std::string& type)>;

// The host's `measure` handler; empty when the host has none. Called outside dispatch.
extern Handler MEASURE;
// The channel's send operation: events leave at once, even during a long command.
extern SendFn SEND;
// The host's handler table (or the subset a host chooses to publish).
extern HandlerTable HOST_HANDLERS;
// The host's calibration predicate; empty when the host publishes none. An answer of
// nothing means the host keeps no calibrations.
extern CalibratedFn CALIBRATED;

}  // namespace ov
