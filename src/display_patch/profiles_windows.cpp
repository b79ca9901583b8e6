// Display profiles on Windows: the Windows Color System calls themselves. Wine ends the
// process on some of them, so the steps around them live in profiles_wcs.cpp and are tested
// against a stand-in; this file only makes the calls.
#include <windows.h>

#include <icm.h>

#include "display_patch/profiles_wcs.h"
#include "display_patch/session.h"
#include "platform/wide_text.h"

namespace ov {

namespace {

// The four characters "mntr" as a big-endian number.
constexpr DWORD MONITOR_CLASS = 0x6D6E7472;

class WindowsColorSystem final : public ColorSystem {
 public:
  std::optional<std::string> monitor_key(const std::string& adapter_output) override {
    DISPLAY_DEVICEW monitor{};
    monitor.cb = sizeof monitor;
    const std::wstring adapter = wide_text(adapter_output);
    if (!EnumDisplayDevicesW(adapter.c_str(), 0, &monitor, 0))
      return std::nullopt;
    return utf8_text(monitor.DeviceKey);
  }
  bool use_per_user_profiles(const std::string& key, bool use) override {
    return WcsSetUsePerUserProfiles(wide_text(key).c_str(), MONITOR_CLASS, use ? TRUE : FALSE);
  }
  bool install_profile(const std::string& path) override {
    return InstallColorProfileW(nullptr, wide_text(path).c_str());
  }
  bool associate(const std::string& profile_name, const std::string& key) override {
    return WcsAssociateColorProfileWithDevice(WCS_PROFILE_MANAGEMENT_SCOPE_CURRENT_USER,
                                              wide_text(profile_name).c_str(),
                                              wide_text(key).c_str());
  }
  bool set_default(const std::string& key, const std::string& profile_name) override {
    return WcsSetDefaultColorProfile(WCS_PROFILE_MANAGEMENT_SCOPE_CURRENT_USER,
                                     wide_text(key).c_str(), CPT_ICC, CPST_NONE, 0,
                                     wide_text(profile_name).c_str());
  }
  unsigned long last_error() override { return GetLastError(); }
};

}  // namespace

std::shared_ptr<ColorSystem> windows_color_system() {
  return std::make_shared<WindowsColorSystem>();
}

std::unique_ptr<ProfileBackend> system_profile_backend(const SessionOptions& options) {
  return std::make_unique<WcsProfileBackend>(windows_color_system(),
                                             options.support_folder / "profiles");
}

}  // namespace ov
