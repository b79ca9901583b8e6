// Small text helpers shared by every layer: trimming, list splitting and the quoted form that
// messages show values in.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// `text` without the white space (blank, tab, line breaks, form feed, vertical tab) around it.
// The result views `text`: keep what it points into alive.
inline std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(SPACE);
  return text.substr(first, last - first + 1);
}

// `text` split at `separator`, each item trimmed, empty items dropped.
inline std::vector<std::string> split_list(std::string_view text, char separator) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(separator, start), text.size());
    const auto item = trim(text.substr(start, end - start));
    if (!item.empty())
      items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

// A text in quoted form, as messages show values: between single quotes.
inline std::string in_quotes(std::string_view text) {
  std::string out = "'";
  out += text;
  out += "'";
  return out;
}

// A list in quoted form: bracketed, comma-separated quoted texts.
inline std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += in_quotes(items[i]);
  }
  return out + "]";
}

// `c` appended to `out` in UTF-8 (`c` a Unicode scalar value).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace ov
