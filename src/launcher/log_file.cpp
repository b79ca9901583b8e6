// The log file switch and rotation.
#include "launcher/log_file.h"

#include "platform/places.h"

namespace ov {

std::optional<std::filesystem::path> log_to_file(std::string_view file_name,
                                                 const std::filesystem::path& log_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(log_dir, error))
    return std::nullopt;
  const fs::path file = log_dir / fs::path(file_name);
  const std::uintmax_t size = fs::file_size(file, error);
  if (!error && size > LOG_MAX_BYTES) {
    fs::path rotated = file;
    rotated += ".1";
    fs::rename(file, rotated, error);
    if (error) {
      // Some systems refuse to replace an existing file by renaming.
      fs::remove(rotated, error);
      fs::rename(file, rotated, error);
      if (error)
        return std::nullopt;
    }
  }
  if (!redirect_stderr_to(file))
    return std::nullopt;
  return file;
}

}  // namespace ov
