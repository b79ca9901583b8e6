// Hexadecimal and Base64 text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ov {

// Lower-case hexadecimal text of bytes, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard Base64 (RFC 4648, with padding, no line breaks) of bytes.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace ov
