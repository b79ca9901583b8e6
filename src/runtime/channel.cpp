// The channel's system-independent part: descriptor take-over, reading and sending messages.
#include "runtime/channel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/format.h"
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
  // The C library's output stream now writes to the error descriptor; unbuffered, whatever is
  // printed there (by a vendor library, say) comes out at once, like the error stream.
  if (fds.output == 1)
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

std::optional<Json> Channel::read_message(ChannelOs& os, int input, ReadAhead& ahead) {
  const auto read_input = [&os, input](char* buffer, std::size_t size) -> std::size_t {
    for (;;) {
      const long got = os.read(input, buffer, size);
      if (got >= 0)
        return static_cast<std::size_t>(got);
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "read from the browser");
    }
  };
  const ReadSome read_some = [&ahead, &read_input](char* buffer, std::size_t size) {
    if (ahead.empty()) {
      // A request as large as the buffer goes straight to the caller.
      if (size >= READ_CHUNK_BYTES)
        return read_input(buffer, size);
      if (!ahead.bytes)
        ahead.bytes.reset(new char[READ_CHUNK_BYTES]);
      ahead.taken = ahead.filled = 0;  // nothing stale is left if the read fails
      ahead.filled = read_input(ahead.bytes.get(), READ_CHUNK_BYTES);
      if (ahead.filled == 0)
        return std::size_t{0};
    }
    const std::size_t n = std::min(size, ahead.filled - ahead.taken);
    std::memcpy(buffer, ahead.bytes.get() + ahead.taken, n);
    ahead.taken += n;
    return n;
  };
  std::optional<std::string> payload;
  try {
    payload = read_frame(read_some);
  } catch (const FrameTooLong& e) {
    // Only a broken stream announces more than the browser ever sends, and the next frame
    // cannot be found without reading what was announced: the input ends here.
    runtime_logger()->error(
        "a frame of {} bytes was announced; the browser sends at most {} - "
        "taking it as the end of the input",
        e.announced(), MAX_BROWSER_FRAME_BYTES);
    return std::nullopt;
  }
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

namespace {

// What goes out in place of a record too large for the browser: the same envelope (`ok`
// false, `cmd`, `id`, `event`, in the record's order) with an error naming the size. An
// envelope member too large itself is left out, so that the stand-in always fits.
Json oversized_stand_in(const Json& record, std::size_t size) {
  const bool event = record.is_object() && record.contains("event");
  const std::string error =
      fmt::format("InternalError: the {} is {} bytes, more than the {} the browser accepts",
                  event ? "event" : "reply", size, MAX_HOST_FRAME_BYTES);
  // The envelope members in the record's order, each kept only when the stand-in still fits.
  Json kept = Json::object();
  if (record.is_object()) {
    for (const auto& [key, value] : record.items()) {
      if (key != "ok" && key != "cmd" && key != "id" && key != "event")
        continue;
      kept[key] = value;
      Json trial = kept;
      trial["ok"] = false;
      trial["error"] = error;
      if (encode_compact(trial).size() > MAX_HOST_FRAME_BYTES)
        kept.erase(key);
    }
  }
  kept["ok"] = false;
  kept["error"] = error;
  return kept;
}

}  // namespace

void Channel::send(const Json& record) {
  std::string frame = encode_frame(record);
  const std::size_t payload_size = frame.size() - FRAME_HEADER_BYTES;
  if (payload_size > MAX_HOST_FRAME_BYTES) {
    // One byte more and the browser closes the port.
    runtime_logger()->error(
        "a message of {} bytes is more than the browser accepts ({}); an "
        "error goes out in its place",
        payload_size, MAX_HOST_FRAME_BYTES);
    frame = encode_frame(oversized_stand_in(record, payload_size));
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
