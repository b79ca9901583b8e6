// JSON values as the channel carries them: members keep the order the record was built in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ov {

using Json = nlohmann::ordered_json;

// The outgoing payload form: compact, pure ASCII (\u escapes), shortest round-trip floats.
std::string encode_compact(const Json& value);

}  // namespace ov
