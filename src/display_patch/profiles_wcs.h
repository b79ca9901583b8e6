// Display profiles through the Windows Color System: the host's logic over the few calls it
// makes, which live behind ColorSystem (the real calls in profiles_windows.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "display_patch/profiles.h"

namespace ov {

// The Win32 calls, texts in UTF-8. A call that fails leaves its error code for last_error().
class ColorSystem {
 public:
  virtual ~ColorSystem() = default;
  // EnumDisplayDevicesW(adapter output, 0, 0): the first monitor's DeviceKey, or nullopt.
  virtual std::optional<std::string> monitor_key(const std::string& adapter_output) = 0;
  // WcsSetUsePerUserProfiles(key, CLASS_MONITOR, use).
  virtual bool use_per_user_profiles(const std::string& key, bool use) = 0;
  // InstallColorProfileW(no machine, path).
  virtual bool install_profile(const std::string& path) = 0;
  // WcsAssociateColorProfileWithDevice(current user, profile name, key).
  virtual bool associate(const std::string& profile_name, const std::string& key) = 0;
  // WcsSetDefaultColorProfile(current user, key, CPT_ICC, CPST_NONE, 0, profile name).
  virtual bool set_default(const std::string& key, const std::string& profile_name) = 0;
  // The thread's last error code.
  virtual unsigned long last_error() = 0;
};

// The Windows system's calls (profiles_windows.cpp; built on Windows only).
std::shared_ptr<ColorSystem> windows_color_system();

class WcsProfileBackend final : public ProfileBackend {
 public:
  // `staging`: the folder the profile is written to before Windows copies it in.
  WcsProfileBackend(std::shared_ptr<ColorSystem> wcs, std::filesystem::path staging);

  ProfileInUse in_use(const Json& live) override;
  std::filesystem::path install(const Json& live, const std::string& file_name,
                                const std::string& bytes, const ProfileFiles& files) override;
  void restore(const Json& live, const Json& record, const ProfileFiles& files) override;

  // Makes `path` the per-user default profile of the entry's monitor; with no path, switches
  // the monitor back to the system-wide association. PatchError when Windows refuses.
  void assign(const Json& live, const std::optional<std::filesystem::path>& path);

 private:
  std::shared_ptr<ColorSystem> wcs_;
  std::filesystem::path staging_;
};

}  // namespace ov
