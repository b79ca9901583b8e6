// EDID base blocks built byte by byte for the display inventory tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace ov::testing {

using Bytes = std::vector<std::uint8_t>;

// An EDID base block with a valid header and checksum. Descriptors are added in slot order.
class EdidBuilder {
 public:
  EdidBuilder() : bytes_(128, 0) {
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), bytes_.begin());
    bytes_[18] = 1;  // version 1.4
    bytes_[19] = 4;
  }
  EdidBuilder& vendor(std::uint8_t high, std::uint8_t low) {
    bytes_[8] = high;
    bytes_[9] = low;
    return *this;
  }
  EdidBuilder& product(std::uint16_t code) {
    bytes_[10] = code & 0xFF;
    bytes_[11] = code >> 8;
    return *this;
  }
  EdidBuilder& serial_number(std::uint32_t number) {
    for (int i = 0; i < 4; ++i)
      bytes_[12 + i] = (number >> (8 * i)) & 0xFF;
    return *this;
  }
  EdidBuilder& week_year(std::uint8_t week, std::uint8_t year_byte) {
    bytes_[16] = week;
    bytes_[17] = year_byte;
    return *this;
  }
  // A detailed timing descriptor with the active width and height.
  EdidBuilder& timing(int width, int height) {
    std::uint8_t* d = next_slot();
    d[0] = 0x3A;  // pixel clock, non-zero
    d[1] = 0x02;
    d[2] = width & 0xFF;
    d[4] = static_cast<std::uint8_t>(((width >> 8) & 0x0F) << 4);
    d[5] = height & 0xFF;
    d[7] = static_cast<std::uint8_t>(((height >> 8) & 0x0F) << 4);
    return *this;
  }
  // A display descriptor: tag FC is the monitor name, FF the serial. The 13 text bytes are
  // the given bytes, padded with spaces.
  EdidBuilder& text(std::uint8_t tag, const std::string& text) {
    std::uint8_t* d = next_slot();
    d[3] = tag;
    for (int i = 0; i < 13; ++i) {
      d[5 + i] = i < static_cast<int>(text.size()) ? static_cast<std::uint8_t>(text[i]) : ' ';
    }
    return *this;
  }
  EdidBuilder& name(const std::string& model) { return text(0xFC, model + "\n"); }
  EdidBuilder& serial(const std::string& serial) { return text(0xFF, serial + "\n"); }
  // A descriptor with bytes 0 and 1 zero and byte 2 not: neither timing nor display text.
  EdidBuilder& odd_descriptor(const std::string& payload) {
    std::uint8_t* d = next_slot();
    d[2] = 1;
    d[3] = 0xFC;
    for (std::size_t i = 0; i < payload.size() && i < 13; ++i)
      d[5 + i] = payload[i];
    return *this;
  }
  Bytes bytes() const {
    Bytes block = bytes_;
    const int sum = std::accumulate(block.begin(), block.end() - 1, 0);
    block[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    return block;
  }

 private:
  std::uint8_t* next_slot() { return bytes_.data() + 54 + 18 * slot_++; }
  Bytes bytes_;
  int slot_ = 0;
};

}  // namespace ov::testing
