// Reply texts of errors.
#include "base/errors.h"

#include <system_error>

#include "base/json.h"

namespace ov {

std::string error_text(const std::exception& e) {
  if (const auto* host_error = dynamic_cast<const HostError*>(&e)) {
    return host_error->text();
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
    return std::string("RequestError: ") + e.what();
  }
  // The system refused something (a program that cannot be started, a file that cannot be
  // written): not a fault of this program.
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
    return std::string("OSError: ") + e.what();
  }
  return std::string("InternalError: ") + e.what();
}

}  // namespace ov
