// Vendor libraries on macOS and Linux: dlopen.
#include <dlfcn.h>

#include <stdexcept>

#include "hosts/vendor/shared_library.h"

namespace ov {

SharedLibrary::SharedLibrary(std::filesystem::path file, void* handle)
    : file_(std::move(file)), handle_(handle) {}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr)
    ::dlclose(handle_);
}

std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::filesystem::path& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = ::dlerror();
    throw std::runtime_error(message != nullptr ? message : file.string() + ": cannot be loaded");
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(file, handle));
}

std::filesystem::path vendor_library_file(const std::filesystem::path& folder,
                                          const std::string& mac_framework,
                                          const std::string& /*windows_dll*/) {
  return folder / (mac_framework + ".framework") / mac_framework;
}

}  // namespace ov
