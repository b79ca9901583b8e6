// Windows display enumeration: monitor geometry and DPI, adapters with their ICM profile,
// and each adapter's monitors with the EDID Windows keeps in the registry.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/errors.h"
#include "displays/displays_platform.h"
#include "displays/displays_windows.h"
#include "platform/files.h"
#include "platform/sha1.h"
#include "platform/shared_library.h"
#include "platform/wide_text.h"

namespace ov {

namespace {

using SetThreadDpiAwarenessContextFn = HANDLE WINAPI(HANDLE);
using GetDpiForMonitorFn = HRESULT WINAPI(HMONITOR, int, UINT*, UINT*);

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 and _V1 (the handle values -4 and -3).
const HANDLE PER_MONITOR_AWARE_V2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
const HANDLE PER_MONITOR_AWARE_V1 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3));
constexpr int MDT_EFFECTIVE_DPI = 0;
constexpr double DPI_SCALE_ONE = 96.0;
constexpr DWORD PROFILE_PATH_CHARS = 260;

// A system library that older systems may lack, with functions they may lack.
class OptionalLibrary {
 public:
  explicit OptionalLibrary(const char* file) {
    try {
      library_.emplace(file);
    } catch (const SdkError&) {
    }
  }
  // The function, or nullptr when the library or the function is missing.
  template <typename Function>
  Function* function(const char* name) const {
    return library_ ? library_->find_function<Function>(name) : nullptr;
  }

 private:
  std::optional<SharedLibrary> library_;
};

// Switches the calling thread to per-monitor DPI awareness, so that monitor rectangles are
// device pixels, and restores the previous context when it goes out of scope. Systems that
// predate V2 (and Wine) refuse it; V1 reports the same monitor rectangles and DPIs.
class PerMonitorDpiScope {
 public:
  PerMonitorDpiScope()
      : user32_("user32.dll"),
        set_(user32_.function<SetThreadDpiAwarenessContextFn>("SetThreadDpiAwarenessContext")) {
    if (set_ == nullptr)
      return;
    previous_ = set_(PER_MONITOR_AWARE_V2);
    if (previous_ == nullptr)
      previous_ = set_(PER_MONITOR_AWARE_V1);
  }
  ~PerMonitorDpiScope() {
    if (set_ != nullptr && previous_ != nullptr)
      set_(previous_);
  }
  PerMonitorDpiScope(const PerMonitorDpiScope&) = delete;
  PerMonitorDpiScope& operator=(const PerMonitorDpiScope&) = delete;

 private:
  OptionalLibrary user32_;
  SetThreadDpiAwarenessContextFn* set_;
  HANDLE previous_ = nullptr;
};

struct GeometryScan {
  GeometryScan()
      : shcore("shcore.dll"), get_dpi(shcore.function<GetDpiForMonitorFn>("GetDpiForMonitor")) {}
  OptionalLibrary shcore;
  GetDpiForMonitorFn* get_dpi;
  WindowsGeometryMap map;
};

BOOL CALLBACK add_monitor_geometry(HMONITOR monitor, HDC /*dc*/, LPRECT /*clip*/, LPARAM data) {
  auto& scan = *reinterpret_cast<GeometryScan*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info))
    return TRUE;
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  const bool dpi_ok =
      scan.get_dpi != nullptr && scan.get_dpi(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) == 0;
  const RECT& r = info.rcMonitor;
  scan.map[utf8_text(info.szDevice)] = WindowsGeometry{
      Rect{r.left, r.top, r.right - r.left, r.bottom - r.top},
      (info.dwFlags & MONITORINFOF_PRIMARY) != 0,
      dpi_ok && dpi_x != 0 ? dpi_x / DPI_SCALE_ONE : 1.0,
  };
  return TRUE;
}

WindowsGeometryMap monitor_geometry() {
  GeometryScan scan;
  if (!EnumDisplayMonitors(nullptr, nullptr, add_monitor_geometry,
                           reinterpret_cast<LPARAM>(&scan))) {
    throw SdkError("the monitors cannot be enumerated (error " + std::to_string(GetLastError()) +
                   ")");
  }
  return std::move(scan.map);
}

// The adapter's assigned profile path and the SHA-1 of the file, each empty when unknown.
void read_adapter_profile(const wchar_t* device_name, WindowsAdapter& adapter) {
  HDC dc = CreateDCW(device_name, nullptr, nullptr, nullptr);
  if (dc == nullptr)
    return;
  wchar_t path[PROFILE_PATH_CHARS] = {};
  DWORD size = PROFILE_PATH_CHARS;
  const bool found = GetICMProfileW(dc, &size, path) != FALSE;
  DeleteDC(dc);
  if (!found)
    return;
  adapter.icc_profile = utf8_text(path);
  const std::optional<std::string> bytes = read_file(std::filesystem::path(path));
  if (!bytes)
    return;
  adapter.icc_sha1 =
      sha1_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

std::optional<Edid> registry_edid(const std::string& interface_path) {
  const auto key_path = edid_registry_key(interface_path);
  if (!key_path)
    return std::nullopt;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide_text(*key_path).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD size = 0;
  std::vector<std::uint8_t> bytes;
  bool ok = RegQueryValueExW(key, L"EDID", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
  if (ok) {
    bytes.resize(size);
    ok = RegQueryValueExW(key, L"EDID", nullptr, nullptr, bytes.data(), &size) == ERROR_SUCCESS;
    bytes.resize(std::min<std::size_t>(size, bytes.size()));
  }
  RegCloseKey(key);
  if (!ok)
    return std::nullopt;
  return parse_edid(bytes);
}

std::vector<DisplayEntry> enumerate_windows_displays() {
  const WindowsGeometryMap geometry = monitor_geometry();
  std::vector<DisplayEntry> entries;
  for (DWORD a = 0;; ++a) {
    DISPLAY_DEVICEW device{};
    device.cb = sizeof device;
    if (!EnumDisplayDevicesW(nullptr, a, &device, 0))
      break;
    if ((device.StateFlags & DISPLAY_DEVICE_ACTIVE) == 0)
      continue;
    WindowsAdapter adapter{utf8_text(device.DeviceName), utf8_text(device.DeviceString), {}, {}};
    read_adapter_profile(device.DeviceName, adapter);
    for (DWORD m = 0;; ++m) {
      DISPLAY_DEVICEW monitor{};
      monitor.cb = sizeof monitor;
      if (!EnumDisplayDevicesW(device.DeviceName, m, &monitor, EDD_GET_DEVICE_INTERFACE_NAME)) {
        break;
      }
      if ((monitor.StateFlags & DISPLAY_DEVICE_ACTIVE) == 0)
        continue;
      const WindowsMonitor seen{utf8_text(monitor.DeviceString), utf8_text(monitor.DeviceID)};
      entries.push_back(
          windows_display_entry(adapter, seen, registry_edid(seen.interface_path), geometry));
    }
  }
  return entries;
}

}  // namespace

std::vector<DisplayEntry> displays_windows() {
  PerMonitorDpiScope dpi;
  return enumerate_windows_displays();
}

const char* displays_platform() {
  return "win32";
}

DisplayInventory enumerate_displays() {
  return displays_windows();
}

}  // namespace ov
