// Profiles on Linux with Debian's own colord: a desktop's display device on a system bus of the
// test's own, a host installing from a private home folder, and what colord holds afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// Xlib after gtest: Xlib defines Bool as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/hex.h"
#include "display_patch/display_match.h"
#include "display_patch/profiles.h"
#include "display_patch/session.h"
#include "displays/displays_linux.h"
#include "icc_fixtures.h"
#include "platform/dbus_linux.h"
#include "platform/files.h"
#include "profile_helpers.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"
#include "system_colord.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::Bytes;
using ov::testing::text;

constexpr const char* SERVICE = "org.freedesktop.ColorManager";
constexpr const char* MANAGER_PATH = "/org/freedesktop/ColorManager";
constexpr const char* MANAGER = "org.freedesktop.ColorManager";
constexpr const char* DEVICE = "org.freedesktop.ColorManager.Device";
constexpr const char* PROFILE = "org.freedesktop.ColorManager.Profile";
constexpr int WAIT_MS = 10000;

// The desktop's side of colord, as GNOME's colour plugin does it: a connection that stays
// open for the whole test, with the display's device and the operator's profile.
struct Desktop {
  explicit Desktop(const std::string& address) : bus(address) {}

  std::string manager(const char* method, const std::vector<DbusArg>& args) {
    return bus.call(SERVICE, MANAGER_PATH, MANAGER, method, args, WAIT_MS);
  }
  void device_call(const std::string& device, const char* method,
                   const std::vector<DbusArg>& args) {
    bus.call(SERVICE, device, DEVICE, method, args, WAIT_MS);
  }
  std::string property(const std::string& object, const char* interface, const char* name) {
    return bus.call(SERVICE, object, "org.freedesktop.DBus.Properties", "Get",
                    {DbusArg::string(interface), DbusArg::string(name)}, WAIT_MS);
  }
  // The device's profiles, its default first.
  std::vector<std::string> profiles(const std::string& device) {
    return bus.call_texts(SERVICE, device, "org.freedesktop.DBus.Properties", "Get",
                          {DbusArg::string(DEVICE), DbusArg::string("Profiles")}, WAIT_MS);
  }
  std::string default_file(const std::string& device) {
    const auto held = profiles(device);
    return held.empty() ? "no profile" : property(held.front(), PROFILE, "Filename");
  }
  // A profile registered from the open file, by this connection (scope temp), as the session
  // registers each file of the user's ICC folder.
  std::string register_file(const std::string& id, const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string made = manager(
        "CreateProfileWithFd", {DbusArg::string(id), DbusArg::string("temp"), DbusArg::file(fd),
                                DbusArg::strings({{"Filename", file.string()}})});
    ::close(fd);
    return made;
  }
  // The names on the bus.
  std::set<std::string> names() {
    const auto listed = bus.call_texts("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "ListNames", {}, WAIT_MS);
    return {listed.begin(), listed.end()};
  }
  // Until the bus has no name that `before` lacks: every connection of the host has closed,
  // and colord was told of it before anything this connection asks next.
  bool wait_until_gone(const std::set<std::string>& before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      bool extra = false;
      for (const std::string& name : names())
        extra = extra || !before.contains(name);
      if (!extra)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  DbusConnection bus;
};

TEST(ProfilesWithColord, TheInstalledProfileOutlivesTheHostAndRestoreGivesBackTheOperators) {
  const fs::path folder =
      fs::temp_directory_path() / ("ov-profiles-colord-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ov::testing::SystemColord colord(folder / "colord");
  ASSERT_EQ(colord.failure, "");
  ov::testing::Xvfb server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";

  // A home folder only its owner may enter, as Debian makes them: colord cannot open a file
  // there by its name.
  const fs::path home = folder / "home";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  ov::testing::ScopedEnv home_env("HOME", home.string());
  ov::testing::ScopedEnv data_env("XDG_DATA_HOME", nullptr);
  ov::testing::ScopedEnv display_env("DISPLAY", server.name());
  ov::testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", colord.address());
  ov::testing::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");

  // The monitor and its output.
  ::Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
  ASSERT_GT(resources->noutput, 0);
  XRROutputInfo* info = XRRGetOutputInfo(x, resources, resources->outputs[0]);
  const std::string output(info->name, static_cast<std::size_t>(info->nameLen));
  XRRFreeOutputInfo(info);
  XRRFreeScreenResources(resources);
  XCloseDisplay(x);
  std::vector<Json> entries;
  for (const DisplayEntry& e :
       displays_linux("/nonexistent/drm", read_randr(LinuxSystem{.x_display = server.name()})))
    entries.push_back(e.to_json());
  ASSERT_FALSE(entries.empty());
  const Json display = entries[0];

  // The desktop's device for the output, with the operator's profile as its default.
  Desktop desktop(colord.address());
  const std::string device =
      desktop.manager("CreateDevice", {DbusArg::string("xrandr-" + output), DbusArg::string("temp"),
                                       DbusArg::strings({{"XRANDR_name", output},
                                                         {"Kind", "display"},
                                                         {"Mode", "physical"},
                                                         {"Colorspace", "rgb"}})});
  const fs::path own = folder / "shared" / "Operator.icc";
  write_file_atomically(own, text(ov::testing::matrix_profile("Operator", 2.4)));
  fs::permissions(folder / "shared", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  const std::string operator_profile = desktop.register_file("icc-operator", own);
  desktop.device_call(device, "AddProfile",
                      {DbusArg::string("hard"), DbusArg::path(operator_profile)});
  desktop.device_call(device, "MakeProfileDefault", {DbusArg::path(operator_profile)});
  ASSERT_EQ(desktop.default_file(device), own.string());

  SessionOptions options;
  options.displays = [entries] { return entries; };
  options.support_folder = home / "support";
  const std::set<std::string> names = desktop.names();
  const auto install = [&](const char* description) {
    // Each install as a host process of its own would run it: the host's connections to the
    // bus close when it is done.
    Session session(options);
    Profiles profiles(session, system_profile_backend(options));
    session.runs["run"] = RunRecord{display_key(display), 6, ""};
    return profiles.install({{"display", display},
                             {"run_id", "run"},
                             {"name", "panel.icc"},
                             {"icc_base64", base64(ov::testing::matrix_profile(description))}});
  };

  const Json one = install("first run");
  const fs::path installed = home / ".local" / "share" / "icc" / "panel.icc";
  EXPECT_EQ(one["installed"], installed.string());
  EXPECT_EQ(one["previous"]["colord_profile"], "icc-operator");
  ASSERT_TRUE(desktop.wait_until_gone(names));
  EXPECT_EQ(desktop.default_file(device), installed.string()) << colord.log();
  const std::string ours = desktop.profiles(device).front();
  EXPECT_EQ(desktop.property(ours, PROFILE, "Scope"), "normal");

  // The session registers the installed file: a second install makes that profile the
  // default rather than registering the file a second time.
  const std::string session_profile = desktop.register_file("icc-session-panel", installed);
  install("second run");
  ASSERT_TRUE(desktop.wait_until_gone(names));
  EXPECT_EQ(desktop.profiles(device).front(), session_profile);
  EXPECT_EQ(desktop.manager("FindProfileByFilename", {DbusArg::string(installed.string())}),
            session_profile);
  std::string second_registration = "none";
  try {
    second_registration =
        desktop.manager("FindProfileById",
                        {DbusArg::string("ov-instrument-host-" + safe_name(display_key(display)))});
  } catch (const DbusError&) {
  }
  EXPECT_EQ(second_registration, "none");

  // The restore, by another host process: the operator's profile is the default again.
  {
    Session session(options);
    Profiles profiles(session, system_profile_backend(options));
    profiles.restore({{"display", display}});
  }
  ASSERT_TRUE(desktop.wait_until_gone(names));
  EXPECT_EQ(desktop.default_file(device), own.string()) << colord.log();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ov
