// The personalities whose instrument is not supported yet: each answers with its identity only.
#pragma once

#include <string_view>

#include "hosts/common/identity_host.h"

namespace ov {

// Runs the placeholder personality whose link name is `host` (an entry of the placeholder
// table) as an identity-only host under the serve loop.
int run_placeholder_host(std::string_view host, const HostArgs& args);

}  // namespace ov
