// The calibration book: stamps per entry and the records built from them.
#include "hosts/common/calibration_book.h"

namespace ov {

std::string CalibrationBook::stamp(const std::string& entry) {
  auto at = clock_.now_iso();
  stamps_[entry] = at;
  return at;
}

std::string CalibrationBook::at(const std::string& entry) const {
  const auto it = stamps_.find(entry);
  return it == stamps_.end() ? std::string() : it->second;
}

std::optional<std::string> CalibrationBook::entry(const std::string& type,
                                                  const EntryOf& entry_of) const {
  if (!entry_of)
    return type;
  return entry_of(type);
}

bool CalibrationBook::calibrated_for(const std::string& type, const EntryOf& entry_of) const {
  const auto key = entry(type, entry_of);
  return key.has_value() && has(*key);
}

Json CalibrationBook::calibrated(std::span<const std::string> types,
                                 const EntryOf& entry_of) const {
  Json record = Json::object();
  for (const auto& type : types) {
    const auto key = entry(type, entry_of);
    if (key.has_value() && has(*key))
      record[type] = at(*key);
  }
  return record;
}

Json CalibrationBook::entries(std::span<const std::string> order) const {
  Json record = Json::object();
  for (const auto& key : order) {
    if (has(key))
      record[key] = at(key);
  }
  for (const auto& [key, at] : stamps_) {
    if (!record.contains(key))
      record[key] = at;
  }
  return record;
}

}  // namespace ov
