// Linux display inventory: DRM connectors, matched to RandR outputs and monitors when an X
// display is reachable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "displays/displays.h"

struct _XDisplay;  // Xlib's Display, declared here so that users need not include Xlib

namespace ov {

inline constexpr const char* DRM_ROOT = "/sys/class/drm";

using Bytes = std::vector<std::uint8_t>;

// What an X server reports through RandR, as plain data.
struct RandrOutput {
  std::string name;
  bool connected = false;
  Bytes edid;  // the output's EDID property, empty when unset
  Bytes icc;   // the output's _ICC_PROFILE property, empty when unset
  std::optional<Rect> crtc;
  std::optional<Size> preferred;  // the output's preferred mode
};

struct RandrMonitor {
  std::string name;
  Rect rect;
  bool primary = false;
  std::vector<std::string> outputs;  // names of the outputs the monitor shows
};

struct RandrScreen {
  std::vector<RandrOutput> outputs;
  std::vector<RandrMonitor> monitors;
  // The root window's profile of monitor n: _ICC_PROFILE for 0, _ICC_PROFILE_<n> after it.
  std::vector<Bytes> root_icc;
};

// Reads RandR from an open X connection, ignoring X errors meanwhile; nullopt when the server
// lacks RandR 1.5.
std::optional<RandrScreen> read_randr(_XDisplay& display);

// Reads RandR from the named X display (nullptr: $DISPLAY) over a connection of its own;
// nullopt when no display can be opened or it lacks RandR 1.5.
std::optional<RandrScreen> read_randr(const char* display_name);

// The entries of the connected DRM connectors under `drm_root`, completed from `screen`; with
// no connected connector, one entry per RandR monitor.
std::vector<DisplayEntry> displays_linux(const std::filesystem::path& drm_root,
                                         const std::optional<RandrScreen>& screen);

}  // namespace ov
