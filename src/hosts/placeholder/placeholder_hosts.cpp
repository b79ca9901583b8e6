// The personalities whose instrument is not supported yet, from their rows of the host table.
#include "hosts/placeholder/placeholder_hosts.h"

#include <string>

#include "hosts/common/serve_options.h"

namespace ov {

int run_placeholder_host(const HostRow& row, const HostArgs& args) {
  const HostIdentity identity{std::string(row.link_name), std::string(row.version),
                              std::string(row.instrument), name_list(row.types),
                              row.ping_has_types};
  return run_identity_host(identity, args, serve_options(row));
}

}  // namespace ov
