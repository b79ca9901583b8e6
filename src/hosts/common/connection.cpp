// The not-connected check.
#include "hosts/common/connection.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/errors.h"

namespace ov {

bool says_not_connected(std::string_view detail) {
  std::string text(detail);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("not connected") != std::string::npos;
}

bool ConnectionWatch::release_if_gone(std::string_view detail, std::string_view failure) {
  if (!says_not_connected(detail))
    return false;
  log_->info("{} - releasing the instrument", failure);
  release_();
  return true;
}

void ConnectionWatch::throw_if_gone(std::string_view detail, std::string_view failure) {
  if (release_if_gone(detail, failure))
    throw SdkError(NOT_CONNECTED);
}

}  // namespace ov
