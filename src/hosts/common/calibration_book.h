// Which calibrations are in force in this open session, and when each was made.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace ov {

// The book entry that stands for a measurement type: the SDK mode it measures in, or nothing
// when the instrument offers none for it. Hosts that calibrate per type leave it empty.
using EntryOf = std::function<std::optional<std::string>(const std::string& type)>;

class CalibrationBook {
 public:
  explicit CalibrationBook(Clock& clock) : clock_(clock) {}

  // Records `entry` as calibrated now; returns the stamp (UTC, YYYY-MM-DDTHH:MM:SSZ).
  std::string stamp(const std::string& entry);
  bool has(const std::string& entry) const { return stamps_.contains(entry); }
  // The stamp of `entry`; empty when it has none.
  std::string at(const std::string& entry) const;
  bool empty() const { return stamps_.empty(); }
  // Opening and closing forget every calibration.
  void clear() { stamps_.clear(); }

  // A calibration for `type` is in force.
  bool calibrated_for(const std::string& type, const EntryOf& entry_of = {}) const;
  // The calibrated record: type -> stamp for each of `types` that is calibrated, in order.
  Json calibrated(std::span<const std::string> types, const EntryOf& entry_of = {}) const;
  // entry -> stamp: the entries named in `order` first, in that order, then the rest.
  Json entries(std::span<const std::string> order) const;

 private:
  std::optional<std::string> entry(const std::string& type, const EntryOf& entry_of) const;

  Clock& clock_;
  std::map<std::string, std::string> stamps_;
};

}  // namespace ov
