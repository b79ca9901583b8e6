// Whole files on macOS and Linux: read with plain system calls; written to a temporary file,
// flushed with fsync and renamed over the old one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/files.h"

namespace ov {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Plain system calls: a host reads its VERSION file at every start, and a file stream would
  // first set up the C++ locales.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    const int error = errno;
    ::close(fd);
    if (got < 0) {
      errno = error;
      return std::nullopt;  // a folder, say, or a read error
    }
    return bytes;
  }
}

void write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path());
  std::string temporary = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0)
    fail("cannot create a file beside " + path.string());
  const auto abandon = [&](const std::string& what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = error;
    fail(what);
  };
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      abandon("cannot write " + temporary);
    }
    sent += static_cast<std::size_t>(wrote);
  }
  // mkstemp makes the file private; the content is no secret, so it gets the usual mode.
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0)
    abandon("cannot flush " + temporary);
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot close " + temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail("cannot replace " + path.string());
  }
}

FileLock::FileLock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    fail("cannot open " + path.string());
  // flock, not fcntl: its lock belongs to the open file, so two threads exclude each other too.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      errno = error;
      fail("cannot lock " + path.string());
    }
  }
  handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
}

FileLock::~FileLock() {
  ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(handle_)));  // releases the lock
}

}  // namespace ov
