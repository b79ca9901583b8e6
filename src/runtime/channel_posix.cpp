// The channel on macOS and Linux: the main thread waits on the private input itself.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "runtime/channel.h"

namespace ov {

namespace {

class PosixOs final : public ChannelOs {
 public:
  // The private copies are close-on-exec: a child process (a painter, a system tool) holding
  // the browser's pipes would keep the port open after the host ends.
  int dup(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  int dup2(int fd, int target) override { return ::dup2(fd, target); }
  long read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  long write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  int close(int fd) override { return ::close(fd); }
  int poll_readable(int fd, int timeout_ms) override {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready <= 0)
      return ready;
    return 1;  // POLLIN, POLLHUP and POLLERR all mean a read will not block
  }
};

}  // namespace

ChannelOs& system_channel_os() {
  static PosixOs os;
  return os;
}

struct Channel::Platform {};

Channel::Channel(ChannelOs& os, ChannelFds fds) : os_(os) {
  take_over_descriptors(fds);
}

Channel::~Channel() {
  os_.close(input_);
  os_.close(output_);
}

bool Channel::wait(double timeout_sec) {
  // A message already read ahead, or its start, needs no wait.
  if (ended_ || !ahead_.empty())
    return true;
  const int timeout_ms = timeout_sec <= 0 ? 0 : static_cast<int>(std::ceil(timeout_sec * 1000));
  for (;;) {
    const int ready = os_.poll_readable(input_, timeout_ms);
    if (ready >= 0)
      return ready > 0;
    if (errno == EINTR)
      return false;  // the caller's loop waits again
    throw std::system_error(errno, std::generic_category(), "poll on the browser's input");
  }
}

std::optional<Json> Channel::read() {
  if (ended_)
    return std::nullopt;
  std::optional<Json> message = read_message(os_, input_, ahead_);
  if (!message)
    ended_ = true;
  return message;
}

}  // namespace ov
