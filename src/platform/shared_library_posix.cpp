// Libraries on macOS and Linux: dlopen and dlsym.
#include <dlfcn.h>

#include <string>

#include "base/errors.h"
#include "platform/shared_library.h"

namespace ov {

SharedLibrary::SharedLibrary(const std::filesystem::path& file, SymbolScope scope) : file_(file) {
  handle_ =
      ::dlopen(file.c_str(), RTLD_NOW | (scope == SymbolScope::global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle_ == nullptr) {
    const char* message = ::dlerror();
    std::string reason = message != nullptr ? message : "unknown error";
    // dlerror names the file itself first; the message names it once.
    const std::string prefix = file.string() + ": ";
    if (reason.rfind(prefix, 0) == 0)
      reason.erase(0, prefix.size());
    throw SdkError("cannot load " + file.string() + ": " + reason);
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr)
    ::dlclose(handle_);
}

void* SharedLibrary::find_address(const char* name) const {
  return ::dlsym(handle_, name);
}

void* SharedLibrary::address(const char* name) const {
  void* found = find_address(name);
  if (found == nullptr)
    throw SdkError(std::string("cannot find ") + name + " in " + file_.string());
  return found;
}

std::filesystem::path vendor_library_file(const std::filesystem::path& folder,
                                          const std::string& mac_framework,
                                          const std::string& /*windows_dll*/) {
  return folder / (mac_framework + ".framework") / mac_framework;
}

}  // namespace ov
