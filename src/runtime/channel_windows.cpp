// The channel on Windows: a pipe cannot be waited on with a timeout, so a reader thread reads
// whole messages into a queue and the main thread waits on the queue.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "platform/blocking_queue.h"
#include "runtime/channel.h"

namespace ov {

namespace {

unsigned int clamp_count(std::size_t size) {
  return static_cast<unsigned int>(size < INT_MAX ? size : INT_MAX);
}

class WindowsOs final : public ChannelOs {
 public:
  int dup(int fd) override { return ::_dup(fd); }
  int dup2(int fd, int target) override { return ::_dup2(fd, target); }
  long read(int fd, void* buffer, std::size_t size) override {
    return ::_read(fd, buffer, clamp_count(size));
  }
  long write(int fd, const void* data, std::size_t size) override {
    return ::_write(fd, data, clamp_count(size));
  }
  int poll_readable(int, int) override {
    errno = ENOSYS;
    return -1;
  }
  int close(int fd) override { return ::_close(fd); }
  void set_binary(int fd) override { ::_setmode(fd, _O_BINARY); }
};

// A child process (a painter) must not inherit the browser's pipes: the port would stay open
// after the host ends for as long as the child lives.
void keep_from_children(int fd) {
  const intptr_t handle = ::_get_osfhandle(fd);
  if (handle != -1)
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

// The messages the reader thread hands the main thread; closed at the end of the stream. The
// thread holds its own reference, so the queue outlives a channel destroyed while the thread
// is still blocked in a read.
using Queue = BlockingQueue<Json>;

}  // namespace

ChannelOs& system_channel_os() {
  static WindowsOs os;
  return os;
}

struct Channel::Platform {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::thread reader;
  // The pending slot: a message already taken from the queue by wait() and not yet read, or
  // (pending_full without a message) the end of the stream. Only the main thread touches it.
  std::optional<Json> pending;
  bool pending_full = false;
};

Channel::Channel(ChannelOs& os, ChannelFds fds) : os_(os) {
  // Binary mode first: in text mode a 0x1A byte ends the input and line ends are rewritten.
  os_.set_binary(fds.input);
  os_.set_binary(fds.output);
  take_over_descriptors(fds);
  os_.set_binary(input_);
  os_.set_binary(output_);
  keep_from_children(input_);
  keep_from_children(output_);

  platform_ = std::make_unique<Platform>();
  platform_->reader = std::thread([queue = platform_->queue, &os = os_, input = input_] {
    ReadAhead ahead;
    for (;;) {
      std::optional<Json> message;
      try {
        message = read_message(os, input, ahead);
      } catch (const std::exception& e) {
        // A broken input is the end of the stream for the host.
        runtime_logger()->error("reading from the browser failed: {}", e.what());
      }
      if (!message) {
        queue->close();
        return;
      }
      queue->push(std::move(*message));
    }
  });
}

Channel::~Channel() {
  os_.close(output_);
  if (platform_->queue->closed()) {
    platform_->reader.join();
    os_.close(input_);
  } else {
    // A reader still blocked in a read is abandoned with the input it reads from; it only
    // touches the queue it shares.
    platform_->reader.detach();
  }
}

bool Channel::wait(double timeout_sec) {
  if (ended_ || platform_->pending_full)
    return true;
  Queue& queue = *platform_->queue;
  platform_->pending = queue.pop(std::chrono::duration<double>(timeout_sec));
  // Nothing popped is the end of the stream only once the queue is closed and empty; else the
  // time ran out.
  platform_->pending_full = platform_->pending.has_value() || queue.ended();
  return platform_->pending_full;
}

std::optional<Json> Channel::read() {
  if (ended_)
    return std::nullopt;
  std::optional<Json> message;
  if (platform_->pending_full) {
    message = std::move(platform_->pending);
    platform_->pending.reset();
    platform_->pending_full = false;
  } else {
    message = platform_->queue->pop();
  }
  if (!message)
    ended_ = true;
  return message;
}

}  // namespace ov
