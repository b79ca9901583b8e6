// Profiles on Linux for real: install and restore through the _ICC_PROFILE properties of an
// Xvfb server, read back by a second client.
#include <gtest/gtest.h>
#include <unistd.h>

// Xlib after gtest: Xlib defines Bool as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <dbus/dbus.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "base/logging.h"
#include "display_patch/display_match.h"
#include "display_patch/profiles.h"
#include "display_patch/session.h"
#include "displays/displays_linux.h"
#include "displays/edid_fixture.h"
#include "icc_fixtures.h"
#include "platform/files.h"
#include "profile_helpers.h"
#include "support/bus_service.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"
#include "support/xvfb_server.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::Bytes;
using ov::testing::text;

// A second client of the server: sets up the monitors and reads the properties.
class Client {
 public:
  // XOpenDisplay gives null when the server cannot be reached. The other methods use `x`
  // unchecked, so a test must assert that it is not null first.
  explicit Client(const std::string& name) : x(XOpenDisplay(name.c_str())) {}
  ~Client() {
    if (x != nullptr)
      XCloseDisplay(x);
  }
  Window root() const { return DefaultRootWindow(x); }
  // Gives None when the screen has no output. The id is copied out before the resources that hold
  // the list are freed.
  RROutput first_output() const {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, root());
    const RROutput output = resources->noutput > 0 ? resources->outputs[0] : None;
    XRRFreeScreenResources(resources);
    return output;
  }
  // With `output` None the monitor is made with no outputs at all, so it has no output property
  // and can carry a profile on the root window alone. Each monitor is 960 wide: one at 0 and one
  // at 960 lie side by side.
  void add_monitor(const char* name, int left, RROutput output) {
    XRRMonitorInfo* m = XRRAllocateMonitor(x, output == None ? 0 : 1);
    m->name = XInternAtom(x, name, False);
    m->x = left;
    m->width = 960;
    m->height = 1080;
    m->mwidth = 240;
    m->mheight = 270;
    if (output != None)
      m->outputs[0] = output;
    XRRSetMonitor(x, root(), m);
    XFree(m);
    // Waits until the server has handled the request. Otherwise the host, on a connection of its
    // own, could read the monitors before this one exists.
    XSync(x, False);
  }
  void set_root(const char* property, const Bytes& bytes) {
    XChangeProperty(x, root(), XInternAtom(x, property, False), XA_CARDINAL, 8, PropModeReplace,
                    bytes.data(), static_cast<int>(bytes.size()));
    XSync(x, False);
  }
  // A property's bytes; nullopt when it is not set.
  std::optional<std::string> root_property(const char* property) {
    XSync(x, False);
    // The length counts 32-bit units, so 1 << 24 allows 64 MiB and the profile comes back in one
    // read. The call fills the private members before take() looks at them.
    return take(XGetWindowProperty(x, root(), XInternAtom(x, property, False), 0, 1 << 24, False,
                                   AnyPropertyType, &type, &format, &items, &after, &data));
  }
  std::optional<std::string> output_property(RROutput output) {
    XSync(x, False);
    return take(XRRGetOutputProperty(x, output, XInternAtom(x, "_ICC_PROFILE", False), 0, 1 << 24,
                                     False, False, AnyPropertyType, &type, &format, &items, &after,
                                     &data));
  }

  ::Display* x;

 private:
  // Asking for a property that is not set also gives Success, but with type None, so both are
  // checked. `items` is the byte count because the profile is stored in format 8. The data is
  // freed in every case and the pointer cleared, so that a later failed call does not free it
  // twice.
  std::optional<std::string> take(int status) {
    std::optional<std::string> bytes;
    if (status == Success && type != None)
      bytes = std::string(reinterpret_cast<const char*>(data), items);
    if (data != nullptr)
      XFree(data);
    data = nullptr;
    return bytes;
  }
  // Where Xlib puts its results for both readers. They hold one answer at a time, and take() must
  // run before the next request.
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
};

// colord as a stand-in on a test's bus, for what Debian's colord (profiles_colord_test.cpp)
// cannot be made to show: refusals, a default it does not keep, a daemon that never answers.
// One device, for RandR output `output`, whose profile list starts with its default. Like
// colord, it drops a `temp` profile when its creator's connection closes. Notes each call with
// its arguments (profiles by file name).
class StandInColord : public ov::testing::BusService {
 public:
  static constexpr const char* DEVICE = "/org/freedesktop/ColorManager/devices/xrandr_0";

  StandInColord(const std::string& address, std::string output)
      : BusService(
            address, "org.freedesktop.ColorManager",
            [this](DBusMessage* m, ov::testing::BusService&) { return answer(m); }, true),
        output_(std::move(output)) {}

  // A profile colord knew before, made the device's default.
  void give_default(const std::string& id, const std::string& file) {
    // The scope is "normal" and the creator empty, so this profile stays when connections close.
    // Going in at the front of `device_` is what makes it the default.
    std::lock_guard guard(mutex_);
    const std::string path = "/org/freedesktop/ColorManager/profiles/" + id;
    profiles_[path] = {id, file, "normal", ""};
    device_.insert(device_.begin(), path);
  }
  // The file of the device's default profile, or "" when it has none.
  std::string default_file() {
    std::lock_guard guard(mutex_);
    return device_.empty() ? "" : profiles_[device_.front()].file;
  }
  // Until every connection that called it has closed, and it has dealt with that.
  bool wait_until_callers_gone() {
    // Polls every 10 ms for at most 10 s and returns false when time runs out. The lock is held
    // only for the look at `callers_`, so that answer() can take it and handle the closing
    // connections in between.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard guard(mutex_);
        if (callers_.empty())
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // What it does wrong: refuses MakeProfileDefault, answers it but keeps its default, or
  // answers nothing at all.
  std::atomic<bool> refuse{false}, keep_default{false}, hang{false};

 private:
  // `creator` is the sender's bus name as the message carries it, which can be compared with the
  // name in the bus's signal when that connection goes.
  struct Profile {
    std::string id, file, scope, creator;
  };

  // Reads one string or object path and moves on to the next argument. Any other type gives "" but
  // is stepped over all the same, so calls must follow the order of the arguments in the message.
  static std::string arg(DBusMessageIter& it) {
    const char* value = "";
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING ||
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_OBJECT_PATH)
      dbus_message_iter_get_basic(&it, &value);
    dbus_message_iter_next(&it);
    return value;
  }
  static DBusMessage* with(DBusMessage* reply, int type, const std::string& value) {
    const char* v = value.c_str();
    dbus_message_append_args(reply, type, &v, DBUS_TYPE_INVALID);
    return reply;
  }
  // A property's value as org.freedesktop.DBus.Properties Get gives it: a variant.
  static DBusMessage* variant(DBusMessage* reply, const std::vector<std::string>& paths,
                              const std::string* text) {
    // A non-null `text` gives a string variant, otherwise the paths go in as an array of object
    // paths. The element type is named when the array is opened, so an empty list is still a valid
    // answer. The inner container must be closed before the outer one.
    DBusMessageIter it, var, array;
    dbus_message_iter_init_append(reply, &it);
    if (text != nullptr) {
      const char* v = text->c_str();
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &var);
      dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &v);
    } else {
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "ao", &var);
      dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "o", &array);
      for (const std::string& path : paths) {
        const char* v = path.c_str();
        dbus_message_iter_append_basic(&array, DBUS_TYPE_OBJECT_PATH, &v);
      }
      dbus_message_iter_close_container(&var, &array);
    }
    dbus_message_iter_close_container(&it, &var);
    return reply;
  }
  // Looking up with [] would add an empty profile for an unknown path, so the caller checks that
  // the path is known first.
  std::string file_of(const std::string& path) {
    return fs::path(profiles_[path].file).filename().string();
  }

  // Handles the bus's signals and the method calls alike, under the lock that the test's own
  // thread takes too. A null result means that no reply is sent.
  DBusMessage* answer(DBusMessage* m) {
    std::lock_guard guard(mutex_);
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    const std::string method = dbus_message_get_member(m);
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL) {
      // The arguments are read left to right, as in NameOwnerChanged: name, old owner, new owner.
      // An empty new owner means that the connection has closed.
      const std::string name = arg(it), old_owner = arg(it), new_owner = arg(it);
      if (new_owner.empty())
        callers_.erase(name);
      if (new_owner.empty())
        std::erase_if(profiles_, [&](const auto& entry) {
          // A dropped profile leaves the device's list as well. Otherwise default_file() could
          // find a path there that no longer has a profile.
          const bool gone = entry.second.scope == "temp" && entry.second.creator == name;
          if (gone)
            std::erase(device_, entry.first);
          return gone;
        });
      return nullptr;
    }
    // The caller is noted before `hang` is looked at, so that wait_until_callers_gone() also
    // covers callers that got no answer.
    callers_.insert(dbus_message_get_sender(m));
    if (hang)
      return nullptr;
    const std::string object = dbus_message_get_path(m);
    std::string call = method;
    // The reply is made before the method is known, so a path that answers with an error instead
    // must release it first, as not_found does.
    DBusMessage* reply = dbus_message_new_method_return(m);
    const auto not_found = [&] {
      dbus_message_unref(reply);
      return dbus_message_new_error(m, "org.freedesktop.ColorManager.NotFound", "not found");
    };
    // The one device is found by its RandR output name only. A host that asks with another key or
    // another output gets NotFound.
    if (method == "FindDeviceByProperty") {
      const std::string key = arg(it), value = arg(it);
      note(call + " " + key + " " + value);
      return key == "XRANDR_name" && value == output_ ? with(reply, DBUS_TYPE_OBJECT_PATH, DEVICE)
                                                      : not_found();
    }
    if (method == "FindProfileById" || method == "FindProfileByFilename") {
      const std::string key = arg(it);
      note(call + " " + fs::path(key).filename().string());
      // Compares the full id or file path, though only the file name goes into the noted call.
      for (const auto& [path, profile] : profiles_)
        if ((method == "FindProfileById" ? profile.id : profile.file) == key)
          return with(reply, DBUS_TYPE_OBJECT_PATH, path);
      return not_found();
    }
    if (method == "Get") {
      const std::string interface = arg(it), name = arg(it);
      if (object == DEVICE && name == "Profiles")
        return variant(reply, device_, nullptr);
      if (!profiles_.contains(object))
        return not_found();
      const Profile& p = profiles_[object];
      // A name other than "Filename" and "ProfileId" is answered with the scope.
      const std::string value = name == "Filename" ? p.file : name == "ProfileId" ? p.id : p.scope;
      return variant(reply, {}, &value);
    }
    if (method == "CreateProfile" || method == "CreateProfileWithFd") {
      const std::string id = arg(it), scope = arg(it);
      if (method == "CreateProfileWithFd")
        dbus_message_iter_next(&it);  // the open file
      std::string file;
      DBusMessageIter dict, entry;
      dbus_message_iter_recurse(&it, &dict);
      // Takes the file's path from the "Filename" entry of the properties and passes over the
      // others. Without such an entry the profile has an empty file name.
      while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        dbus_message_iter_recurse(&dict, &entry);
        const std::string key = arg(entry), value = arg(entry);
        if (key == "Filename")
          file = value;
        dbus_message_iter_next(&dict);
      }
      // The counter makes a new object path for each profile, p1, then p2, so creating one again
      // for the same file does not replace the earlier one.
      const std::string path = "/org/freedesktop/ColorManager/profiles/p" + std::to_string(++made_);
      profiles_[path] = {id, file, scope, dbus_message_get_sender(m)};
      note(call + " " + scope + " " + fs::path(file).filename().string());
      return with(reply, DBUS_TYPE_OBJECT_PATH, path);
    }
    // The remaining methods name a profile first, except AddProfile, which has another argument
    // before it. A profile that is not known gets NotFound, whichever method was called.
    const std::string path = arg(it);
    const std::string profile = method == "AddProfile" ? arg(it) : path;
    if (!profiles_.contains(profile))
      return not_found();
    note(call + " " + file_of(profile));
    if (method == "MakeProfileDefault" && refuse) {
      dbus_message_unref(reply);
      return dbus_message_new_error(m, "org.freedesktop.ColorManager.Failed", "not allowed");
    }
    // An ordinary success reply with the list left as it was, so the host can notice only by
    // reading the default back.
    if (method == "MakeProfileDefault" && keep_default)
      return reply;
    // Taken out first so that a profile is not listed twice. With {operator, p1},
    // MakeProfileDefault on p1 leaves {operator}, then puts p1 in front: {p1, operator}. For
    // DeleteProfile this also removes the path from the device.
    std::erase(device_, profile);
    if (method == "AddProfile")
      device_.push_back(profile);
    else if (method == "MakeProfileDefault" && object == DEVICE)
      device_.insert(device_.begin(), profile);
    else if (method == "DeleteProfile")
      profiles_.erase(profile);
    return reply;
  }

  std::string output_;
  std::mutex mutex_;
  std::map<std::string, Profile> profiles_;  // by object path
  // Object paths of the device's profiles, the default first. Empty when it has none.
  std::vector<std::string> device_;
  // Bus names of connections that have called and not yet closed.
  std::set<std::string> callers_;
  int made_ = 0;
};

// A test's folder and environment on an Xvfb server: the user's ICC folder inside the folder,
// and colord on no bus unless `session_bus` names one. The folder goes with the test.
struct OnServer {
  OnServer(const ov::testing::Xvfb& server, const char* name,
           const std::string& session_bus_address = "unix:path=/nonexistent/bus")
      : folder(fs::temp_directory_path() / (name + std::to_string(::getpid()))),
        display_env("DISPLAY", server.name()),
        data_env("XDG_DATA_HOME", (folder / "data").string()),
        system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"),
        session_bus("DBUS_SESSION_BUS_ADDRESS", session_bus_address) {
    fs::remove_all(folder);
  }
  ~OnServer() { fs::remove_all(folder); }
  // Must stay ahead of the environment members: members are initialised in the order they are
  // declared, and `data_env` is built from this path.
  fs::path folder;
  ov::testing::ScopedEnv display_env, data_env, system_bus, session_bus;
};

// The server's displays as the inventory reads them, once.
std::vector<Json> inventory(const ov::testing::Xvfb& server) {
  // The DRM folder does not exist, so the entries come from the test server's RandR and not from
  // the screens of the machine running the test.
  std::vector<Json> entries;
  for (const DisplayEntry& e :
       displays_linux("/nonexistent/drm", read_randr(LinuxSystem{.x_display = server.name()})))
    entries.push_back(e.to_json());
  return entries;
}

TEST(ProfilesOnXvfb, InstallTwiceThenRestoreOnTwoMonitors) {
  ov::testing::Xvfb server;
  // No colord: the properties carry the profile alone.
  const OnServer on(server, "ov-profiles-x11-");
  const fs::path& folder = on.folder;

  Client client(server.name());
  ASSERT_NE(client.x, nullptr);
  const RROutput output = client.first_output();
  ASSERT_NE(output, None);
  // The host reads this as the panel's identity. The name PANEL shows up again below, in the name
  // of the installed file.
  const Bytes edid =
      ov::testing::EdidBuilder().vendor(0x06, 0xAF).name("PANEL").serial("S1").bytes();
  XRRChangeOutputProperty(client.x, output, XInternAtom(client.x, "EDID", False), XA_INTEGER, 8,
                          PropModeReplace, edid.data(), static_cast<int>(edid.size()));
  client.add_monitor("LEFT", 0, output);
  // This monitor has no output behind it, so its profile can be seen only in the root window's
  // second property.
  client.add_monitor("RIGHT", 960, None);
  // The operator's own profile on the first monitor, as a colour manager sets it.
  const Bytes own = ov::testing::srgb_profile();
  // Set on the root window only, not on the output. The restore below still has to put it in both
  // places.
  client.set_root("_ICC_PROFILE", own);

  SessionOptions options;
  // The monitors as the inventory reads them once: the server is stopped later.
  const std::vector<Json> entries = inventory(server);
  options.displays = [entries] { return entries; };
  options.support_folder = folder / "support";
  Session session(options);
  Profiles profiles(session, system_profile_backend(options));
  const std::vector<Json> live = options.displays();
  ASSERT_EQ(live.size(), 2u);
  const Json& left = live[0];
  const Json& right = live[1];
  session.runs["left"] = RunRecord{display_key(left), 6, ""};
  session.runs["right"] = RunRecord{display_key(right), 6, ""};
  // The name is left empty, so the host makes up the file name itself, which the first install
  // checks.
  const auto install = [&](const Json& entry, const char* run, const Bytes& icc) {
    return profiles.install(
        {{"display", entry}, {"run_id", run}, {"name", ""}, {"icc_base64", base64(icc)}});
  };

  const Bytes first = ov::testing::matrix_profile("first run");
  const Bytes second = ov::testing::matrix_profile("second run", 2.4);
  const Json one = install(left, "left", first);
  const fs::path installed = one["installed"].get<std::string>();
  EXPECT_EQ(installed.parent_path(), folder / "data" / "icc");
  // rfind with start 0 can match only at the beginning, so a result of 0 means that the name
  // starts with this text.
  EXPECT_EQ(installed.filename().string().rfind("Ovalis_PANEL_", 0), 0u);
  EXPECT_TRUE(ov::testing::lcms_opens_display_profile(read_whole_file(installed)));
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(first));
  EXPECT_EQ(client.output_property(output), text(first));
  EXPECT_EQ(one["previous"]["name"], "sRGB built-in");
  EXPECT_EQ(read_whole_file(one["previous"]["copy"].get<std::string>()), text(own));

  const Json two = install(left, "left", second);
  // The second install must keep the record of the first. If it recorded what was set at that
  // moment, the restore would bring back the first run's profile instead of the operator's.
  EXPECT_EQ(two["previous"], one["previous"]);
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(second));

  // The second monitor had none: its own property, then none again.
  EXPECT_FALSE(install(right, "right", first)["previous"].contains("copy"));
  EXPECT_EQ(client.root_property("_ICC_PROFILE_1"), text(first));
  EXPECT_EQ(profiles.restore({{"display", right}})["restored"], "the system's default");
  // The property must be deleted, not set to zero bytes: an empty one would give an empty string
  // here and not nullopt. The next line checks that the other monitor keeps its profile.
  EXPECT_EQ(client.root_property("_ICC_PROFILE_1"), std::nullopt);
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(second));

  const Json restored = profiles.restore({{"display", left}});
  EXPECT_EQ(restored["restored"], "sRGB built-in");
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(own));
  EXPECT_EQ(client.output_property(output), text(own));

  // A server that stops answering fails the command within the time limit and leaves the
  // kept record as it was.
  install(left, "left", first);
  const fs::path kept = folder / "support" / "profiles" / "before_tessaline";
  std::string record;
  // Searched through all subfolders, so the test does not depend on how the host names the folder
  // of a display.
  for (const auto& entry : fs::recursive_directory_iterator(kept))
    if (entry.path().filename() == "original.json")
      record = read_whole_file(entry.path());
  ASSERT_FALSE(record.empty());
  // The server is only halted and goes on later, so the host meets silence and not a closed
  // connection. That is why the error speaks of the 10 s limit.
  server.stop();
  std::string error;
  try {
    profiles.restore({{"display", left}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "the X display " + server.name() + " did not answer within 10 s");
  // Must come before the test ends: closing the client's connection waits for the server, and
  // would hang on one that is still halted.
  server.resume();
  for (const auto& entry : fs::recursive_directory_iterator(kept)) {
    if (entry.path().filename() == "original.json") {
      EXPECT_EQ(read_whole_file(entry.path()), record);
    }
  }
}

// After the X server restarted (the operator logged out and in) the installed properties are
// gone; a restore to none has nothing to delete and succeeds. A display the server does not
// show fails, named, and no other monitor's property is touched.
TEST(ProfilesOnXvfb, RestoreAfterTheServerRestartedAndADisplayTheServerLacks) {
  ov::testing::Xvfb server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  const OnServer on(server, "ov-profiles-x11-restart-");
  const fs::path& folder = on.folder;
  Client client(server.name());
  ASSERT_NE(client.x, nullptr);
  const RROutput output = client.first_output();
  ASSERT_NE(output, None);
  client.add_monitor("LEFT", 0, output);

  std::vector<Json> entries = inventory(server);
  ASSERT_EQ(entries.size(), 1u);
  // A display that the session lists but the server does not show: another device name, another
  // serial so that it is told apart, and no RandR output to find it by.
  Json elsewhere = entries[0];
  elsewhere["device"] = "RIGHT";
  elsewhere["serial"] = "ELSEWHERE";
  elsewhere.erase("randr_output");
  entries.push_back(elsewhere);
  SessionOptions options;
  options.displays = [entries] { return entries; };
  options.support_folder = folder / "support";
  Session session(options);
  Profiles profiles(session, system_profile_backend(options));
  const Bytes icc = ov::testing::matrix_profile("run");
  const auto install = [&](const Json& entry) {
    // Run again for every install, so the one run belongs to whichever display is being installed.
    session.runs["run"] = RunRecord{display_key(entry), 6, ""};
    return profiles.install(
        {{"display", entry}, {"run_id", "run"}, {"name", ""}, {"icc_base64", base64(icc)}});
  };

  install(entries[0]);
  EXPECT_EQ(client.output_property(output), text(icc));
  // Removing both properties by hand leaves the server as a restart would, while the host's record
  // of the install remains. The XSync makes sure that they are gone before the restore looks.
  XDeleteProperty(client.x, client.root(), XInternAtom(client.x, "_ICC_PROFILE", False));
  XRRDeleteOutputProperty(client.x, output, XInternAtom(client.x, "_ICC_PROFILE", False));
  XSync(client.x, False);
  EXPECT_EQ(profiles.restore({{"display", entries[0]}})["restored"], "the system's default");
  EXPECT_EQ(client.output_property(output), std::nullopt);
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), std::nullopt);

  install(entries[0]);
  std::string error;
  try {
    install(elsewhere);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "display RIGHT is not on the X display " + server.name());
  // RIGHT fails without falling back on another monitor: the first one keeps its profile, and no
  // second property was made.
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(icc));
  EXPECT_EQ(client.root_property("_ICC_PROFILE_1"), std::nullopt);
}

TEST(ProfilesOnXvfb, ColordThatRefusesKeepsItsDefaultOrHangsIsLoggedAsItIs) {
  ov::testing::Xvfb server;
  ov::testing::SessionBus bus;
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const OnServer on(server, "ov-profiles-colord-standin-", bus.address());
  const fs::path& folder = on.folder;

  Client client(server.name());
  ASSERT_NE(client.x, nullptr);
  const RROutput output = client.first_output();
  ASSERT_NE(output, None);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(client.x, client.root());
  XRROutputInfo* info = XRRGetOutputInfo(client.x, resources, output);
  const std::string output_name(info->name, static_cast<std::size_t>(info->nameLen));
  XRRFreeOutputInfo(info);
  XRRFreeScreenResources(resources);
  client.add_monitor("LEFT", 0, output);
  StandInColord colord(bus.address(), output_name);
  const std::string own = "/usr/share/color/icc/operator.icc";
  colord.give_default("operator", own);

  // What the host logs about colord.
  std::ostringstream log;
  // Adds a sink that writes to `log` and takes the last sink off at the end, so no other sink may
  // be added after it and left there. `log` is declared first and so outlives this.
  struct Listening {
    explicit Listening(std::ostringstream& log) {
      get_logger("display_patch")
          ->sinks()
          .push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    }
    ~Listening() { get_logger("display_patch")->sinks().pop_back(); }
  } listening(log);
  // Returns what was logged since the last call and empties the stream, so that each check sees
  // only its own step's lines and not those of an earlier one.
  const auto said = [&] {
    const std::string text = log.str();
    log.str("");
    return text;
  };

  SessionOptions options;
  const std::vector<Json> entries = inventory(server);
  ASSERT_FALSE(entries.empty());
  options.displays = [entries] { return entries; };
  options.support_folder = folder / "support";
  Session session(options);
  Profiles profiles(session, system_profile_backend(options));
  const Json left = entries[0];
  session.runs["left"] = RunRecord{display_key(left), 6, ""};
  const Bytes icc = ov::testing::matrix_profile("run");
  const auto install = [&] {
    return profiles.install({{"display", left},
                             {"run_id", "left"},
                             {"name", "panel.icc"},
                             {"icc_base64", base64(icc)}});
  };
  const std::string installed = (folder / "data" / "icc" / "panel.icc").string();

  // Refused: the install stands on the X properties, and the log says colord did not take it.
  colord.refuse = true;
  EXPECT_EQ(install()["installed"], installed);
  EXPECT_EQ(client.output_property(output), text(icc));
  EXPECT_NE(said().find("did not take " + installed + ": not allowed"), std::string::npos);
  EXPECT_EQ(colord.default_file(), own);

  // Answered, yet another default kept: the log says which.
  colord.refuse = false;
  colord.keep_default = true;
  install();
  EXPECT_NE(said().find("was asked to make " + installed + " the default profile of " +
                        StandInColord::DEVICE + ", but holds " + own),
            std::string::npos);

  // Taken: still the default once the host's connections are gone.
  colord.keep_default = false;
  install();
  // A "temp" profile would pass the next check while the host is still connected and vanish
  // afterwards. Waiting for the connections to close proves that the profile stays.
  ASSERT_TRUE(colord.wait_until_callers_gone());
  EXPECT_EQ(colord.default_file(), installed);
  const std::vector<std::string> calls = colord.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "CreateProfileWithFd normal panel.icc"),
            calls.end());
  EXPECT_NE(said().find(installed + " is the default profile of"), std::string::npos);
  // The kept record goes back to before the first of the three installs, so the operator's profile
  // becomes colord's default again.
  profiles.restore({{"display", left}});
  ASSERT_TRUE(colord.wait_until_callers_gone());
  EXPECT_EQ(colord.default_file(), own);
  EXPECT_NE(said().find("whose default is now " + own), std::string::npos);

  // A colord that never answers holds neither command up for good.
  colord.hang = true;
  // The install still succeeds through the X properties. The lookup that is never answered is
  // logged in the same words as a device that colord does not have.
  EXPECT_EQ(install()["installed"], installed);
  EXPECT_NE(said().find("colord has no device for output " + output_name), std::string::npos);
  profiles.restore({{"display", left}});
  // The output had no profile before the test's installs, so a restore that works without colord
  // leaves the property unset.
  EXPECT_EQ(client.output_property(output), std::nullopt);
}

}  // namespace
}  // namespace ov
