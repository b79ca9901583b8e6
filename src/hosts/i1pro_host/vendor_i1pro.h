// The i1Pro binding over the vendor's own SDK libraries, found and loaded at run time.
#pragma once

#include <filesystem>
#include <memory>

#include "hosts/i1pro_host/i1pro_binding.h"

namespace ov {

// The variable that names the folder holding both generations' SDK libraries.
inline constexpr const char* I1PRO_SDK_DIR_ENV = "OV_I1PRO_SDK_DIR";

// OV_I1PRO_SDK_DIR; else, in the program folder and then the Lumaro application folder, the
// first existing of frameworks, helpers/mac_recent/i1pro and helpers/win64/i1pro; else
// frameworks in the program folder.
std::filesystem::path i1pro_sdk_folder();

// Loads the generation's library from `folder`. Throws SdkError "cannot load the i1Pro %s
// SDK: %s" with the loader's message; a library that loads cannot be driven yet by this
// build, which says so in an SdkError.
std::unique_ptr<I1ProSdk> load_vendor_i1pro(const std::filesystem::path& folder, bool generation3);

// The factory of the real binding: stages the component search folders before the first
// binding, then loads from i1pro_sdk_folder().
I1ProSdkFactory vendor_i1pro_factory();

}  // namespace ov
