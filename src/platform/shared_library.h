// Libraries loaded at run time (system libraries, frameworks, vendor SDKs), with typed lookup of
// their functions and variables.
#pragma once

#include <filesystem>
#include <string>
#include <type_traits>

namespace ov {

// Whose symbols a loaded library lends to libraries loaded after it (POSIX; Windows has no
// such choice). Global serves a vendor library that links a dependency by a name the loader
// cannot resolve: the dependency, loaded first with global symbols, satisfies it.
enum class SymbolScope { local, global };

class SharedLibrary {
 public:
  // Loads `file`: a path (on macOS a framework bundle's binary), or a bare library name such
  // as libX11.so.6 that the system loader looks up. Throws SdkError "cannot load <file>: <the
  // system loader's reason>".
  explicit SharedLibrary(const std::filesystem::path& file, SymbolScope scope = SymbolScope::local);
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // The function `name`, typed by its function type: `lib.function<int(int)>("abs")`, or
  // `lib.function<decltype(::abs)>("abs")` where a header declares it. Throws SdkError naming
  // the symbol and the file when the library has no such symbol.
  template <typename Function>
  Function* function(const char* name) const {
    static_assert(std::is_function_v<Function>, "function<> takes a function type");
    return reinterpret_cast<Function*>(address(name));
  }
  // The same, or nullptr when the library has no such symbol.
  template <typename Function>
  Function* find_function(const char* name) const {
    static_assert(std::is_function_v<Function>, "find_function<> takes a function type");
    return reinterpret_cast<Function*>(find_address(name));
  }
  // The variable `name`; throws like function().
  template <typename T>
  T& variable(const char* name) const {
    static_assert(!std::is_function_v<T>, "variable<> takes an object type");
    return *static_cast<T*>(address(name));
  }

 private:
  void* address(const char* name) const;       // throws when missing
  void* find_address(const char* name) const;  // nullptr when missing
  std::filesystem::path file_;
  void* handle_ = nullptr;
};

// The file a vendor library is loaded from on this system: on macOS the binary inside
// `<folder>/<mac_framework>.framework`, on Windows `<folder>/<windows_dll>`, elsewhere the
// macOS form (no vendor ships these SDKs for other systems, so loading reports that).
std::filesystem::path vendor_library_file(const std::filesystem::path& folder,
                                          const std::string& mac_framework,
                                          const std::string& windows_dll);

}  // namespace ov
