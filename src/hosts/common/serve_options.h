// The serve options of a host, from its row of the host table.
#pragma once

#include "hosts/host_table.h"
#include "runtime/serve.h"

namespace ov {

// The row's poll interval, deferred replies, published handlers and calibration predicate,
// with the common command table.
ServeOptions serve_options(const HostRow& row);

}  // namespace ov
