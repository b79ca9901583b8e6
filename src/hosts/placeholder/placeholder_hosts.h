// The personalities whose instrument is not supported yet: each answers with its identity only.
#pragma once

#include "hosts/common/identity_host.h"
#include "hosts/host_table.h"

namespace ov {

// Runs the host of `row` (a row of the host table without a folder of its own) as an
// identity-only host under the serve loop, with the row's serve options.
int run_placeholder_host(const HostRow& row, const HostArgs& args);

}  // namespace ov
