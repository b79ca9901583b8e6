// Files read and written whole: readers see the old content or the new, never a part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ov {

// Writes `bytes` to a temporary file beside `path`, flushes it to the disk and renames it over
// `path`, so that a crash at any moment leaves either the old file or the new one. Creates
// the parent folder when needed. Throws std::system_error (or std::filesystem_error).
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes);

// The file's bytes, or nothing when it cannot be opened or read (errno then says why).
std::optional<std::string> read_file(const std::filesystem::path& path);

// An exclusive lock on the file `path` (created when missing), held until the object is
// destroyed. Waits while another process, or another thread through its own FileLock, holds
// it. Throws std::system_error when the file cannot be opened or locked.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  void* handle_ = nullptr;  // the open file: a descriptor on POSIX systems, a HANDLE on Windows
};

}  // namespace ov
