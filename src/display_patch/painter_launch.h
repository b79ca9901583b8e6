// Where this system's painter is and how it is started.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "display_patch/painter_handle.h"

namespace ov {

// The file name of the painter program on macOS and Linux.
inline constexpr const char* PAINTER_NAME = "ov-patch-window";

// The command that starts a painter with `args`, the painter being looked for in
// `program_folder` (the folder of the running host after following its link name): on macOS
// and Linux the painter program there, on Windows the host's own executable in its
// --patch-window mode. Throws PatchError when the package has no painter ("this Tessaline
// package has no ov-patch-window") or this system has none.
PainterCommand painter_command(const std::vector<std::string>& args,
                               const std::filesystem::path& program_folder);

// True where the painter paints with GDI (Windows): whole 8-bit codes, lines read strictly.
bool system_painter_is_gdi();

}  // namespace ov
