// Installing a measured display profile and restoring the operator's own: the checks, the kept
// record in the support folder, and the system's part behind ProfileBackend.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"

namespace ov {

class Session;
struct SessionOptions;

inline constexpr const char* SYSTEM_DEFAULT = "the system's default";
inline constexpr const char* KEPT_RECORD_FILE = "original.json";
inline constexpr std::size_t ICC_MIN_SIZE = 132;
// The refusal of a profile from which no colour transform of the display can be built.
inline constexpr const char* NO_DISPLAY_TRANSFORM =
    "the ICC profile has no display transform: it needs the rXYZ, gXYZ, bXYZ, rTRC, gTRC and "
    "bTRC tags or an A2B0 table";
// The lock file in a display's backup folder, held while its record is kept and a profile
// installed or restored, so that two hosts never take each other's profile for the operator's.
inline constexpr const char* BACKUP_LOCK_FILE = "lock";

// Throws PatchError unless `bytes` are a whole RGB display profile: "not an ICC profile",
// "the ICC profile is truncated or padded", "not an RGB display profile (class b'prtr')",
// "the ICC profile's tag table points past its end", NO_DISPLAY_TRANSFORM.
void check_display_profile(std::span<const std::uint8_t> bytes);

// Bytes as a quoted byte text: b'mntr', with bytes outside printable ASCII as \xNN.
std::string quoted_bytes(std::span<const std::uint8_t> bytes);

// The file name of an installed profile: `name`, or "Ovalis <model> <date>" when it is empty
// (model "display" when empty), made safe, with ".icc" added unless it ends in .icc or .icm.
std::string profile_file_name(const std::string& name, const std::string& model,
                              const std::string& date);

// The file operations behind installs and restores, replaceable so that tests can make each
// step fail. `write` replaces a file whole (a temporary file, then a rename).
struct ProfileFiles {
  std::function<void(const std::filesystem::path&, const std::string&)> write;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> rename;
  static ProfileFiles system();

  // Copies `from` to `to` through `write`, keeping its modification time.
  void copy(const std::filesystem::path& from, const std::filesystem::path& to) const;
};

// The whole content of a file; throws std::system_error when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

// Whether a restore must put the kept profile back from its copy: the record has a copy, and
// the file at `path` is gone or no longer holds the kept bytes (an install of the same name
// replaced it).
bool kept_file_replaced(const Json& record, const std::filesystem::path& path);

// What a display uses now, as the system reports it before the first install.
struct ProfileInUse {
  // The name for the kept record; nullopt: the display entry's icc_profile.
  std::optional<std::string> name;
  // The system's own members of the kept record, in order (custom_path, path, ...).
  Json members = Json::object();
  // The profile's file, to be copied; empty when the profile is no file.
  std::filesystem::path file;
  // The profile's bytes when it is no file (kept as a copy under `copy_name`).
  std::optional<std::string> bytes;
  std::string copy_name;
};

// The system's part: how the profile in use is read, how a profile is made the display's and
// how a kept record is put back. Failures are raised as exceptions.
class ProfileBackend {
 public:
  virtual ~ProfileBackend() = default;
  virtual ProfileInUse in_use(const Json& live) = 0;
  // Stores `bytes` under `file_name` and assigns them; the installed file's path.
  virtual std::filesystem::path install(const Json& live, const std::string& file_name,
                                        const std::string& bytes, const ProfileFiles& files) = 0;
  // Makes the kept record's profile the display's again.
  virtual void restore(const Json& live, const Json& record, const ProfileFiles& files) = 0;
};

// The running system's backend (per system: profiles_linux.cpp, _macos, _windows), using the
// session's painter and support folder.
std::unique_ptr<ProfileBackend> system_profile_backend(const SessionOptions& options);

// profile_install and profile_restore over a session's runs.
class Profiles {
 public:
  Profiles(Session& session, std::shared_ptr<ProfileBackend> backend,
           ProfileFiles files = ProfileFiles::system());

  Json install(const Json& command);
  Json restore(const Json& command);

  // The display's backup folder: profiles/before_tessaline/<safe key>.
  std::filesystem::path backup_folder(const Json& live) const;

 private:
  Json keep_original(const Json& live, const std::filesystem::path& folder);

  Session& session_;
  std::shared_ptr<ProfileBackend> backend_;
  ProfileFiles files_;
};

}  // namespace ov
