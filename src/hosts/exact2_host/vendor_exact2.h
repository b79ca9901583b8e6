// Finding the vendor's eXact 2 SDK library and loading it (on macOS after the libusb beside it).
#pragma once

#include <filesystem>
#include <optional>

#include "base/logging.h"
#include "hosts/exact2_host/exact2_binding.h"

namespace ov {

// Names the SDK library file itself, or a folder holding it.
inline constexpr const char* EXACT2_SDK_PATH_ENV = "EXACT2_SDK_PATH";
// The SDK library's file name on this system, and the libusb the macOS SDK needs beside it.
const char* exact2_library_name();
inline constexpr const char* EXACT2_LIBUSB_NAME = "libusb-1.0.dylib";

// EXACT2_SDK_PATH when set (the file, or the file in that folder; neither: nothing, and no
// other folder is searched); otherwise the first existing of frameworks/<file> and lib/<file>
// under `program_folder`, then under the folder two levels above it; else nothing.
std::optional<std::filesystem::path> find_exact2_library(
    const std::filesystem::path& program_folder);

// Loads `libusb` (the file beside the SDK) with global symbols, keeping it for the life of
// the process; warns and goes on when it is missing or does not load. True when loaded.
bool preload_libusb(const std::filesystem::path& libusb, const Logger& log);

// The binding on the vendor's library: the SDK constructor loads it (on macOS after
// preloading libusb) and then fails clearly, since this build has no adapter for its entry
// points.
Exact2Binding vendor_exact2_binding(Logger log);

}  // namespace ov
