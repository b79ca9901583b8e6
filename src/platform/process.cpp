// Text decoding and command-line quoting shared by the child-process facilities.
#include "platform/process.h"

namespace ov {

std::string utf8_with_replacement(std::string_view bytes) {
  static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (byte < 0x80) {
      text += static_cast<char>(byte);
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      minimum = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      minimum = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      minimum = 0x10000;
    }
    bool valid = length > 0 && i + length <= bytes.size();
    char32_t code = length == 0 ? 0 : byte & (0x7F >> length);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    valid = valid && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text += REPLACEMENT;
      ++i;
    }
  }
  return text;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i == 0) {
      // The program name ends at the next quote; backslashes in it are literal.
      line += '"' + arg + '"';
      continue;
    }
    line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace ov
