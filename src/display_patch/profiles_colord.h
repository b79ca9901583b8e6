// colord, the colour daemon of Linux desktops. When it answers on the system or the session
// bus, an installed display profile is also registered with it and made the default of the
// display's device, found by its RandR output's name; colour-managed programs that ask colord
// rather than the X properties then see it too. Nothing here fails a command: each call
// returns a sentence for the log saying what colord holds afterwards, as read back from it,
// or why nothing was done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ov {

inline constexpr const char* COLORD_SERVICE = "org.freedesktop.ColorManager";
// The longest wait for one of colord's answers.
inline constexpr int COLORD_TIMEOUT_MS = 2000;
// The scope of the profiles this host creates: `normal` outlives the host's connection and
// lasts until colord restarts (`temp` would go when the host's connection closes; colord
// refuses `disk`).
inline constexpr const char* COLORD_SCOPE = "normal";

// The profile id of the default profile of the colord device of RandR output `output`; ""
// when the device has no profile; nullopt when colord is not reached or has no such device.
std::optional<std::string> colord_default(const std::string& output);

// Makes `file` the default profile of the colord device of RandR output `output`. A profile
// colord already has for that file (a desktop session registers the files of the user's ICC
// folder) is used as it is; otherwise the profile `id` is created anew from the open file,
// which colord, running as a user of its own, may not be allowed to open by its name.
std::string colord_make_default(const std::string& output, const std::string& id,
                                const std::filesystem::path& file);

// Takes the profile `id` off the device of `output` and out of colord, then makes the profile
// `kept` (colord_default before the first install; "" for none) the default again when colord
// has it.
std::string colord_remove(const std::string& output, const std::string& id,
                          const std::string& kept);

}  // namespace ov
