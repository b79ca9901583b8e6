// Vendor libraries on Windows: LoadLibraryW, with the system's message for a failure.
#include <windows.h>

#include <stdexcept>
#include <string>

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

SharedLibrary::SharedLibrary(std::filesystem::path file, void* handle)
    : file_(std::move(file)), handle_(handle) {}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr)
    ::FreeLibrary(static_cast<HMODULE>(handle_));
}

std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::filesystem::path& file) {
  HMODULE handle = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) {
    const DWORD error = ::GetLastError();
    throw std::runtime_error(utf8_text(file.native()) + ": " + system_message(error));
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(file, handle));
}

std::filesystem::path vendor_library_file(const std::filesystem::path& folder,
                                          const std::string& /*mac_framework*/,
                                          const std::string& windows_dll) {
  return folder / windows_dll;
}

}  // namespace ov
