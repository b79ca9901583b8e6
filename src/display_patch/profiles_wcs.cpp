// Display profiles through the Windows Color System: the steps and messages over ColorSystem.
// Portable, so that the logic runs under test against a stand-in everywhere.
#include "display_patch/profiles_wcs.h"

#include "base/errors.h"
#include "base/format.h"
#include "platform/system.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

std::string record_text(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string())
    return "";
  return record[key].get<std::string>();
}

}  // namespace

WcsProfileBackend::WcsProfileBackend(std::shared_ptr<ColorSystem> wcs, fs::path staging)
    : wcs_(std::move(wcs)), staging_(std::move(staging)) {}

ProfileInUse WcsProfileBackend::in_use(const Json& live) {
  ProfileInUse in_use;
  const std::string path = record_text(live, "icc_profile");
  in_use.members["path"] = path;
  in_use.file = utf8_path(path);
  return in_use;
}

fs::path WcsProfileBackend::install(const Json& live, const std::string& file_name,
                                    const std::string& bytes, const ProfileFiles& files) {
  const fs::path staged = staging_ / file_name;
  files.write(staged, bytes);
  assign(live, staged);
  return staged;
}

void WcsProfileBackend::restore(const Json& live, const Json& record, const ProfileFiles&) {
  std::string path = record_text(record, "path");
  // Gone, or holding other bytes than were kept: Windows is given the kept copy, never the
  // file at the kept path. (Wine's InstallColorProfileW refuses a name its colour folder holds
  // already, error 80, so a replaced file there fails the restore rather than passing.)
  if (kept_file_replaced(record, utf8_path(path)))
    path = record_text(record, "copy");
  assign(live, path.empty() ? std::nullopt : std::optional<fs::path>(utf8_path(path)));
}

void WcsProfileBackend::assign(const Json& live, const std::optional<fs::path>& path) {
  const Json& device_value = live.is_object() && live.contains("device") ? live["device"] : Json();
  const std::string device =
      device_value.is_string() ? device_value.get<std::string>() : device_value.dump();
  const std::optional<std::string> key = wcs_->monitor_key(device);
  if (!key)
    throw PatchError(fmt::format("no monitor under {}", device));
  wcs_->use_per_user_profiles(*key, true);
  if (!path) {
    wcs_->use_per_user_profiles(*key, false);
    return;
  }
  const std::string name = path_text(path->filename());
  if (!wcs_->install_profile(path_text(*path)))
    throw PatchError(
        fmt::format("InstallColorProfile refused {} (error {})", name, wcs_->last_error()));
  if (!wcs_->associate(name, *key))
    throw PatchError(
        fmt::format("WcsAssociateColorProfileWithDevice refused (error {})", wcs_->last_error()));
  if (!wcs_->set_default(*key, name))
    throw PatchError(
        fmt::format("WcsSetDefaultColorProfile refused (error {})", wcs_->last_error()));
}

}  // namespace ov
