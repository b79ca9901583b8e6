// Display entries from what the Windows enumeration found: interface paths and entry rules.
#include "displays/displays_windows.h"

namespace ov {

std::vector<std::string> interface_path_fields(const std::string& path) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('#', start);
    fields.push_back(path.substr(start, end - start));
    if (end == std::string::npos)
      return fields;
    start = end + 1;
  }
}

std::optional<std::string> edid_registry_key(const std::string& interface_path) {
  const auto fields = interface_path_fields(interface_path);
  if (fields.size() < 3)
    return std::nullopt;
  return "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\" + fields[1] + "\\" + fields[2] +
         "\\Device Parameters";
}

DisplayEntry windows_display_entry(const WindowsAdapter& adapter, const WindowsMonitor& monitor,
                                   const std::optional<Edid>& edid,
                                   const WindowsGeometryMap& geometry) {
  DisplayEntry entry;
  entry.device = adapter.device_name;
  entry.adapter = adapter.device_string;
  entry.set_identity(edid);
  entry.name = entry.model.empty() ? monitor.device_string : entry.model;
  const auto fields = interface_path_fields(monitor.interface_path);
  entry.pnp_id = fields.size() >= 2 ? fields[1] : "";
  entry.icc_profile = adapter.icc_profile;
  entry.icc_sha1 = adapter.icc_sha1;
  entry.native = edid ? edid->native : std::nullopt;
  const auto found = geometry.find(adapter.device_name);
  if (found != geometry.end()) {
    const WindowsGeometry& g = found->second;
    entry.bounds = g.rect;
    entry.primary = g.primary;
    entry.scale = g.scale;
    entry.framebuffer = Size{g.rect.width, g.rect.height};
    entry.resampled = resampled(entry.framebuffer, entry.native);
  }
  return entry;
}

}  // namespace ov
