// The FDX binding over the vendor's own SDK library, found and loaded at run time.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "hosts/myiro1_host/myiro1_binding.h"

namespace ov {

// The variable that names the folder holding the SDK library.
inline constexpr const char* MYIRO1_SDK_DIR_ENV = "OV_MYIRO1_SDK_DIR";

// OV_MYIRO1_SDK_DIR; else, in each of `roots` in turn, the first of frameworks,
// helpers/mac_recent/myiro1 and helpers/win64/myiro1 that holds the library; else frameworks
// in the first root. The roots are the program folder and then the Lumaro application folder.
std::filesystem::path myiro1_sdk_folder(const std::vector<std::filesystem::path>& roots);
std::filesystem::path myiro1_sdk_folder();
// The library in `folder`: FDXSDK_x64.dll on Windows, libFDXSDK.dylib elsewhere.
std::filesystem::path myiro1_library_file(const std::filesystem::path& folder);

// Loads the library from `folder`. Throws SdkError with the loader's message; a library that
// loads cannot be driven yet by this build, which says so in an SdkError.
std::unique_ptr<FdxSdk> load_vendor_myiro1(const std::filesystem::path& folder);

// The factory of the real binding: stages the component search folders before the first
// binding, then loads from myiro1_sdk_folder().
FdxSdkFactory vendor_myiro1_factory();

}  // namespace ov
