// A vendor library loaded at run time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ov {

class SharedLibrary {
 public:
  // Loads the library file (on macOS a framework bundle's binary). Throws
  // std::runtime_error carrying the system loader's own message.
  static std::unique_ptr<SharedLibrary> load(const std::filesystem::path& file);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::filesystem::path& file() const { return file_; }

 private:
  SharedLibrary(std::filesystem::path file, void* handle);
  std::filesystem::path file_;
  void* handle_;
};

// The file a vendor library is loaded from on this system: on macOS the binary inside
// `<folder>/<mac_framework>.framework`, on Windows `<folder>/<windows_dll>`, elsewhere the
// macOS form (no vendor ships these SDKs for other systems, so loading reports that).
std::filesystem::path vendor_library_file(const std::filesystem::path& folder,
                                          const std::string& mac_framework,
                                          const std::string& windows_dll);

}  // namespace ov
