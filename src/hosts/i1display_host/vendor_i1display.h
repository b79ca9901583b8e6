// The i1Display driver over the vendor's i1d3 SDK library, found and loaded at run time.
#pragma once

#include <filesystem>
#include <memory>

#include "hosts/i1display_host/i1display_binding.h"

namespace ov {

// The variable that names the folder holding the i1d3 SDK library.
inline constexpr const char* I1DISPLAY_SDK_DIR_ENV = "OV_I1DISPLAY_SDK_DIR";

// OV_I1DISPLAY_SDK_DIR; else, in the program folder and then the Lumaro application folder,
// the first existing of frameworks, helpers/mac_recent/i1d3 and helpers/win64/i1d3; else
// frameworks in the program folder.
std::filesystem::path i1display_sdk_folder();

// Loads the library from `folder`. Throws SdkError "cannot load the i1Display SDK: %s" with
// the loader's message; a library that loads cannot be driven yet by this build, which says
// so in an SdkError.
std::unique_ptr<I1DisplayDriver> load_vendor_i1display(const std::filesystem::path& folder);

// The factory of the real driver: stages the component search folders before the first
// driver, then loads from i1display_sdk_folder().
I1DisplayDriverFactory vendor_i1display_factory();

}  // namespace ov
