// What the profile tests share: profile bytes as text, a file's contents and the error a step
// raises.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "display_patch/profiles.h"

namespace ov::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "no error";
}

inline std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::string contents(const std::filesystem::path& path) {
  return read_whole_file(path);
}

}  // namespace ov::testing
