// Libraries on Windows: LoadLibraryExW and GetProcAddress, with the system's message for a
// failure.
#include <windows.h>

#include <string>

#include "base/errors.h"
#include "platform/shared_library.h"
#include "platform/wide_text.h"

namespace ov {

namespace {

std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide;
  if (n > 0 && text != nullptr)
    wide.assign(text, n);
  if (text != nullptr)
    ::LocalFree(text);
  std::string out = utf8_text(wide);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty())
    out = "error " + std::to_string(code);
  return out;
}

}  // namespace

SharedLibrary::SharedLibrary(const std::filesystem::path& file, SymbolScope /*scope*/)
    : file_(file) {
  // A bare name (user32.dll) is looked up the system's way; a path also finds the DLLs
  // beside it.
  const DWORD flags = file.has_parent_path() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  handle_ = ::LoadLibraryExW(file.c_str(), nullptr, flags);
  if (handle_ == nullptr) {
    const DWORD error = ::GetLastError();
    throw SdkError("cannot load " + utf8_text(file.native()) + ": " + system_message(error));
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr)
    ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::find_address(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void* SharedLibrary::address(const char* name) const {
  void* found = find_address(name);
  if (found == nullptr)
    throw SdkError(std::string("cannot find ") + name + " in " + utf8_text(file_.native()));
  return found;
}

std::filesystem::path vendor_library_file(const std::filesystem::path& folder,
                                          const std::string& /*mac_framework*/,
                                          const std::string& windows_dll) {
  return folder / windows_dll;
}

}  // namespace ov
