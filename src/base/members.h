// Reading the members of a command record: the one lenient way every command reads them.
#pragma once

#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"

namespace ov {

// A member as it is; null when absent or when `record` is no object.
const Json& member(const Json& record, const char* key);

// A member as text: strings as they are, other values as JSON; absent or null gives `fallback`.
std::string text_member(const Json& command, const char* key, const std::string& fallback);

// A member read leniently as a number: a JSON number, or a text that reads as one once trimmed.
// Absent or null gives nothing. Anything else, and numbers that are not finite ("nan", "inf"),
// fail with RequestError.
std::optional<double> number_member(const Json& command, const char* key);

// number_member() that must also be whole ("index must be a whole number, not 1.5");
// `fallback` when absent or null.
double whole_member(const Json& command, const char* key, double fallback);

}  // namespace ov
