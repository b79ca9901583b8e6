// Files written whole: readers see the old content or the new, never a part.
#pragma once

#include <filesystem>
#include <string>

namespace ov {

// Writes `bytes` to a temporary file beside `path`, flushes it to the disk and renames it over
// `path`, so that a crash at any moment leaves either the old file or the new one. Creates
// the parent folder when needed. Throws std::system_error (or std::filesystem_error).
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace ov
