// The personalities whose instrument is not supported yet, from their rows of the host table.
#include "hosts/placeholder/placeholder_hosts.h"

#include "hosts/common/serve_options.h"

namespace ov {

int run_placeholder_host(const HostRow& row, const HostArgs& args) {
  return run_identity_host(row, args, serve_options(row));
}

}  // namespace ov
