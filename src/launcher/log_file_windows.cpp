// Descriptor 2 pointed at the log file on Windows.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "launcher/log_file.h"

namespace ov {

bool redirect_stderr_to(const std::filesystem::path& path) {
  const int fd =
      ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0)
    return false;
  std::fflush(stderr);
  const bool done = ::_dup2(fd, 2) == 0;
  ::_close(fd);
  return done;
}

}  // namespace ov
