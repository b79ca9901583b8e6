// The displays command.
#include "host_common/displays.h"

namespace ov {

Json displays_command(const Json& /*command*/) {
  Json reply = Json::object();
  reply["displays"] = Json::array();
  reply["note"] = "display enumeration is not available in this build";
  return reply;
}

}  // namespace ov
