// UTF-8 and UTF-16 conversion with the system's code-page functions.
#include "platform/wide_text.h"

#include <windows.h>

#include <climits>
#include <stdexcept>
#include <utility>

namespace ov {

namespace {

// The UTF-16 form, or nothing when the system refuses it (only possible with `flags` set to
// MB_ERR_INVALID_CHARS).
std::optional<std::wstring> to_wide(std::string_view utf8, DWORD flags) {
  if (utf8.empty())
    return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX))
    throw std::length_error("text too long to convert to UTF-16");
  const int length = static_cast<int>(utf8.size());
  const int chars = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), length, nullptr, 0);
  if (chars <= 0)
    return std::nullopt;
  std::wstring out(static_cast<std::size_t>(chars), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), length, out.data(), chars) != chars)
    return std::nullopt;
  return out;
}

}  // namespace

std::wstring wide_text(std::string_view utf8) {
  std::optional<std::wstring> out = to_wide(utf8, 0);
  if (!out)
    throw std::runtime_error("text cannot be converted to UTF-16");
  return std::move(*out);
}

std::optional<std::wstring> exact_wide_text(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(INT_MAX))
    return std::nullopt;
  return to_wide(utf8, MB_ERR_INVALID_CHARS);
}

std::string utf8_text(std::wstring_view utf16) {
  if (utf16.empty())
    return {};
  if (utf16.size() > static_cast<std::size_t>(INT_MAX))
    throw std::length_error("text too long to convert to UTF-8");
  const int length = static_cast<int>(utf16.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0)
    throw std::runtime_error("text cannot be converted to UTF-8");
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace ov
