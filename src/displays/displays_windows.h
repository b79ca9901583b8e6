// Windows display inventory: what the enumeration learns per adapter and monitor, and the
// rules that turn it into display entries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "displays/displays.h"

namespace ov {

// A monitor rectangle in device pixels, keyed in the geometry map by the monitor's szDevice.
struct WindowsGeometry {
  Rect rect;
  bool primary = false;
  double scale = 1.0;
};
using WindowsGeometryMap = std::map<std::string, WindowsGeometry>;

struct WindowsAdapter {
  std::string device_name;    // \\.\DISPLAY1
  std::string device_string;  // the adapter's description
  std::string icc_profile;    // full path of the assigned profile, or empty
  std::string icc_sha1;       // of the file's bytes, or empty
};

struct WindowsMonitor {
  std::string device_string;   // "Generic PnP Monitor"
  std::string interface_path;  // \\?\DISPLAY#ABC1234#5&1a2b3c4d&0&UID256#{...}
};

// The "#"-separated fields of a monitor's device interface path.
std::vector<std::string> interface_path_fields(const std::string& path);

// The registry key (under HKEY_LOCAL_MACHINE) holding the monitor's EDID, or nullopt when
// the interface path has fewer than three fields.
std::optional<std::string> edid_registry_key(const std::string& interface_path);

// This system's displays with the thread switched to per-monitor DPI awareness for the
// duration; restores the thread's context on every path.
std::vector<DisplayEntry> displays_windows();

// The entry of one active monitor of an active adapter.
DisplayEntry windows_display_entry(const WindowsAdapter& adapter, const WindowsMonitor& monitor,
                                   const std::optional<Edid>& edid,
                                   const WindowsGeometryMap& geometry);

}  // namespace ov
