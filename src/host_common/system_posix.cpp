// Process facts on macOS and Linux.
#include "host_common/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace ov {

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
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
    return entry->pw_dir;
  }
  return {};
}

void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

}  // namespace ov
