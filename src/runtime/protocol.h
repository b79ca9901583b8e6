// Constants of the native-messaging protocol, shared by the channel, the client and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ov {

// Every frame starts with its payload length: 4 bytes, unsigned, little-endian.
inline constexpr std::size_t FRAME_HEADER_BYTES = 4;
// The largest frame the browser accepts from a host; one byte more closes the port.
inline constexpr std::size_t MAX_HOST_FRAME_BYTES = 1048576;
// The largest frame the browser sends to a host (64 MiB).
inline constexpr std::size_t MAX_BROWSER_FRAME_BYTES = 64u * 1024u * 1024u;
// A message nesting arrays and objects deeper than this is unreadable (the outermost level
// counts as 1). Commands need a few levels; the bound keeps every walk over a message short.
inline constexpr std::size_t MAX_MESSAGE_DEPTH = 64;
// A message holding more values than this (every element, member and container counts) is
// unreadable: far more than any command needs, and it keeps decoding within a few megabytes
// beyond the frame itself.
inline constexpr std::size_t MAX_MESSAGE_VALUES = 200000;
// Payload bytes asked for per read while gathering a message; nothing is reserved ahead.
inline constexpr std::size_t READ_CHUNK_BYTES = 64u * 1024u;

// The two browser-extension origins served by default: the current extension, then the
// legacy one. Joined with "," they are the default of OV_TESSALINE_ORIGINS.
inline constexpr std::string_view EXTENSION_ORIGINS[] = {
    "chrome-extension://kbnmfeaoplhjigdkcmohbpafnoelgnhi/",
    "chrome-extension://pjcacafenlkdjmlhanndjgmeegokbiof/",
};

// The browser passes the caller's origin as an argument beginning with this prefix.
inline constexpr std::string_view ORIGIN_PREFIX = "chrome-extension://";
// The caller origin reported for a host started by hand (no origin argument).
inline constexpr std::string_view STDIO_ORIGIN = "stdio";
// The variable listing the allowed caller origins, comma-separated; "*" allows every caller.
inline constexpr const char* ORIGINS_ENV = "OV_TESSALINE_ORIGINS";
// The single record a refused caller receives.
inline constexpr std::string_view REFUSAL_ERROR = "this host serves the Ovalis Tessaline only";
// The command an undecodable message is replaced by.
inline constexpr std::string_view BAD_COMMAND = "__bad__";

}  // namespace ov
