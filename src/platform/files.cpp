// Reading a file whole, on every system.
#include "platform/files.h"

#include <fstream>
#include <sstream>

namespace ov {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad())
    return std::nullopt;
  return text.str();
}

}  // namespace ov
