// Serve options from the host table.
#include "hosts/common/serve_options.h"

#include "hosts/common/common_commands.h"

namespace ov {

ServeOptions serve_options(const HostRow& row) {
  ServeOptions options;
  options.poll_sec = row.poll_sec;
  options.deferred_replies = row.deferred_replies;
  if (!row.published_handlers.empty())
    options.published_handlers = name_list(row.published_handlers);
  options.publish_calibrated = row.publish_calibrated;
  options.common_handlers = common_handlers();
  return options;
}

}  // namespace ov
