// Linux display inventory: DRM connectors, matched to RandR outputs and monitors when an X
// display is reachable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "displays/displays.h"

struct _XDisplay;  // Xlib's Display, declared here so that users need not include Xlib

namespace ov {

inline constexpr const char* DRM_ROOT = "/sys/class/drm";
// Xlib and RandR, loaded on first use: the program starts and answers without them.
inline constexpr const char* X11_LIBRARY = "libX11.so.6";
inline constexpr const char* XRANDR_LIBRARY = "libXrandr.so.2";
// The Wayland client library, loaded on first use on a Wayland session.
inline constexpr const char* WAYLAND_LIBRARY = "libwayland-client.so.0";
// The property on the painter's window that tells other clients where its disc is: JSON text
// {"centre": [x, y], "radii": [rx, ry], "painted": t} in root-window pixels and seconds since
// 1970, renewed on every redraw (paint, move, drag, arrow-key step).
inline constexpr const char* PATCH_STATE_PROPERTY = "_OV_PATCH_STATE";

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

// What a Wayland compositor says about one of its outputs (wl_output and xdg-output).
struct CompositorOutput {
  std::string name;  // the connector's name ("DP-1"), empty when the compositor does not say
  std::string description;
  std::string make;
  std::string model;
  // Where X clients see the output: the logical position and size, in the coordinates
  // Xwayland lays its outputs out in.
  std::optional<Rect> logical;
  std::optional<Size> mode;  // the current mode, in the panel's pixels
  int scale = 1;             // the integer scale of wl_output
  int transform = 0;         // wl_output's transform: odd values turn the output a quarter
  bool operator==(const CompositorOutput&) const = default;
};

struct RandrScreen {
  std::vector<RandrOutput> outputs;
  std::vector<RandrMonitor> monitors;
  // The root window's profile of monitor n: _ICC_PROFILE for 0, _ICC_PROFILE_<n> after it.
  std::vector<Bytes> root_icc;
  // On a Wayland session (the X server is Xwayland): the compositor's outputs; else empty.
  std::vector<CompositorOutput> compositor;
};

// Whether the X server is Xwayland: its RandR outputs are named XWAYLAND0, XWAYLAND1, ...
bool is_xwayland(const RandrScreen& screen);

// The outputs of the Wayland compositor `wayland_display` (nothing: $WAYLAND_DISPLAY, else
// wayland-0), through the client library `library` loaded on first use. Empty when no
// compositor answers. Throws SdkError when the library cannot be loaded. Blocks while the
// compositor does not answer: the host calls it in the child that reads RandR.
std::vector<CompositorOutput> read_compositor_outputs(
    const std::optional<std::string>& wayland_display,
    const std::string& library = WAYLAND_LIBRARY);

// Where the Linux enumeration looks, and how long it waits for the X server.
struct LinuxSystem {
  std::filesystem::path drm_root = DRM_ROOT;
  std::optional<std::string> x_display{};  // the X display's name; nothing: $DISPLAY
  std::string x11_library = X11_LIBRARY;
  std::string xrandr_library = XRANDR_LIBRARY;
  // The Wayland compositor's name; nothing: $WAYLAND_DISPLAY. Its outputs are read when the
  // name is set or the X server is Xwayland.
  std::optional<std::string> wayland_display{};
  std::string wayland_library = WAYLAND_LIBRARY;
  // The longest wait for the connection and for each answer of the server, and for the whole
  // read.
  std::chrono::milliseconds x_answer_time_limit{2000};
  std::chrono::milliseconds x_read_time_limit{10000};
};

// Reads RandR from an open X connection, ignoring X errors meanwhile, and on a Wayland session
// the compositor's outputs; nullopt when the server lacks RandR 1.5. Throws SdkError when Xlib
// or RandR cannot be loaded.
std::optional<RandrScreen> read_randr(_XDisplay& display);

// Reads RandR from the system's X display over a connection of its own, in a child process
// that is killed at the time limits; nullopt when no display is named, none can be opened or
// it lacks RandR 1.5. Throws SdkError when Xlib or RandR cannot be loaded, or the server does
// not answer within the limits.
std::optional<RandrScreen> read_randr(const LinuxSystem& system);

// The entries of the connected DRM connectors under `drm_root`, completed from `screen`; with
// no connected connector, one entry per RandR monitor.
std::vector<DisplayEntry> displays_linux(const std::filesystem::path& drm_root,
                                         const std::optional<RandrScreen>& screen);

// The enumeration of `system`: the DRM connectors completed from its X display. When the X
// part fails the entries are the DRM connectors alone, with the failure as the note.
DisplayInventory displays_linux(const LinuxSystem& system);

}  // namespace ov
