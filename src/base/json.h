// JSON values as the channel carries them: members keep the order the record was built in.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

using Json = nlohmann::ordered_json;

// The outgoing payload form: compact, pure ASCII (\u escapes), shortest round-trip floats;
// written after `prefix` (a frame's header, say) in the same text.
std::string encode_compact(const Json& value, std::string_view prefix = {});

// What a document from outside may hold at most.
struct JsonLimits {
  // Arrays and objects inside one another, the outermost counting as 1.
  std::size_t max_depth;
  // Values of every kind (containers, members and elements included).
  std::size_t max_values;
};

// Parses UTF-8 JSON text in time and memory that grow with its size alone: members keep their
// order, a repeated member name keeps its first place and takes its last value, and nothing
// recurses. Nothing when the text is not JSON (empty text included) or exceeds `limits`.
std::optional<Json> decode_json(std::string_view text, const JsonLimits& limits);

// A value from outside shown in an error text: its JSON form (texts in double quotes), cut to
// MAX_EXCERPT_BYTES with "..." after the cut.
std::string excerpt_json(const Json& value);
// Text from outside cut the same way, for messages that show it in quotes of their own.
std::string excerpt(std::string_view text);
inline constexpr std::size_t MAX_EXCERPT_BYTES = 64;

// A value read leniently as a number, the way command members are read: a JSON number, or a
// text that reads as one once white space is trimmed. Nothing for anything else and for
// numbers that are not finite ("nan", "inf", 1e999).
std::optional<double> lenient_number(const Json& value);

}  // namespace ov
