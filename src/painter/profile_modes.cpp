// The painter's ColorSync modes over ColorSyncCalls.
#include "painter/profile_modes.h"

#include <memory>
#include <vector>

namespace ov::painter {

namespace {

// Answers one request about a display's ColorSync profiles: either a JSON record of the profiles
// in use, or the result of assigning one. The ColorSyncCalls constructor resolves each framework
// symbol by name, and the other functions reach the frameworks through that object. Both modes
// turn the display id into a UUID, which keys the ColorSync device. References from Copy and
// Create calls sit in Owned, while those read out of a dictionary are borrowed and hold only as
// long as that dictionary. Failures come back as empty texts, empty optionals or false, which
// run_profile_mode turns into a line and an exit status.
constexpr std::uint32_t UTF8 = 0x08000100;  // kCFStringEncodingUTF8
constexpr CFIndex MAX_PATH_BYTES = 4096;

// F is deduced from the member's declared type, so the signature in the header is the one used for
// the call; the lookup by name cannot check it.
template <typename F>
void load(const SharedLibrary& library, F*& slot, const char* name) {
  slot = library.function<F>(name);
}

// Reads the reference stored in the exported variable, not the variable's address.
CFTypeRef constant(const SharedLibrary& library, const char* name) {
  return library.variable<CFTypeRef>(name);
}

// Releases a reference the caller owns (a Copy or Create result) at the end of its scope.
class Owned {
 public:
  // Keeps a reference to cs, so the calls object must outlive every Owned. A null ref is allowed
  // and skipped on destruction, because CFRelease crashes on null.
  Owned(const ColorSyncCalls& cs, CFTypeRef ref) : cs_(cs), ref_(ref) {}
  ~Owned() {
    if (ref_ != nullptr)
      cs_.CFRelease(ref_);
  }
  // A copy would release the same reference twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  CFTypeRef get() const { return ref_; }

 private:
  const ColorSyncCalls& cs_;
  CFTypeRef ref_;
};

// Type ids are known only at run time, so the getter is passed and called here. Null is tested
// first because CFGetTypeID must not receive it; callers may therefore pass a failed lookup
// straight in.
bool is(const ColorSyncCalls& cs, CFTypeRef ref, CFTypeID (*type)()) {
  return ref != nullptr && cs.CFGetTypeID(ref) == type();
}

std::string text(const ColorSyncCalls& cs, CFTypeRef string) {
  // The length counts UTF-16 units and the maximum is the worst case in bytes; the extra 1 is for
  // the terminating NUL. If the maximum is reported as -1 (too large), size becomes 0 and the
  // buffer still gets one byte.
  const CFIndex size = cs.CFStringGetMaximumSizeForEncoding(cs.CFStringGetLength(string), UTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 1));
  if (!cs.CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), UTF8))
    return "";
  // Copies up to the first NUL, which drops the unused rest of the worst-case buffer.
  return buffer.data();
}

std::string description(const ColorSyncCalls& cs, CFTypeRef value) {
  const Owned described(cs, cs.CFCopyDescription(value));
  return described.get() != nullptr ? text(cs, described.get()) : std::string();
}

std::string file_path(const ColorSyncCalls& cs, CFTypeRef url) {
  std::vector<std::uint8_t> buffer(MAX_PATH_BYTES);
  // The 1 resolves a relative URL against its base, giving an absolute path. The call fails when
  // path and NUL exceed the buffer, and the result is then empty, not cut short.
  if (!cs.CFURLGetFileSystemRepresentation(url, 1, buffer.data(), MAX_PATH_BYTES))
    return "";
  return reinterpret_cast<const char*>(buffer.data());
}

// A dictionary whose keys are all texts, as key and value pairs; nothing when it is none.
std::optional<std::vector<std::pair<std::string, CFTypeRef>>> text_keyed(const ColorSyncCalls& cs,
                                                                         CFTypeRef dictionary) {
  // Also catches a null dictionary. An empty dictionary passes and yields an empty list, which
  // callers can tell from nullopt.
  if (!is(cs, dictionary, cs.CFDictionaryGetTypeID))
    return std::nullopt;
  const CFIndex count = cs.CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<std::size_t>(count));
  std::vector<const void*> values(static_cast<std::size_t>(count));
  if (count > 0)
    cs.CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::vector<std::pair<std::string, CFTypeRef>> entries;
  for (CFIndex i = 0; i < count; ++i) {
    // One key that is not a text rejects the whole dictionary, not just that entry.
    if (!is(cs, keys[i], cs.CFStringGetTypeID))
      return std::nullopt;
    // The value is stored without a retain, so the pairs must not be used after the dictionary is
    // released.
    entries.emplace_back(text(cs, keys[i]), values[i]);
  }
  return entries;
}

}  // namespace

ColorSyncCalls::ColorSyncCalls(const ColorSyncFiles& files)
    : cf(files.core_foundation), cs(files.color_sync) {
  load(cf, CFGetTypeID, "CFGetTypeID");
  load(cf, CFDictionaryGetTypeID, "CFDictionaryGetTypeID");
  load(cf, CFStringGetTypeID, "CFStringGetTypeID");
  load(cf, CFURLGetTypeID, "CFURLGetTypeID");
  load(cf, CFDictionaryGetCount, "CFDictionaryGetCount");
  load(cf, CFDictionaryGetKeysAndValues, "CFDictionaryGetKeysAndValues");
  load(cf, CFDictionaryGetValue, "CFDictionaryGetValue");
  load(cf, CFDictionaryCreate, "CFDictionaryCreate");
  load(cf, CFStringGetLength, "CFStringGetLength");
  load(cf, CFStringGetMaximumSizeForEncoding, "CFStringGetMaximumSizeForEncoding");
  load(cf, CFStringGetCString, "CFStringGetCString");
  load(cf, CFURLGetFileSystemRepresentation, "CFURLGetFileSystemRepresentation");
  load(cf, CFURLCreateFromFileSystemRepresentation, "CFURLCreateFromFileSystemRepresentation");
  load(cf, CFCopyDescription, "CFCopyDescription");
  load(cf, CFRelease, "CFRelease");
  load(cs, CGDisplayCreateUUIDFromDisplayID, "CGDisplayCreateUUIDFromDisplayID");
  load(cs, ColorSyncDeviceCopyDeviceInfo, "ColorSyncDeviceCopyDeviceInfo");
  load(cs, ColorSyncDeviceSetCustomProfiles, "ColorSyncDeviceSetCustomProfiles");
  kCFNull = constant(cf, "kCFNull");
  kCFPreferencesCurrentUser = constant(cf, "kCFPreferencesCurrentUser");
  // CFDictionaryCreate wants a pointer to the callback structure itself, so the symbol's address
  // is taken here instead of a reference read from it.
  kCFTypeDictionaryKeyCallBacks = &cf.variable<const char>("kCFTypeDictionaryKeyCallBacks");
  kCFTypeDictionaryValueCallBacks = &cf.variable<const char>("kCFTypeDictionaryValueCallBacks");
  kColorSyncDisplayDeviceClass = constant(cs, "kColorSyncDisplayDeviceClass");
  kColorSyncCustomProfiles = constant(cs, "kColorSyncCustomProfiles");
  kColorSyncFactoryProfiles = constant(cs, "kColorSyncFactoryProfiles");
  kColorSyncDeviceProfileURL = constant(cs, "kColorSyncDeviceProfileURL");
  kColorSyncDeviceDefaultProfileID = constant(cs, "kColorSyncDeviceDefaultProfileID");
  kColorSyncProfileUserScope = constant(cs, "kColorSyncProfileUserScope");
}

Json profile_state(const ColorSyncCalls& cs, std::uint32_t display_id) {
  Json record = Json::object();
  record["display_id"] = display_id;
  const Owned uuid(cs, cs.CGDisplayCreateUUIDFromDisplayID(display_id));
  // Declared after uuid, so it is released first. An unknown display gives a null uuid and then a
  // null info, which the next check reports as an error.
  const Owned info(cs, uuid.get() != nullptr ? cs.ColorSyncDeviceCopyDeviceInfo(
                                                   cs.kColorSyncDisplayDeviceClass, uuid.get())
                                             : nullptr);
  // The entries are discarded; this call only tests that info is a dictionary with text keys.
  if (!text_keyed(cs, info.get())) {
    record["error"] = NO_COLORSYNC_DEVICE;
    return record;
  }
  // The looked-up dictionary belongs to info and so is not wrapped in Owned. When it is absent,
  // the record simply has no "custom" key.
  const auto custom =
      text_keyed(cs, cs.CFDictionaryGetValue(info.get(), cs.kColorSyncCustomProfiles));
  if (custom) {
    Json paths = Json::object();
    for (const auto& [id, value] : *custom)
      paths[id] = is(cs, value, cs.CFURLGetTypeID) ? file_path(cs, value) : description(cs, value);
    record["custom"] = paths;
  }
  const auto factory =
      text_keyed(cs, cs.CFDictionaryGetValue(info.get(), cs.kColorSyncFactoryProfiles));
  if (factory) {
    Json paths = Json::object();
    for (const auto& [id, value] : *factory) {
      // Factory entries nest the URL one level deeper than custom ones. An entry without a usable
      // URL keeps its id with an empty path.
      if (is(cs, value, cs.CFDictionaryGetTypeID)) {
        const CFTypeRef url = cs.CFDictionaryGetValue(value, cs.kColorSyncDeviceProfileURL);
        paths[id] = is(cs, url, cs.CFURLGetTypeID) ? file_path(cs, url) : std::string();
      } else {
        paths[id] = description(cs, value);
      }
    }
    record["factory"] = paths;
  }
  return record;
}

bool assign_profile(const ColorSyncCalls& cs, std::uint32_t display_id, const std::string& path) {
  const Owned uuid(cs, cs.CGDisplayCreateUUIDFromDisplayID(display_id));
  if (uuid.get() == nullptr)
    return false;
  const Owned url(cs, path == "none"
                          ? nullptr
                          : cs.CFURLCreateFromFileSystemRepresentation(
                                nullptr, reinterpret_cast<const std::uint8_t*>(path.data()),
                                static_cast<CFIndex>(path.size()), 0));
  // A null url means either "none" or a failed conversion. Without this test a bad path would go
  // on as kCFNull and be treated like "none".
  if (path != "none" && url.get() == nullptr)
    return false;
  // Keys and values pair up by index, and the count of 2 passed below must match both arrays.
  const void* keys[] = {cs.kColorSyncDeviceDefaultProfileID, cs.kColorSyncProfileUserScope};
  // A CoreFoundation dictionary with these callbacks cannot hold a null pointer, so kCFNull stands
  // for "no file".
  const void* values[] = {url.get() != nullptr ? url.get() : cs.kCFNull,
                          cs.kCFPreferencesCurrentUser};
  const Owned request(
      cs, cs.CFDictionaryCreate(nullptr, keys, values, 2, cs.kCFTypeDictionaryKeyCallBacks,
                                cs.kCFTypeDictionaryValueCallBacks));
  return request.get() != nullptr &&
         cs.ColorSyncDeviceSetCustomProfiles(cs.kColorSyncDisplayDeviceClass, uuid.get(),
                                             request.get());
}

ModeResult run_profile_mode(const ColorSyncCalls& cs, std::uint32_t display_id, bool state,
                            const std::string& assign_path) {
  // Exit status is 0 even when the record holds an error. File names may contain bytes that are
  // not valid UTF-8; the replace handler substitutes them where the default would throw. Indent -1
  // keeps the record on one line.
  if (state)
    return {profile_state(cs, display_id).dump(-1, ' ', false, Json::error_handler_t::replace), 0};
  if (assign_profile(cs, display_id, assign_path))
    return {"assigned", 0};
  return {ASSIGN_REFUSED, 1};
}

ModeResult run_profile_mode(const ColorSyncFiles& files, std::uint32_t display_id, bool state,
                            const std::string& assign_path) {
  // Declared outside the try so that only loading is guarded; the mode itself runs after it.
  std::unique_ptr<ColorSyncCalls> cs;
  try {
    cs = std::make_unique<ColorSyncCalls>(files);
  } catch (const std::exception&) {
    // For display 7 this gives display_id 7 with the "no ColorSync device" error and status 0, the
    // same answer as profile_state for an unknown display.
    if (state)
      return {Json{{"display_id", display_id}, {"error", NO_COLORSYNC_DEVICE}}.dump(), 0};
    return {ASSIGN_REFUSED, 1};
  }
  return run_profile_mode(*cs, display_id, state, assign_path);
}

}  // namespace ov::painter
