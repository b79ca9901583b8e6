// Display profiles through ColorSync, by way of the painter's --profile-state and --assign.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "display_patch/painter_handle.h"
#include "display_patch/profiles.h"
#include "platform/process.h"

namespace ov {

inline constexpr std::chrono::milliseconds PROFILE_PAINTER_TIME_LIMIT{20000};

using PainterCommandFor = std::function<PainterCommand(const std::vector<std::string>&)>;

class PainterProfileBackend final : public ProfileBackend {
 public:
  // `profile_folder`: the user's ColorSync profiles (~/Library/ColorSync/Profiles).
  PainterProfileBackend(PainterCommandFor painter_command, std::filesystem::path profile_folder,
                        std::chrono::milliseconds time_limit = PROFILE_PAINTER_TIME_LIMIT);

  ProfileInUse in_use(const Json& live) override;
  std::filesystem::path install(const Json& live, const std::string& file_name,
                                const std::string& bytes, const ProfileFiles& files) override;
  void restore(const Json& live, const Json& record, const ProfileFiles& files) override;

  // The custom profile ColorSync assigns to the display: the entry under profile id "1", else
  // the first; empty when none or the painter's output is no JSON record.
  std::string custom_path(const Json& live) const;
  // Makes `path` (or "none") the display's custom profile; PatchError when refused.
  void assign(const Json& live, const std::string& path) const;

 private:
  // Runs the painter for the display in `mode`; fails when it cannot start or runs too long.
  ProcessResult run(const Json& live, std::vector<std::string> mode) const;

  PainterCommandFor painter_command_;
  std::filesystem::path profile_folder_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace ov
