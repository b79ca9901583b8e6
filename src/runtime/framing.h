// The one encoder and decoder of native-messaging frames, used by the channel and the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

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

// The payload of the next frame, gathered as it arrives (nothing is reserved for the
// announced length), or nothing when the input ends before a frame is complete.
std::optional<std::string> read_frame(const ReadSome& read_some);

// The payload as a JSON value, or nothing when it is not UTF-8 JSON (an empty payload
// included).
std::optional<Json> decode_payload(std::string_view payload);

}  // namespace ov
