// Command-member readers shared by the instrument hosts.
#include "hosts/common/fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace ov {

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
  std::optional<double> value;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const auto& whole = it->get_ref<const std::string&>();
    const auto text = trim(whole);
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
      value = number;
  }
  // Only finite numbers count: a wait that never ends, or an index nothing compares with, is no
  // use to anyone.
  if (!value.has_value() || !std::isfinite(*value))
    throw RequestError(fmt::format("{} must be a number, not {}", key, excerpt_json(*it)));
  return value;
}

double whole_member(const Json& command, const char* key, double fallback) {
  const double value = number_member(command, key).value_or(fallback);
  if (std::floor(value) != value)
    throw RequestError(fmt::format("{} must be a whole number, not {}", key, value));
  return value;
}

SdkError unknown_type(const std::string& type, std::span<const std::string> types,
                      const std::string& note) {
  const std::string remark = note.empty() ? fmt::format("{}", fmt::join(types, ", ")) : note;
  return SdkError("unknown measurement type " + in_quotes(excerpt(type)) + " (" + remark + ")");
}

bool is_known_type(const std::string& type, std::span<const std::string> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

const std::string& known_type(const std::string& type, std::span<const std::string> types) {
  if (!is_known_type(type, types))
    throw unknown_type(type, types);
  return type;
}

}  // namespace ov
