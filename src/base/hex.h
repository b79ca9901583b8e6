// Hexadecimal and Base64 text of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// Lower-case hexadecimal text of bytes, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard Base64 (RFC 4648, with padding, no line breaks) of bytes.
std::string base64(std::span<const std::uint8_t> bytes);

// The bytes of standard Base64 text, read strictly: only the standard alphabet, in groups of
// four, with "=" padding only where the last group needs it; nullopt otherwise. Empty text gives no
// bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace ov
