// Process facts on Windows.
#include "platform/system.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "platform/wide_text.h"

namespace ov {

std::vector<std::string> command_line_args(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    args.push_back(utf8_text(wide[i]));
  ::LocalFree(wide);
  return args;
}

void ignore_broken_pipe_signal() {}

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
  if (const auto profile = env_setting("USERPROFILE"); profile && !profile->empty())
    return utf8_path(*profile);
  const auto drive = env_setting("HOMEDRIVE");
  const auto path = env_setting("HOMEPATH");
  if (drive && path)
    return utf8_path(*drive + *path);
  return {};
}

// Read from the system's own environment block, not the C runtime's copy: the runtime's wide
// copy may have been made from its ANSI one, and SetEnvironmentVariableW bypasses both.
// _wputenv_s (set_env) writes the block as well.
std::optional<std::string> env_setting(const char* name) {
  const std::wstring wide_name = wide_text(name);
  std::wstring value(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                 static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return utf8_text(value);
    }
    // Too small: `size` is the length the value needs, its terminating NUL included.
    value.resize(size);
  }
}

void set_env(const char* name, const std::string& value) {
  ::_wputenv_s(wide_text(name).c_str(), wide_text(value).c_str());
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(wide_text(text));
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_text(path.native());
}

bool is_letter_or_digit(char32_t c) {
  if (c > 0x10FFFF)
    return false;
  wchar_t units[2];
  int count = 1;
  if (c < 0x10000) {
    units[0] = static_cast<wchar_t>(c);
  } else {
    units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    count = 2;
  }
  WORD types[2] = {0, 0};
  if (!::GetStringTypeW(CT_CTYPE1, units, count, types))
    return false;
  return (types[0] & (C1_ALPHA | C1_DIGIT)) != 0;
}

}  // namespace ov
