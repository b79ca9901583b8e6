// colord over D-Bus: the device of a RandR output, and profiles made its default.
#include "display_patch/profiles_colord.h"

#include <memory>
#include <optional>

#include "base/format.h"
#include "platform/dbus_linux.h"

namespace ov {

namespace {

constexpr const char* MANAGER_PATH = "/org/freedesktop/ColorManager";
constexpr const char* MANAGER = "org.freedesktop.ColorManager";
constexpr const char* DEVICE = "org.freedesktop.ColorManager.Device";
// The device metadata that names a display's RandR output.
constexpr const char* XRANDR_NAME = "XRANDR_name";

// colord on the first bus where it answers, with the device of one output.
struct ColordDevice {
  std::unique_ptr<DbusConnection> bus;
  std::string where;   // "system" or "session"
  std::string device;  // the device's object path; empty when colord has none for the output
  std::string problem;
};

bool absent(const DbusError& e) {
  return e.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         e.name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// colord and the device of `output`; nullopt with `why` when colord answers on no bus.
std::optional<ColordDevice> find_device(const std::string& output, std::string& why) {
  const std::pair<const char*, std::string> buses[] = {{"system", system_bus_address()},
                                                       {"session", session_bus_address()}};
  why = "colord answers on neither the system nor the session bus";
  for (const auto& [where, address] : buses) {
    if (address.empty())
      continue;
    ColordDevice found{nullptr, where, "", ""};
    try {
      found.bus = std::make_unique<DbusConnection>(address);
      found.device = found.bus->call(COLORD_SERVICE, MANAGER_PATH, MANAGER, "FindDeviceByProperty",
                                     {DbusArg::string(XRANDR_NAME), DbusArg::string(output)},
                                     COLORD_TIMEOUT_MS);
      return found;
    } catch (const DbusError& e) {
      if (found.bus && !absent(e)) {
        found.problem = e.what();
        return found;
      }
    } catch (const std::exception& e) {
      why = fmt::format("colord not reached: {}", e.what());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The profile `id`'s object path, or "" when colord has none.
std::string find_profile(DbusConnection& bus, const std::string& id) {
  try {
    return bus.call(COLORD_SERVICE, MANAGER_PATH, MANAGER, "FindProfileById", {DbusArg::string(id)},
                    COLORD_TIMEOUT_MS);
  } catch (const DbusError&) {
    return "";
  }
}

// Calls that may fail without spoiling the outcome (a profile already on the device, one
// already gone).
void try_call(DbusConnection& bus, const std::string& path, const char* interface,
              const char* method, const std::vector<DbusArg>& args) {
  try {
    bus.call(COLORD_SERVICE, path, interface, method, args, COLORD_TIMEOUT_MS);
  } catch (const DbusError&) {
  }
}

}  // namespace

std::string colord_make_default(const std::string& output, const std::string& id,
                                const std::filesystem::path& file) {
  std::string why;
  auto found = find_device(output, why);
  if (!found)
    return why + ": the X properties alone carry the profile";
  if (found->device.empty())
    return fmt::format("colord has no device for output {} ({})", output, found->problem);
  DbusConnection& bus = *found->bus;
  try {
    // A profile of this id from an earlier install may name another file: it is made anew.
    if (const std::string old = find_profile(bus, id); !old.empty()) {
      try_call(bus, found->device, DEVICE, "RemoveProfile", {DbusArg::path(old)});
      try_call(bus, MANAGER_PATH, MANAGER, "DeleteProfile", {DbusArg::path(old)});
    }
    const std::string profile = bus.call(COLORD_SERVICE, MANAGER_PATH, MANAGER, "CreateProfile",
                                         {DbusArg::string(id), DbusArg::string("temp"),
                                          DbusArg::strings({{"Filename", file.string()}})},
                                         COLORD_TIMEOUT_MS);
    try_call(bus, found->device, DEVICE, "AddProfile",
             {DbusArg::string("hard"), DbusArg::path(profile)});
    bus.call(COLORD_SERVICE, found->device, DEVICE, "MakeProfileDefault", {DbusArg::path(profile)},
             COLORD_TIMEOUT_MS);
    return fmt::format("colord (on the {} bus): {} is the default profile of {}", found->where,
                       file.string(), found->device);
  } catch (const DbusError& e) {
    return fmt::format("colord (on the {} bus) did not take {}: {}", found->where, file.string(),
                       e.what());
  }
}

std::string colord_remove(const std::string& output, const std::string& id) {
  std::string why;
  auto found = find_device(output, why);
  if (!found)
    return why;
  if (found->device.empty())
    return fmt::format("colord has no device for output {} ({})", output, found->problem);
  DbusConnection& bus = *found->bus;
  const std::string profile = find_profile(bus, id);
  if (profile.empty())
    return fmt::format("colord (on the {} bus) has no profile {}", found->where, id);
  try_call(bus, found->device, DEVICE, "RemoveProfile", {DbusArg::path(profile)});
  try_call(bus, MANAGER_PATH, MANAGER, "DeleteProfile", {DbusArg::path(profile)});
  return fmt::format("colord (on the {} bus): profile {} taken off {}", found->where, id,
                     found->device);
}

}  // namespace ov
