// Reply texts of errors.
#include "base/errors.h"

#include "base/json.h"

namespace ov {

std::string error_text(const std::exception& e) {
  if (const auto* host_error = dynamic_cast<const HostError*>(&e)) {
    return host_error->text();
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
    return std::string("RequestError: ") + e.what();
  }
  return std::string("InternalError: ") + e.what();
}

}  // namespace ov
