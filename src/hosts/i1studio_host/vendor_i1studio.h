// The i1Studio binding over the vendor's own SDK library, found and loaded at run time.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "hosts/i1studio_host/i1studio_binding.h"

namespace ov {

// The variable that names the folder holding the SDK library.
inline constexpr const char* I1STUDIO_SDK_DIR_ENV = "OV_I1STUDIO_SDK_DIR";

// The library in `folder`: i1Studio64.dll on Windows, the binary inside i1Studio.framework
// elsewhere.
std::filesystem::path i1studio_library_file(const std::filesystem::path& folder);
// OV_I1STUDIO_SDK_DIR; else, in each of `roots` in turn, the first of frameworks,
// helpers/mac_recent/i1studio and helpers/win64/i1studio that holds the library; else
// frameworks in the first root. The roots are the program folder and then the Lumaro
// application folder.
std::filesystem::path i1studio_sdk_folder(const std::vector<std::filesystem::path>& roots);
std::filesystem::path i1studio_sdk_folder();

// Loads the library from `folder`. Throws SdkError "cannot load the i1Studio SDK: %s" with the
// loader's message; a library that loads cannot be driven yet by this build, which says so in
// an SdkError.
std::unique_ptr<I1StudioSdk> load_vendor_i1studio(const std::filesystem::path& folder);

// The factory of the real binding: stages the component search folders before the first
// binding, then loads from i1studio_sdk_folder().
I1StudioSdkFactory vendor_i1studio_factory();

}  // namespace ov
