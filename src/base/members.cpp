// Command-member readers.
#include "base/members.h"

#include <cmath>

#include "base/format.h"

namespace ov {

const Json& member(const Json& record, const char* key) {
  static const Json none;
  if (!record.is_object())
    return none;
  const auto it = record.find(key);
  return it == record.end() ? none : *it;
}

std::string text_member(const Json& command, const char* key, const std::string& fallback) {
  const auto it = command.find(key);
  if (it == command.end() || it->is_null())
    return fallback;
  if (it->is_string())
    return it->get<std::string>();
  return it->dump();
}

std::optional<double> number_member(const Json& command, const char* key) {
  const auto it = command.find(key);
  if (it == command.end() || it->is_null())
    return std::nullopt;
  // Only finite numbers count: a wait that never ends, or an index nothing compares with, is no
  // use to anyone.
  const std::optional<double> value = lenient_number(*it);
  if (!value)
    throw RequestError(fmt::format("{} must be a number, not {}", key, excerpt_json(*it)));
  return value;
}

double whole_member(const Json& command, const char* key, double fallback) {
  const double value = number_member(command, key).value_or(fallback);
  if (std::floor(value) != value)
    throw RequestError(fmt::format("{} must be a whole number, not {}", key, value));
  return value;
}

}  // namespace ov
