// The opt-in log file: standard error diverted into the log folder when that folder exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ov {

// Opens `log_dir`/`file_name` for appending (rotating it to "<name>.1" first when it is
// larger than LOG_MAX_BYTES) and points descriptor 2 at it. Returns the path in use, or
// nothing when the folder does not exist or any step fails; standard error then stays as
// it was.
std::optional<std::filesystem::path> log_to_file(std::string_view file_name,
                                                 const std::filesystem::path& log_dir);

// Points descriptor 2 at `path`, opened for appending; false when that fails.
bool redirect_stderr_to(const std::filesystem::path& path);

}  // namespace ov
