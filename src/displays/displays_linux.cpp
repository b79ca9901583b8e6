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
    return randr_monitor_entries(*screen);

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
      const RandrOutput* output = nullptr;
      for (const RandrOutput& candidate : screen->outputs) {
        if (!matched_outputs.contains(candidate.name) &&
            same_edid(candidate.edid, connector.edid)) {
          output = &candidate;
          break;
        }
      }
      const auto monitor = output ? monitor_of(*screen, output->name) : std::nullopt;
      fill_from_randr(entry, *screen, output, monitor, edid);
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
