// The measurement-type checks shared by the instrument hosts.
#include "hosts/common/fields.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace ov {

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
