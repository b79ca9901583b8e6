// UTF-8 text to and from the UTF-16 text of the wide-character Windows calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov {

// UTF-8 to UTF-16. Each invalid UTF-8 sequence becomes U+FFFD; a NUL is kept as a character.
// Throws std::length_error for text longer than the system converts in one call (2 GiB).
std::wstring wide_text(std::string_view utf8);

// UTF-8 to UTF-16, or nothing when the text is not valid UTF-8 (or is too long to convert).
// For text whose every character must reach the system as it was given, such as a program name.
std::optional<std::wstring> exact_wide_text(std::string_view utf8);

// UTF-16 to UTF-8. Each unpaired surrogate becomes U+FFFD.
// Throws std::length_error for text longer than the system converts in one call.
std::string utf8_text(std::wstring_view utf16);

}  // namespace ov
