// Process facts on macOS and Linux.
#include "platform/system.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <locale.h>
#include <cstdlib>
#include <cwctype>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace ov {

std::vector<std::string> command_line_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void ignore_broken_pipe_signal() {
  ::signal(SIGPIPE, SIG_IGN);
}

int current_process_id() {
  return static_cast<int>(::getpid());
}

std::filesystem::path executable_path() {
#if defined(__APPLE__)
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0)
    return {};
  std::error_code error;
  auto path = std::filesystem::weakly_canonical(buffer, error);
  return error ? std::filesystem::path(buffer) : path;
#else
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
#endif
}

std::filesystem::path home_dir() {
  if (const auto home = env_setting("HOME"); home && !home->empty())
    return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
    return entry->pw_dir;
  }
  return {};
}

std::optional<std::string> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(text);
}

std::string path_text(const std::filesystem::path& path) {
  return path.string();
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80)
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  // The UTF-8 character tables, without touching the process's locale.
  static const locale_t utf8 = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr)
               ? l
               : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
  }();
  if (utf8 == static_cast<locale_t>(nullptr) || c > 0x10FFFF)
    return false;
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace ov
