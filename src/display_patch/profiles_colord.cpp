// colord over D-Bus: the device of a RandR output, and profiles made its default.
#include "display_patch/profiles_colord.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "platform/dbus_linux.h"

namespace ov {

namespace {

constexpr const char* MANAGER_PATH = "/org/freedesktop/ColorManager";
constexpr const char* MANAGER = "org.freedesktop.ColorManager";
constexpr const char* DEVICE = "org.freedesktop.ColorManager.Device";
constexpr const char* PROFILE = "org.freedesktop.ColorManager.Profile";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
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

// A text property of a colord object, or "" when it cannot be read.
std::string property(DbusConnection& bus, const std::string& object, const char* interface,
                     const char* name) {
  try {
    return bus.call(COLORD_SERVICE, object, PROPERTIES, "Get",
                    {DbusArg::string(interface), DbusArg::string(name)}, COLORD_TIMEOUT_MS);
  } catch (const DbusError&) {
    return "";
  }
}

// The device's profiles as colord holds them, its default first.
std::vector<std::string> device_profiles(DbusConnection& bus, const std::string& device) {
  return bus.call_texts(COLORD_SERVICE, device, PROPERTIES, "Get",
                        {DbusArg::string(DEVICE), DbusArg::string("Profiles")}, COLORD_TIMEOUT_MS);
}

// The object path colord answers `method` with, or "" when it has none.
std::string find(DbusConnection& bus, const char* method, const std::string& key) {
  try {
    return bus.call(COLORD_SERVICE, MANAGER_PATH, MANAGER, method, {DbusArg::string(key)},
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

// Takes a profile off the device and, when this host made it, out of colord.
void take_off(DbusConnection& bus, const std::string& device, const std::string& profile,
              bool delete_it) {
  try_call(bus, device, DEVICE, "RemoveProfile", {DbusArg::path(profile)});
  if (delete_it)
    try_call(bus, MANAGER_PATH, MANAGER, "DeleteProfile", {DbusArg::path(profile)});
}

// What colord holds as the device's default, read back: its file, or its object when it has
// none; "no profile" for a device without one.
std::string held_default(DbusConnection& bus, const std::string& device, std::string* object) {
  const std::vector<std::string> held = device_profiles(bus, device);
  if (object != nullptr)
    *object = held.empty() ? "" : held.front();
  if (held.empty())
    return "no profile";
  const std::string file = property(bus, held.front(), PROFILE, "Filename");
  return file.empty() ? held.front() : file;
}

}  // namespace

std::optional<std::string> colord_default(const std::string& output) {
  std::string why;
  auto found = find_device(output, why);
  if (!found || found->device.empty())
    return std::nullopt;
  try {
    const std::vector<std::string> held = device_profiles(*found->bus, found->device);
    if (held.empty())
      return std::string();
    return property(*found->bus, held.front(), PROFILE, "ProfileId");
  } catch (const DbusError&) {
    return std::nullopt;
  }
}

std::string colord_make_default(const std::string& output, const std::string& id,
                                const std::filesystem::path& file) {
  std::string why;
  auto found = find_device(output, why);
  if (!found)
    return why + ": the X properties alone carry the profile";
  if (found->device.empty())
    return fmt::format("colord has no device for output {} ({})", output, found->problem);
  DbusConnection& bus = *found->bus;
  const std::string where = fmt::format("colord (on the {} bus)", found->where);
  try {
    // This host's profile from an earlier install may hold other bytes: it goes first, and
    // is made anew unless the session's profile serves.
    if (const std::string old = find(bus, "FindProfileById", id); !old.empty())
      take_off(bus, found->device, old, true);
    // A profile the session registered for this very file (colord also answers for another
    // file of the same name, hence the check of its path).
    std::string profile = find(bus, "FindProfileByFilename", file.string());
    if (!profile.empty() && property(bus, profile, PROFILE, "Filename") != file.string())
      profile.clear();
    if (profile.empty()) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        return fmt::format("{} was not given {}: it cannot be opened", where, file.string());
      try {
        profile = bus.call(COLORD_SERVICE, MANAGER_PATH, MANAGER, "CreateProfileWithFd",
                           {DbusArg::string(id), DbusArg::string(COLORD_SCOPE), DbusArg::file(fd),
                            DbusArg::strings({{"Filename", file.string()}})},
                           COLORD_TIMEOUT_MS);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    }
    try_call(bus, found->device, DEVICE, "AddProfile",
             {DbusArg::string("hard"), DbusArg::path(profile)});
    bus.call(COLORD_SERVICE, found->device, DEVICE, "MakeProfileDefault", {DbusArg::path(profile)},
             COLORD_TIMEOUT_MS);
    std::string first;
    const std::string held = held_default(bus, found->device, &first);
    if (first != profile)
      return fmt::format("{} was asked to make {} the default profile of {}, but holds {}", where,
                         file.string(), found->device, held);
    return fmt::format("{}: {} is the default profile of {} ({})", where, file.string(),
                       found->device, profile);
  } catch (const DbusError& e) {
    return fmt::format("{} did not take {}: {}", where, file.string(), e.what());
  }
}

std::string colord_remove(const std::string& output, const std::string& id,
                          const std::string& kept) {
  std::string why;
  auto found = find_device(output, why);
  if (!found)
    return why;
  if (found->device.empty())
    return fmt::format("colord has no device for output {} ({})", output, found->problem);
  DbusConnection& bus = *found->bus;
  const std::string where = fmt::format("colord (on the {} bus)", found->where);
  try {
    if (const std::string profile = find(bus, "FindProfileById", id); !profile.empty())
      take_off(bus, found->device, profile, true);
    // Also when the installed file was the session's profile, which stays registered.
    if (const std::string before = kept.empty() ? "" : find(bus, "FindProfileById", kept);
        !before.empty()) {
      try_call(bus, found->device, DEVICE, "AddProfile",
               {DbusArg::string("hard"), DbusArg::path(before)});
      try_call(bus, found->device, DEVICE, "MakeProfileDefault", {DbusArg::path(before)});
    }
    return fmt::format("{}: profile {} taken off {}, whose default is now {}", where, id,
                       found->device, held_default(bus, found->device, nullptr));
  } catch (const DbusError& e) {
    return fmt::format("{} did not give back the default of {}: {}", where, found->device,
                       e.what());
  }
}

}  // namespace ov
