// The painter's one-shot ColorSync modes: --profile-state reads which profile files ColorSync
// uses for a display, --assign makes a file (or none) the display's custom default profile.
// ColorSync, CoreGraphics and CoreFoundation are loaded by path and reached only through
// ColorSyncCalls, so the modes build and run against a stand-in library anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "platform/shared_library.h"

namespace ov::painter {

inline constexpr const char* NO_COLORSYNC_DEVICE = "no ColorSync device";
inline constexpr const char* ASSIGN_REFUSED = "error ColorSyncDeviceSetCustomProfiles refused";

// Where the frameworks are; each may be the same file (a stand-in holds all three).
struct ColorSyncFiles {
  std::string core_foundation =
      "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
  std::string color_sync = "/System/Library/Frameworks/ColorSync.framework/ColorSync";
};

// Opaque CoreFoundation references, as the frameworks' C interface passes them.
using CFTypeRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using Boolean = unsigned char;

// The functions and constants the modes use, with the signatures Apple documents.
struct ColorSyncCalls {
  explicit ColorSyncCalls(const ColorSyncFiles& files);
  SharedLibrary cf;
  SharedLibrary cs;
  CFTypeID (*CFGetTypeID)(CFTypeRef);
  CFTypeID (*CFDictionaryGetTypeID)();
  CFTypeID (*CFStringGetTypeID)();
  CFTypeID (*CFURLGetTypeID)();
  CFIndex (*CFDictionaryGetCount)(CFTypeRef);
  void (*CFDictionaryGetKeysAndValues)(CFTypeRef, const void**, const void**);
  const void* (*CFDictionaryGetValue)(CFTypeRef, const void*);
  CFTypeRef (*CFDictionaryCreate)(CFTypeRef, const void**, const void**, CFIndex, const void*,
                                  const void*);
  CFIndex (*CFStringGetLength)(CFTypeRef);
  CFIndex (*CFStringGetMaximumSizeForEncoding)(CFIndex, std::uint32_t);
  Boolean (*CFStringGetCString)(CFTypeRef, char*, CFIndex, std::uint32_t);
  Boolean (*CFURLGetFileSystemRepresentation)(CFTypeRef, Boolean, std::uint8_t*, CFIndex);
  CFTypeRef (*CFURLCreateFromFileSystemRepresentation)(CFTypeRef, const std::uint8_t*, CFIndex,
                                                       Boolean);
  CFTypeRef (*CFCopyDescription)(CFTypeRef);
  void (*CFRelease)(CFTypeRef);
  CFTypeRef (*CGDisplayCreateUUIDFromDisplayID)(std::uint32_t);
  CFTypeRef (*ColorSyncDeviceCopyDeviceInfo)(CFTypeRef, CFTypeRef);
  bool (*ColorSyncDeviceSetCustomProfiles)(CFTypeRef, CFTypeRef, CFTypeRef);
  // Constants: the frameworks export each as a variable holding the reference.
  CFTypeRef kCFNull;
  CFTypeRef kCFPreferencesCurrentUser;
  const void* kCFTypeDictionaryKeyCallBacks;
  const void* kCFTypeDictionaryValueCallBacks;
  CFTypeRef kColorSyncDisplayDeviceClass;
  CFTypeRef kColorSyncCustomProfiles;
  CFTypeRef kColorSyncFactoryProfiles;
  CFTypeRef kColorSyncDeviceProfileURL;
  CFTypeRef kColorSyncDeviceDefaultProfileID;
  CFTypeRef kColorSyncProfileUserScope;
};

// The profile state record of a display: display_id, and error or custom and factory.
Json profile_state(const ColorSyncCalls& cs, std::uint32_t display_id);

// Makes `path` (a file-system path; "none": no file) the display's custom default profile for
// the current user; true when ColorSync accepted it.
bool assign_profile(const ColorSyncCalls& cs, std::uint32_t display_id, const std::string& path);

// Runs the mode the arguments ask for and gives the line to write and the exit status:
// --profile-state wins over --assign.
struct ModeResult {
  std::string line;
  int status = 0;
};
ModeResult run_profile_mode(const ColorSyncCalls& cs, std::uint32_t display_id, bool profile_state,
                            const std::string& assign_path);
// The same with the frameworks loaded from `files`; frameworks that cannot be loaded answer as
// for a display ColorSync does not know.
ModeResult run_profile_mode(const ColorSyncFiles& files, std::uint32_t display_id,
                            bool profile_state, const std::string& assign_path);

}  // namespace ov::painter
