// Process facts on Windows.
#include "host_common/system.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace ov {

int current_process_id() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0)
      return {};
    if (size < buffer.size()) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path home_dir() {
  if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile != nullptr && *profile) {
    return profile;
  }
  const wchar_t* drive = ::_wgetenv(L"HOMEDRIVE");
  const wchar_t* path = ::_wgetenv(L"HOMEPATH");
  if (drive != nullptr && path != nullptr)
    return std::wstring(drive) + path;
  return {};
}

void set_env(const char* name, const std::string& value) {
  ::_putenv_s(name, value.c_str());
}

}  // namespace ov
