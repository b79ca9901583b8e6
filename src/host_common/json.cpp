// The one place that turns a record into the bytes of an outgoing payload.
#include "host_common/json.h"

namespace ov {

std::string encode_compact(const Json& value) {
  // Non-finite floats have no JSON form; nlohmann writes them as null.
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace ov
