// The one encoder and decoder of native-messaging frames, used by the channel and the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runtime/protocol.h"

namespace ov {

// Header and payload of one outgoing frame for `record`.
std::string encode_frame(const Json& record);
// Header and payload for an already encoded payload.
std::string frame_bytes(std::string_view payload);
// The 4-byte little-endian header announcing `length` payload bytes.
std::string encode_length(std::uint32_t length);
// The payload length a 4-byte header announces.
std::uint32_t decode_length(const unsigned char* header);

// Reads at most `size` bytes into `buffer`; returns the count, 0 at end of input.
// Throws std::system_error on a read failure other than an interruption.
using ReadSome = std::function<std::size_t(char* buffer, std::size_t size)>;

// A header announcing more payload bytes than the reader accepts. No byte of the payload has
// been read: the stream cannot be followed past it.
class FrameTooLong : public std::runtime_error {
 public:
  FrameTooLong(std::uint32_t announced, std::size_t limit);
  std::uint32_t announced() const { return announced_; }

 private:
  std::uint32_t announced_;
};

// The payload of the next frame, gathered as it arrives (nothing is reserved for the
// announced length), or nothing when the input ends before a frame is complete. Throws
// FrameTooLong, reading no further, when the header announces more than `max_length` bytes.
std::optional<std::string> read_frame(const ReadSome& read_some,
                                      std::size_t max_length = MAX_BROWSER_FRAME_BYTES);

// The payload as a JSON value, or nothing when it is not UTF-8 JSON (an empty payload
// included) or nests deeper than MAX_MESSAGE_DEPTH or holds more than MAX_MESSAGE_VALUES values.
std::optional<Json> decode_payload(std::string_view payload);

}  // namespace ov
