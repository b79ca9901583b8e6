// Descriptor 2 pointed at the log file on macOS and Linux.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "launcher/log_file.h"

namespace ov {

bool redirect_stderr_to(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  std::fflush(stderr);
  const bool done = ::dup2(fd, 2) >= 0;
  ::close(fd);
  return done;
}

}  // namespace ov
