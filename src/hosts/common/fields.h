// What every instrument host checks in a command: measurement types (the member readers are
// base/members.h).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "base/members.h"

namespace ov {

// "unknown measurement type 'x' (<note>)"; the note is `types` joined by ", " when empty.
SdkError unknown_type(const std::string& type, std::span<const std::string> types,
                      const std::string& note = "");

bool is_known_type(const std::string& type, std::span<const std::string> types);

// `type` itself when it is one of `types`; otherwise throws unknown_type().
const std::string& known_type(const std::string& type, std::span<const std::string> types);

}  // namespace ov
