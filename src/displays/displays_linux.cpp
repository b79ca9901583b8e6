// Linux display enumeration: DRM connectors from sysfs, geometry and profiles from RandR.
#include "displays/displays_linux.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

#include "base/errors.h"
#include "displays/displays_platform.h"
#include "platform/sha1.h"

namespace ov {

namespace {

namespace fs = std::filesystem;

// A connector folder: "card" followed by anything, a hyphen and anything.
bool is_connector_name(const std::string& name) {
  return name.rfind("card", 0) == 0 && name.find('-', 4) != std::string::npos;
}

// The whole file, or nullopt when it cannot be opened or read (a folder, a broken link).
std::optional<Bytes> read_file(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file)
    return std::nullopt;
  Bytes bytes;
  std::uint8_t buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  if (std::ferror(file.get()))
    return std::nullopt;
  return bytes;
}

std::string trimmed(const Bytes& bytes) {
  std::string text(bytes.begin(), bytes.end());
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto first = std::find_if_not(text.begin(), text.end(), is_space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  return first < last ? std::string(first, last) : std::string();
}

struct Connector {
  std::string name;
  Bytes edid;
};

std::vector<Connector> connected_connectors(const fs::path& drm_root) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(drm_root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (is_connector_name(name))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<Connector> connectors;
  for (const std::string& name : names) {
    const auto status = read_file(drm_root / name / "status");
    if (!status || trimmed(*status) != "connected")
      continue;
    auto edid = read_file(drm_root / name / "edid");
    if (!edid)
      continue;
    connectors.push_back({name, std::move(*edid)});
  }
  return connectors;
}

// Two EDIDs name the same panel when their base blocks are equal.
bool same_edid(const Bytes& a, const Bytes& b) {
  if (a.size() < 128 || b.size() < 128)
    return false;
  return std::equal(a.begin(), a.begin() + 128, b.begin());
}

void set_profile(DisplayEntry& entry, const Bytes& icc) {
  entry.icc_profile.clear();
  entry.icc_sha1 = icc.empty() ? std::string() : sha1_hex(icc);
}

// The RandR view of one display: its monitor (or CRTC), its output and the profile.
void fill_from_randr(DisplayEntry& entry, const RandrScreen& screen, const RandrOutput* output,
                     std::optional<std::size_t> monitor_index, const std::optional<Edid>& edid) {
  entry.has_geometry = true;
  entry.scale = 1.0;
  if (monitor_index) {
    entry.bounds = screen.monitors[*monitor_index].rect;
  } else if (output != nullptr) {
    entry.bounds = output->crtc;
  }
  if (entry.bounds)
    entry.framebuffer = Size{entry.bounds->width, entry.bounds->height};
  entry.native = edid ? edid->native : std::nullopt;
  if (!entry.native && output != nullptr)
    entry.native = output->preferred;
  entry.resampled = resampled(entry.framebuffer, entry.native);
  Bytes icc = output != nullptr ? output->icc : Bytes();
  if (icc.empty() && monitor_index && *monitor_index < screen.root_icc.size()) {
    icc = screen.root_icc[*monitor_index];
  }
  set_profile(entry, icc);
}

std::optional<std::size_t> monitor_of(const RandrScreen& screen, const std::string& output) {
  for (std::size_t i = 0; i < screen.monitors.size(); ++i) {
    const auto& names = screen.monitors[i].outputs;
    if (std::find(names.begin(), names.end(), output) != names.end())
      return i;
  }
  return std::nullopt;
}

// The monitor RandR calls primary; the first one when none is flagged.
std::optional<std::size_t> primary_monitor(const RandrScreen& screen) {
  for (std::size_t i = 0; i < screen.monitors.size(); ++i) {
    if (screen.monitors[i].primary)
      return i;
  }
  if (screen.monitors.empty())
    return std::nullopt;
  return 0;
}

const RandrOutput* output_named(const RandrScreen& screen, const std::string& name) {
  for (const RandrOutput& output : screen.outputs) {
    if (output.name == name)
      return &output;
  }
  return nullptr;
}

// The connector's name without its card: "DP-1" for "card1-DP-1", the name a Wayland
// compositor gives the output.
std::string connector_port(const std::string& connector) {
  const auto dash = connector.find('-', 4);
  return dash == std::string::npos ? connector : connector.substr(dash + 1);
}

const CompositorOutput* compositor_output_named(const RandrScreen& screen,
                                                const std::string& name) {
  for (const CompositorOutput& output : screen.compositor) {
    if (!output.name.empty() && output.name == name)
      return &output;
  }
  return nullptr;
}

// The Xwayland output that shows a compositor output: Xwayland lays its outputs out at the
// compositor's logical positions and sizes. The same rectangle first, else the same corner.
const RandrOutput* xwayland_output(const RandrScreen& screen, const CompositorOutput& shown,
                                   const std::set<std::string>& taken) {
  if (!shown.logical)
    return nullptr;
  const Rect& logical = *shown.logical;
  const RandrOutput* corner = nullptr;
  for (const RandrOutput& candidate : screen.outputs) {
    if (taken.contains(candidate.name) || !candidate.crtc)
      continue;
    if (*candidate.crtc == logical)
      return &candidate;
    if (corner == nullptr && candidate.crtc->x == logical.x && candidate.crtc->y == logical.y)
      corner = &candidate;
  }
  return corner;
}

// What the compositor says about scaling: X clients draw the logical size, the compositor
// resamples it to its mode, and the panel shows the mode.
void fill_from_compositor(DisplayEntry& entry, const CompositorOutput& shown,
                          const std::optional<Edid>& edid) {
  entry.has_geometry = true;
  entry.scale = static_cast<double>(std::max(shown.scale, 1));
  if (shown.logical && shown.mode && shown.logical->width > 0) {
    const int mode_width = shown.transform % 2 == 1 ? shown.mode->height : shown.mode->width;
    entry.scale = static_cast<double>(mode_width) / shown.logical->width;
  }
  entry.native = edid && edid->native ? edid->native : shown.mode;
  entry.resampled = resampled(entry.framebuffer, entry.native) ||
                    resampled(entry.framebuffer, shown.mode) || entry.scale != 1.0;
}

// One entry per compositor output (a Wayland session without a DRM tree). Without an EDID the
// output's name stands in for the serial, so that two monitors of one make and model keep
// keys of their own.
std::vector<DisplayEntry> compositor_entries(const RandrScreen& screen) {
  std::vector<DisplayEntry> entries;
  std::set<std::string> taken;
  const auto primary = primary_monitor(screen);
  for (const CompositorOutput& shown : screen.compositor) {
    const RandrOutput* output = xwayland_output(screen, shown, taken);
    DisplayEntry entry;
    entry.device = !shown.name.empty() ? shown.name : output ? output->name : "";
    entry.manufacturer = shown.make;
    entry.model = shown.model;
    entry.serial = entry.device;
    entry.name = !shown.description.empty() ? shown.description
                 : !shown.model.empty()     ? shown.model
                                            : entry.device;
    const auto monitor = output ? monitor_of(screen, output->name) : std::nullopt;
    fill_from_randr(entry, screen, output, monitor, std::nullopt);
    fill_from_compositor(entry, shown, std::nullopt);
    entry.primary = monitor.has_value() && monitor == primary;
    entry.randr_output = output ? output->name : "";
    if (output)
      taken.insert(output->name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<DisplayEntry> randr_monitor_entries(const RandrScreen& screen) {
  std::vector<DisplayEntry> entries;
  const auto primary = primary_monitor(screen);
  for (std::size_t i = 0; i < screen.monitors.size(); ++i) {
    const RandrMonitor& monitor = screen.monitors[i];
    // The identity comes from the first of the monitor's outputs that carries an EDID.
    const RandrOutput* shown = nullptr;
    std::optional<Edid> edid;
    for (const std::string& name : monitor.outputs) {
      const RandrOutput* output = output_named(screen, name);
      if (output == nullptr)
        continue;
      if (shown == nullptr)
        shown = output;
      if (auto parsed = parse_edid(output->edid)) {
        shown = output;
        edid = std::move(parsed);
        break;
      }
    }
    DisplayEntry entry;
    entry.device = monitor.name;
    entry.set_identity(edid);
    entry.name = entry.model.empty() ? monitor.name : entry.model;
    fill_from_randr(entry, screen, shown, i, edid);
    entry.primary = primary == i;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::vector<DisplayEntry> displays_linux(const fs::path& drm_root,
                                         const std::optional<RandrScreen>& screen) {
  const std::vector<Connector> connectors = connected_connectors(drm_root);
  if (connectors.empty() && screen)
    return screen->compositor.empty() ? randr_monitor_entries(*screen)
                                      : compositor_entries(*screen);

  std::vector<DisplayEntry> entries;
  std::set<std::string> matched_outputs;
  const auto primary = screen ? primary_monitor(*screen) : std::nullopt;
  bool any_primary = false;
  for (const Connector& connector : connectors) {
    const auto edid = parse_edid(connector.edid);
    DisplayEntry entry;
    entry.device = connector.name;
    entry.set_identity(edid);
    entry.name = entry.model.empty() ? connector.name : entry.model;
    entry.has_geometry = false;
    entry.primary = entries.empty();
    if (screen) {
      // On a Wayland session the compositor names its outputs by their connectors, and
      // Xwayland's outputs carry no EDID: the connector is found through the compositor.
      const CompositorOutput* shown =
          compositor_output_named(*screen, connector_port(connector.name));
      const RandrOutput* output =
          shown ? xwayland_output(*screen, *shown, matched_outputs) : nullptr;
      for (const RandrOutput& candidate : screen->outputs) {
        if (output != nullptr)
          break;
        if (!matched_outputs.contains(candidate.name) &&
            same_edid(candidate.edid, connector.edid)) {
          output = &candidate;
        }
      }
      const auto monitor = output ? monitor_of(*screen, output->name) : std::nullopt;
      fill_from_randr(entry, *screen, output, monitor, edid);
      if (shown)
        fill_from_compositor(entry, *shown, edid);
      entry.primary = monitor.has_value() && monitor == primary;
      any_primary = any_primary || entry.primary;
      entry.randr_output = output ? output->name : "";
      if (output)
        matched_outputs.insert(output->name);
    }
    entries.push_back(std::move(entry));
  }
  // RandR showing none of the connectors (another GPU, a nested server): the first connected
  // connector stays the primary one.
  if (screen && !any_primary && !entries.empty())
    entries.front().primary = true;
  return entries;
}

const char* displays_platform() {
  return "linux";
}

DisplayInventory displays_linux(const LinuxSystem& system) {
  std::optional<RandrScreen> screen;
  std::string note;
  try {
    screen = read_randr(system);
  } catch (const HostError& e) {
    note = e.text();
  }
  return {displays_linux(system.drm_root, screen), note};
}

DisplayInventory enumerate_displays() {
  return displays_linux(LinuxSystem{});
}

}  // namespace ov
