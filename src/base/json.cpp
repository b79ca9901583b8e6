// The one place that turns a record into the bytes of an outgoing payload.
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ov {

namespace {

// The shortest digits that read back to `value`, laid out with a decimal point or an
// exponent: fixed notation while the point falls within 16 digits of the first one and no
// more than 4 places after it, otherwise d.ddde+XX (at least two exponent digits).
void append_float(std::string& out, double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9')
      digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (std::signbit(value))
    out += '-';
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10)
    out += '0';
  out += std::to_string(magnitude);
}

void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first)
          out += ',';
        first = false;
        append_value(out, Json(key));
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first)
          out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // Non-finite floats have no JSON form; they are written as null.
      if (std::isfinite(number)) {
        append_float(out, number);
        return;
      }
      break;
    }
    default:
      break;
  }
  // Texts (escaped to pure ASCII, bytes that are not UTF-8 replaced), whole numbers, flags
  // and null.
  out += value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace

std::string encode_compact(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace ov
