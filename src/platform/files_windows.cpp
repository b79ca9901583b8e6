// Whole files on Windows: read with ReadFile; written to a temporary file, flushed with
// FlushFileBuffers and moved over the old one with MoveFileEx.
#include <windows.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/files.h"

namespace ov {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Others may keep the file open, write it or replace it meanwhile, as with the C runtime's
  // own opening.
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // errno says why, as the C runtime's own opening would.
  const auto fail = [] {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
      default:
        errno = EIO;
    }
    return std::nullopt;
  };
  if (file == INVALID_HANDLE_VALUE)
    return fail();
  std::string bytes;
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    const bool ok = ::ReadFile(file, chunk, sizeof chunk, &got, nullptr) != 0;
    bytes.append(chunk, got);
    if (ok && got > 0)
      continue;
    if (!ok) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(file);
      ::SetLastError(error);
      return fail();
    }
    ::CloseHandle(file);
    return bytes;
  }
}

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

FileLock::FileLock(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    fail("cannot open " + path.string());
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    fail("cannot lock " + path.string());
  }
  handle_ = file;
}

FileLock::~FileLock() {
  ::CloseHandle(static_cast<HANDLE>(handle_));  // releases the lock
}

}  // namespace ov
