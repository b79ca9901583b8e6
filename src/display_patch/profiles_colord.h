// colord, the colour daemon of Linux desktops. When it answers on the system or the session
// bus, an installed display profile is also registered with it and made the default of the
// display's device, found by its RandR output's name; colour-managed programs that ask colord
// rather than the X properties then see it too. Nothing here fails a command: each call
// returns a sentence for the log saying what was done, or why nothing was.
#pragma once

#include <filesystem>
#include <string>

namespace ov {

inline constexpr const char* COLORD_SERVICE = "org.freedesktop.ColorManager";
// The longest wait for one of colord's answers.
inline constexpr int COLORD_TIMEOUT_MS = 2000;

// Makes `file` the default profile of the colord device of RandR output `output`, as the
// profile `id` (replacing an earlier profile of that id).
std::string colord_make_default(const std::string& output, const std::string& id,
                                const std::filesystem::path& file);

// Takes the profile `id` off the device of `output` and out of colord, so that the device's
// earlier default applies again.
std::string colord_remove(const std::string& output, const std::string& id);

}  // namespace ov
