// The positions file: read leniently, written whole.
#include "display_patch/positions.h"

#include <cmath>

#include "base/json.h"
#include "base/logging.h"
#include "platform/files.h"

namespace ov {

namespace {

// The file's object; an unreadable, unparsable or non-object file counts as an empty object.
Json read_object(const std::filesystem::path& file) {
  const std::optional<std::string> text = read_file(file);
  if (!text)
    return Json::object();
  // A file of ours, yet read with limits like any bytes from outside.
  std::optional<Json> value = decode_json(*text, JsonLimits{64, 200000});
  return value && value->is_object() ? *value : Json::object();
}

double five_places(double v) {
  return std::round(v * 100000.0) / 100000.0;
}

}  // namespace

std::optional<Position> PositionBook::load(const std::string& key) const {
  const Json saved = read_object(file_);
  const auto it = saved.find(key);
  if (it == saved.end() || !it->is_array() || it->size() < 2)
    return std::nullopt;
  const Json& x = (*it)[0];
  const Json& y = (*it)[1];
  if (!x.is_number() || !y.is_number())
    return std::nullopt;
  return Position{x.get<double>(), y.get<double>()};
}

void PositionBook::save(const std::string& key, const std::optional<Position>& position) const {
  if (!position)
    return;
  try {
    Json saved = read_object(file_);
    saved[key] = Json::array({five_places((*position)[0]), five_places((*position)[1])});
    write_file_atomically(file_, saved.dump(1));
  } catch (const std::exception& e) {
    get_logger("display_patch")->debug("position not saved: {}", e.what());
  }
}

}  // namespace ov
