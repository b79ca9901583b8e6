// The eXact personality's entry: the host and its helper client under the serve loop. The
// helper itself chooses the simulated instrument (OV_SIMULATE=exact1).
#include "hosts/common/serve_options.h"
#include "hosts/exact1_host/exact1_host.h"
#include "runtime/serve.h"

namespace ov {

int exact1_host_main(const HostArgs& args) {
  const auto log = get_logger(EXACT1_HOST_NAME);
  Exact1HostDeps deps;
  deps.log = log;
  Exact1Host host(std::move(deps));
  return serve(host, EXACT1_HOST_NAME, EXACT1_HOST_VERSION, log, args, serve_options(EXACT1_ROW));
}

}  // namespace ov
