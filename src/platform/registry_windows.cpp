// HKEY_CURRENT_USER keys and their default values through the wide-character registry calls.
#include <windows.h>

#include <system_error>

#include "platform/registry.h"
#include "platform/wide_text.h"

namespace ov {

namespace {

[[noreturn]] void fail(LONG error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

std::string shown(std::string_view key) {
  return "HKCU\\" + std::string(key);
}

}  // namespace

bool user_key_exists(std::string_view key) {
  HKEY handle = nullptr;
  const LONG opened =
      ::RegOpenKeyExW(HKEY_CURRENT_USER, wide_text(key).c_str(), 0, KEY_QUERY_VALUE, &handle);
  if (opened == ERROR_FILE_NOT_FOUND)
    return false;
  if (opened != ERROR_SUCCESS)
    fail(opened, "cannot open " + shown(key));
  ::RegCloseKey(handle);
  return true;
}

std::optional<std::string> user_key_default(std::string_view key) {
  const std::wstring name = wide_text(key);
  DWORD bytes = 0;
  LONG got = ::RegGetValueW(HKEY_CURRENT_USER, name.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                            nullptr, &bytes);
  if (got == ERROR_FILE_NOT_FOUND || got == ERROR_UNSUPPORTED_TYPE)
    return std::nullopt;
  // The value may grow between the two calls: ask again with the new size.
  for (int attempt = 0; attempt < 4 && got == ERROR_SUCCESS; ++attempt) {
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    got = ::RegGetValueW(HKEY_CURRENT_USER, name.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                         value.data(), &size);
    if (got == ERROR_SUCCESS) {
      value.resize(size / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0')
        value.pop_back();
      return utf8_text(value);
    }
    if (got == ERROR_MORE_DATA) {
      bytes = size;
      got = ERROR_SUCCESS;
    }
  }
  if (got == ERROR_FILE_NOT_FOUND || got == ERROR_UNSUPPORTED_TYPE)
    return std::nullopt;
  fail(got == ERROR_SUCCESS ? ERROR_MORE_DATA : got, "cannot read " + shown(key));
}

void set_user_key_default(std::string_view key, const std::string& value) {
  HKEY handle = nullptr;
  LONG status =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, wide_text(key).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS)
    fail(status, "cannot create " + shown(key));
  const std::wstring text = wide_text(value);
  status = ::RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(handle);
  if (status != ERROR_SUCCESS)
    fail(status, "cannot set the default value of " + shown(key));
}

void delete_user_key(std::string_view key) {
  const LONG status = ::RegDeleteKeyW(HKEY_CURRENT_USER, wide_text(key).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    fail(status, "cannot delete " + shown(key));
}

}  // namespace ov
