// Whole-file writes on Windows: a temporary file, FlushFileBuffers, MoveFileEx over the old.
#include <windows.h>

#include <system_error>

#include "platform/files.h"

namespace ov {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path());
  const std::wstring target = path.wstring();
  const std::wstring temporary = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    fail("cannot create a file beside " + path.string());
  std::size_t sent = 0;
  bool written = true;
  while (written && sent < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, 1 << 30));
    written = ::WriteFile(file, bytes.data() + sent, chunk, &wrote, nullptr) != 0;
    sent += wrote;
  }
  written = written && ::FlushFileBuffers(file) != 0;
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!written) {
    ::DeleteFileW(temporary.c_str());
    ::SetLastError(error);
    fail("cannot write " + path.string());
  }
  if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD move_error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    ::SetLastError(move_error);
    fail("cannot replace " + path.string());
  }
}

}  // namespace ov
