// Where the operator last put the disc on each display: patch_positions.json in the support
// folder, keyed by display key, each value the centre's fractions [fx, fy].
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "display_patch/painter_handle.h"

namespace ov {

inline constexpr const char* POSITIONS_FILE = "patch_positions.json";

class PositionBook {
 public:
  explicit PositionBook(std::filesystem::path file) : file_(std::move(file)) {}

  // The saved position of a display; nothing when the file, the key or two numbers are missing
  // or unreadable. Used as stored: the painter clamps it.
  std::optional<Position> load(const std::string& key) const;
  // Saves a position (rounded to five decimals) under the key, keeping the other keys; a file
  // that is not a JSON object is replaced by one. Nothing happens without a position. A
  // failure to write is logged at debug level and otherwise ignored. The file is replaced whole,
  // so a crash never leaves it cut short.
  void save(const std::string& key, const std::optional<Position>& position) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace ov
