// SHA-1 fingerprints of profile bytes, as the system's crypto library computes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ov {

// The SHA-1 of the bytes in 40 lower-case hexadecimal digits.
std::string sha1_hex(std::span<const std::uint8_t> bytes);

}  // namespace ov
