// The native-messaging channel: framed JSON over private copies of standard input and output.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/json.h"

namespace ov {

// The operating-system calls under the channel, replaceable in tests to inject short reads,
// interruptions and early ends. Calls return -1 and set errno on failure, like their POSIX
// namesakes (on Windows, the CRT's _read, _write, _dup and _dup2).
class ChannelOs {
 public:
  virtual ~ChannelOs() = default;
  // A duplicate of `fd`; on POSIX made close-on-exec (Windows marks its copies after).
  virtual int dup(int fd) = 0;
  virtual int dup2(int fd, int target) = 0;
  virtual long read(int fd, void* buffer, std::size_t size) = 0;
  virtual long write(int fd, const void* data, std::size_t size) = 0;
  // 1 when `fd` is readable (bytes or end of input), 0 after `timeout_ms`, -1 on failure.
  // Not used on Windows, where pipes cannot be waited on.
  virtual int poll_readable(int fd, int timeout_ms) = 0;
  // Releases a private descriptor when the channel ends.
  virtual int close(int fd) {
    (void)fd;
    return 0;
  }
  // Switches `fd` to binary mode (no newline translation); nothing to do on POSIX.
  virtual void set_binary(int fd) { (void)fd; }
};

// The real calls of this system.
ChannelOs& system_channel_os();

// The descriptors a channel takes over; the defaults are the process's own.
struct ChannelFds {
  int input = 0;
  int output = 1;
  int error = 2;
};

class Channel {
 public:
  // Set-up: private duplicates of the input and output descriptors carry the messages, and
  // the output descriptor is pointed at the error descriptor, so whatever any code prints
  // to standard output lands in the error stream. On Windows it also starts the reader.
  explicit Channel(ChannelOs& os = system_channel_os(), ChannelFds fds = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Writes one frame at once. A record whose payload would pass the browser's limit
  // (MAX_HOST_FRAME_BYTES) is logged and replaced by an error with the same envelope, naming
  // its size, so the port stays open. Write failures throw std::system_error.
  void send(const Json& record);
  // True when a message, or the end of the stream, is there to read within `timeout_sec`.
  bool wait(double timeout_sec);
  // The next message (blocking until it is whole), or nothing at the end of the stream,
  // which is reported exactly once; later calls keep answering nothing.
  std::optional<Json> read();
  // The private input descriptor.
  int fileno() const { return input_; }

 private:
  // Duplicates the descriptors and points output at error (shared by every system).
  void take_over_descriptors(ChannelFds fds);
  // Bytes read from the input but not yet taken: one read takes whatever has arrived (up to a
  // chunk), usually a whole frame and sometimes the start of the next.
  struct ReadAhead {
    std::unique_ptr<char[]> bytes;  // READ_CHUNK_BYTES, left uninitialised: a start touches
                                    // only the pages a read fills
    std::size_t filled = 0;
    std::size_t taken = 0;
    bool empty() const { return taken == filled; }
  };
  // Reads one message from `input` through `ahead`: a JSON value, {"cmd": "__bad__"} for an
  // undecodable payload, or nothing at the end of the stream. It touches no channel state,
  // so the Windows reader thread can go on using it (with a ReadAhead of its own) after the
  // channel is gone.
  static std::optional<Json> read_message(ChannelOs& os, int input, ReadAhead& ahead);

  // Per-system state: empty on POSIX; on Windows the reader thread, its queue and the
  // pending slot.
  struct Platform;

  ChannelOs& os_;
  int input_ = -1;
  int output_ = -1;
  bool ended_ = false;
  ReadAhead ahead_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace ov
