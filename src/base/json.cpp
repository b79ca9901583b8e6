// The one place that turns a record into the bytes of an outgoing payload.
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace ov {

namespace {

// The payload is assembled in a buffer whose first few hundred bytes live on the stack, so a
// typical reply costs one allocation, for the text returned.
using Out = fmt::memory_buffer;

void append(Out& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// The shortest digits that read back to `value`, laid out with a decimal point or an
// exponent: fixed notation while the point falls within 16 digits of the first one and no
// more than 4 places after it, otherwise d.ddde+XX (at least two exponent digits).
void append_float(Out& out, double value) {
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
    out.push_back('-');
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      append(out, "0.");
      for (int i = 0; i < -point; ++i)
        out.push_back('0');
      append(out, digits);
    } else if (point >= count) {
      append(out, digits);
      for (int i = count; i < point; ++i)
        out.push_back('0');
      append(out, ".0");
    } else {
      const std::string_view all(digits);
      append(out, all.substr(0, static_cast<std::size_t>(point)));
      out.push_back('.');
      append(out, all.substr(static_cast<std::size_t>(point)));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    append(out, std::string_view(digits).substr(1));
  }
  append(out, exponent < 0 ? "e-" : "e+");
  const int magnitude = std::abs(exponent);
  if (magnitude < 10)
    out.push_back('0');
  append(out, std::to_string(magnitude));
}

// Bytes a text carries out as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> PLAIN_BYTES = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x7F; ++byte)
    plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
  return plain;
}();

// A text as JSON. Plain texts, nearly every text a host sends, go out as they are, quotes and
// all in one copy; anything else through the library's escaping (pure ASCII out, bytes that
// are not UTF-8 replaced), which writes the same for the plain ones.
void append_text(Out& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(),
                                 [](char c) { return PLAIN_BYTES[static_cast<unsigned char>(c)]; });
  if (!plain) {
    append(out, Json(text).dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace));
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* to = out.data() + at;
  *to = '"';
  std::memcpy(to + 1, text.data(), text.size());
  to[text.size() + 1] = '"';
}

template <typename Integer>
void append_integer(Out& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_value(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first)
          out.push_back(',');
        first = false;
        append_text(out, key);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first)
          out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      append_text(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::boolean:
      append(out, value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // Non-finite floats have no JSON form; they are written as null.
      if (std::isfinite(number)) {
        append_float(out, number);
        return;
      }
      append(out, "null");
      return;
    }
    default:
      break;
  }
  // Null (and nothing else a record holds).
  append(out, value.dump());
}

// Builds the value as the parser reports it, with an explicit stack in place of recursion.
// Members are appended without the ordered map's linear search; repeated names are settled
// once their object is complete.
class Builder {
 public:
  Builder(Json& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return add(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return add(Json(value)) != nullptr;
  }
  bool string(Json::string_t& value) { return add(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    settle_repeated_names(stack_.back()->get_ref<Json::object_t&>());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Places `value` in the innermost open container (or as the root); nothing past a limit.
  Json* add(Json&& value) {
    if (++values_ > limits_.max_values)
      return nullptr;
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    // The vector under the ordered map: appending skips the map's search for the name.
    auto& members = parent.get_ref<Json::object_t&>();
    members.Container::emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool open(Json::value_t type) {
    if (stack_.size() >= limits_.max_depth)
      return false;
    Json* container = add(Json(type));
    if (container == nullptr)
      return false;
    // A container's address holds while it is open: only the innermost one grows.
    stack_.push_back(container);
    return true;
  }

  // A name given twice keeps its first place and takes its last value, as inserting member by
  // member would leave it. Sorting the positions by name finds repeats in O(n log n).
  static void settle_repeated_names(Json::object_t& members) {
    const std::size_t count = members.size();
    if (count < 2)
      return;
    // The ordered map's own operator[] looks names up; positions go through an iterator.
    const auto at = members.begin();
    // A command's few members are compared pairwise, without the sort's allocations.
    if (count <= SMALL_OBJECT) {
      bool unique = true;
      for (std::size_t i = 1; i < count && unique; ++i) {
        for (std::size_t j = 0; j < i && unique; ++j)
          unique = at[i].first != at[j].first;
      }
      if (unique)
        return;
    }
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [at](std::uint32_t a, std::uint32_t b) { return at[a].first < at[b].first; });
    std::vector<bool> dropped(count, false);
    bool repeated = false;
    for (std::size_t i = 0; i < count;) {
      std::size_t j = i + 1;
      while (j < count && at[order[j]].first == at[order[i]].first)
        ++j;
      if (j - i > 1) {
        repeated = true;
        at[order[i]].second = std::move(at[order[j - 1]].second);
        for (std::size_t k = i + 1; k < j; ++k)
          dropped[order[k]] = true;
      }
      i = j;
    }
    if (!repeated)
      return;
    Json::object_t kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!dropped[i])
        kept.Container::emplace_back(at[i].first, std::move(at[i].second));
    }
    members = std::move(kept);
  }

  static constexpr std::size_t SMALL_OBJECT = 8;

  Json& root_;
  const JsonLimits& limits_;
  std::vector<Json*> stack_;
  Json::string_t key_;
  std::size_t values_ = 0;
};

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u)
    --end;
  return text.substr(0, end);
}

}  // namespace

std::string encode_compact(const Json& value, std::string_view prefix) {
  Out out;
  append(out, prefix);
  append_value(out, value);
  return fmt::to_string(out);
}

std::optional<Json> decode_json(std::string_view text, const JsonLimits& limits) {
  Json root;
  Builder builder(root, limits);
  if (!Json::sax_parse(text, &builder))
    return std::nullopt;
  return root;
}

std::string excerpt(std::string_view text) {
  const std::string_view kept = utf8_prefix(text, MAX_EXCERPT_BYTES);
  if (kept.size() == text.size())
    return std::string(text);
  return std::string(kept) + "...";
}

std::string excerpt_json(const Json& value) {
  return excerpt(value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace));
}

std::optional<double> lenient_number(const Json& value) {
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string_view text = trim(value.get_ref<const std::string&>());
    double parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
      number = parsed;
  }
  if (number && !std::isfinite(*number))
    return std::nullopt;
  return number;
}

}  // namespace ov
