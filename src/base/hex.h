// Hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ov {

// Lower-case hexadecimal text of bytes, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace ov
