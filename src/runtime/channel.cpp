// The channel's system-independent part: descriptor take-over, reading and sending messages.
#include "runtime/channel.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "base/logging.h"
#include "runtime/framing.h"
#include "runtime/protocol.h"

namespace ov {

void Channel::take_over_descriptors(ChannelFds fds) {
  std::fflush(stdout);
  output_ = os_.dup(fds.output);
  if (output_ < 0)
    throw std::system_error(errno, std::generic_category(), "dup of output");
  input_ = os_.dup(fds.input);
  if (input_ < 0)
    throw std::system_error(errno, std::generic_category(), "dup of input");
  if (os_.dup2(fds.error, fds.output) < 0) {
    throw std::system_error(errno, std::generic_category(), "dup2 of output onto error");
  }
  // The program's own output stream follows, unbuffered, so nothing printed waits in a
  // buffer meant for the message stream.
  if (fds.output == 1)
    std::cout.rdbuf(std::cerr.rdbuf());
}

std::optional<Json> Channel::read_message(ChannelOs& os, int input) {
  const ReadSome read_some = [&os, input](char* buffer, std::size_t size) -> std::size_t {
    for (;;) {
      const long got = os.read(input, buffer, size);
      if (got >= 0)
        return static_cast<std::size_t>(got);
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "read from the browser");
    }
  };
  const std::optional<std::string> payload = read_frame(read_some);
  if (!payload)
    return std::nullopt;
  std::optional<Json> value = decode_payload(*payload);
  if (!value) {
    runtime_logger()->error("undecodable message ({} bytes)", payload->size());
    Json bad = Json::object();
    bad["cmd"] = BAD_COMMAND;
    return bad;
  }
  return value;
}

void Channel::send(const Json& record) {
  const std::string frame = encode_frame(record);
  const std::size_t payload_size = frame.size() - FRAME_HEADER_BYTES;
  if (payload_size > MAX_HOST_FRAME_BYTES) {
    runtime_logger()->error(
        "sending a message of {} bytes; the browser accepts at most {} and will close the port",
        payload_size, MAX_HOST_FRAME_BYTES);
  }
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const long wrote = os_.write(output_, frame.data() + sent, frame.size() - sent);
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "write to the browser");
    }
    sent += static_cast<std::size_t>(wrote);
  }
}

}  // namespace ov
