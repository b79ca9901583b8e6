// Frame encoding and decoding.
#include "runtime/framing.h"

#include <algorithm>
#include <string>

namespace ov {

std::string encode_length(std::uint32_t length) {
  std::string header;
  header.reserve(FRAME_HEADER_BYTES);
  for (int shift = 0; shift < 32; shift += 8) {
    header.push_back(static_cast<char>((length >> shift) & 0xFFu));
  }
  return header;
}

std::string frame_bytes(std::string_view payload) {
  std::string frame = encode_length(static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

std::string encode_frame(const Json& record) {
  // The payload is written after room for the header, which is filled in once its length is
  // known: one text, no copy.
  std::string frame = encode_compact(record, std::string_view("\0\0\0\0", FRAME_HEADER_BYTES));
  frame.replace(0, FRAME_HEADER_BYTES,
                encode_length(static_cast<std::uint32_t>(frame.size() - FRAME_HEADER_BYTES)));
  return frame;
}

std::uint32_t decode_length(const unsigned char* header) {
  return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
         (static_cast<std::uint32_t>(header[2]) << 16) |
         (static_cast<std::uint32_t>(header[3]) << 24);
}

FrameTooLong::FrameTooLong(std::uint32_t announced, std::size_t limit)
    : std::runtime_error("a frame of " + std::to_string(announced) +
                         " bytes was announced; at most " + std::to_string(limit) +
                         " are accepted"),
      announced_(announced) {}

std::optional<std::string> read_frame(const ReadSome& read_some, std::size_t max_length) {
  // The header may itself arrive in pieces; only the end of input ends the stream.
  unsigned char header[FRAME_HEADER_BYTES];
  std::size_t have = 0;
  while (have < FRAME_HEADER_BYTES) {
    const std::size_t got =
        read_some(reinterpret_cast<char*>(header) + have, FRAME_HEADER_BYTES - have);
    if (got == 0)
      return std::nullopt;
    have += got;
  }
  const std::uint32_t announced = decode_length(header);
  if (announced > max_length)
    throw FrameTooLong(announced, max_length);
  const std::size_t length = announced;
  // Grow with what actually arrives, a chunk at most ahead of it: a garbled header costs
  // nothing until the bytes come. The bytes are read straight into the payload.
  std::string payload;
  while (payload.size() < length) {
    const std::size_t have = payload.size();
    const std::size_t want = std::min(length - have, READ_CHUNK_BYTES);
    payload.resize(have + want);
    const std::size_t got = read_some(payload.data() + have, want);
    payload.resize(have + got);
    if (got == 0)
      return std::nullopt;
  }
  return payload;
}

std::optional<Json> decode_payload(std::string_view payload) {
  // The parser rejects text that is not UTF-8 as well as text that is not JSON.
  return decode_json(payload, JsonLimits{MAX_MESSAGE_DEPTH, MAX_MESSAGE_VALUES});
}

}  // namespace ov
