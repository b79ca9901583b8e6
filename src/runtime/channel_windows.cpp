// The channel on Windows: a pipe cannot be waited on with a timeout, so a reader thread reads
// whole messages into a queue and the main thread waits on the queue.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/logging.h"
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

// An item of the queue: a message, or nothing for the end of the stream.
using Item = std::optional<Json>;

// What the reader thread and the main thread share. The thread holds its own reference, so
// the queue outlives a channel destroyed while the thread is still blocked in a read.
struct Queue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Item> items;
  bool reader_done = false;

  void push(Item item, bool last) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(item));
      reader_done = last;
    }
    arrived.notify_one();
  }
};

}  // namespace

ChannelOs& system_channel_os() {
  static WindowsOs os;
  return os;
}

struct Channel::Platform {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::thread reader;
  // The pending slot: an item already taken from the queue by wait() and not yet read.
  // Only the main thread touches it.
  Item pending;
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
    for (;;) {
      Item item;
      try {
        item = read_message(os, input);
      } catch (const std::exception& e) {
        // A broken input is the end of the stream for the host.
        runtime_logger()->error("reading from the browser failed: {}", e.what());
      }
      const bool last = !item.has_value();
      queue->push(std::move(item), last);
      if (last)
        return;
    }
  });
}

Channel::~Channel() {
  os_.close(output_);
  bool done;
  {
    const std::lock_guard<std::mutex> lock(platform_->queue->mutex);
    done = platform_->queue->reader_done;
  }
  if (done) {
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
  std::unique_lock<std::mutex> lock(queue.mutex);
  const auto timeout = std::chrono::duration<double>(timeout_sec > 0 ? timeout_sec : 0.0);
  if (!queue.arrived.wait_for(lock, timeout, [&queue] { return !queue.items.empty(); }))
    return false;
  platform_->pending = std::move(queue.items.front());
  queue.items.pop_front();
  platform_->pending_full = true;
  return true;
}

std::optional<Json> Channel::read() {
  if (ended_)
    return std::nullopt;
  Item item;
  if (platform_->pending_full) {
    item = std::move(platform_->pending);
    platform_->pending.reset();
    platform_->pending_full = false;
  } else {
    Queue& queue = *platform_->queue;
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.arrived.wait(lock, [&queue] { return !queue.items.empty(); });
    item = std::move(queue.items.front());
    queue.items.pop_front();
  }
  if (!item)
    ended_ = true;
  return item;
}

}  // namespace ov
