// Profiles on Linux for real: install and restore through the _ICC_PROFILE properties of an
// Xvfb server, read back by a second client.
#include <gtest/gtest.h>
#include <unistd.h>

// Xlib after gtest: Xlib defines Bool as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <filesystem>

#include "base/hex.h"
#include "display_patch/display_match.h"
#include "display_patch/profiles.h"
#include "display_patch/session.h"
#include "displays/displays_linux.h"
#include "displays/edid_fixture.h"
#include "icc_fixtures.h"
#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::Bytes;

// A second client of the server: sets up the monitors and reads the properties.
class Client {
 public:
  explicit Client(const std::string& name) : x(XOpenDisplay(name.c_str())) {}
  ~Client() {
    if (x != nullptr)
      XCloseDisplay(x);
  }
  Window root() const { return DefaultRootWindow(x); }
  RROutput first_output() const {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, root());
    const RROutput output = resources->noutput > 0 ? resources->outputs[0] : None;
    XRRFreeScreenResources(resources);
    return output;
  }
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
  }
  void set_root(const char* property, const Bytes& bytes) {
    XChangeProperty(x, root(), XInternAtom(x, property, False), XA_CARDINAL, 8, PropModeReplace,
                    bytes.data(), static_cast<int>(bytes.size()));
    XSync(x, False);
  }
  // A property's bytes; nullopt when it is not set.
  std::optional<std::string> root_property(const char* property) {
    XSync(x, False);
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
  std::optional<std::string> take(int status) {
    std::optional<std::string> bytes;
    if (status == Success && type != None)
      bytes = std::string(reinterpret_cast<const char*>(data), items);
    if (data != nullptr)
      XFree(data);
    data = nullptr;
    return bytes;
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
};

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ProfilesOnXvfb, InstallTwiceThenRestoreOnTwoMonitors) {
  ov::testing::Xvfb server;
  if (server.name().empty())
    GTEST_SKIP() << "Xvfb is not available";
  const fs::path folder =
      fs::temp_directory_path() / ("ov-profiles-x11-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  ov::testing::ScopedEnv display_env("DISPLAY", server.name());
  ov::testing::ScopedEnv data_env("XDG_DATA_HOME", (folder / "data").string());

  Client client(server.name());
  ASSERT_NE(client.x, nullptr);
  const RROutput output = client.first_output();
  ASSERT_NE(output, None);
  const Bytes edid =
      ov::testing::EdidBuilder().vendor(0x06, 0xAF).name("PANEL").serial("S1").bytes();
  XRRChangeOutputProperty(client.x, output, XInternAtom(client.x, "EDID", False), XA_INTEGER, 8,
                          PropModeReplace, edid.data(), static_cast<int>(edid.size()));
  client.add_monitor("LEFT", 0, output);
  client.add_monitor("RIGHT", 960, None);
  // The operator's own profile on the first monitor, as a colour manager sets it.
  const Bytes own = ov::testing::srgb_profile();
  client.set_root("_ICC_PROFILE", own);

  SessionOptions options;
  options.displays = [&server] {
    std::vector<Json> entries;
    for (const DisplayEntry& e :
         displays_linux("/nonexistent/drm", read_randr(LinuxSystem{.x_display = server.name()})))
      entries.push_back(e.to_json());
    return entries;
  };
  options.support_folder = folder / "support";
  Session session(options);
  Profiles profiles(session, system_profile_backend(options));
  const std::vector<Json> live = options.displays();
  ASSERT_EQ(live.size(), 2u);
  const Json& left = live[0];
  const Json& right = live[1];
  session.runs["left"] = RunRecord{display_key(left), 6, ""};
  session.runs["right"] = RunRecord{display_key(right), 6, ""};
  const auto install = [&](const Json& entry, const char* run, const Bytes& icc) {
    return profiles.install(
        {{"display", entry}, {"run_id", run}, {"name", ""}, {"icc_base64", base64(icc)}});
  };

  const Bytes first = ov::testing::matrix_profile("first run");
  const Bytes second = ov::testing::matrix_profile("second run", 2.4);
  const Json one = install(left, "left", first);
  const fs::path installed = one["installed"].get<std::string>();
  EXPECT_EQ(installed.parent_path(), folder / "data" / "icc");
  EXPECT_EQ(installed.filename().string().rfind("Ovalis_PANEL_", 0), 0u);
  EXPECT_TRUE(ov::testing::lcms_opens_display_profile(read_whole_file(installed)));
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(first));
  EXPECT_EQ(client.output_property(output), text(first));
  EXPECT_EQ(one["previous"]["name"], "sRGB built-in");
  EXPECT_EQ(read_whole_file(one["previous"]["copy"].get<std::string>()), text(own));

  const Json two = install(left, "left", second);
  EXPECT_EQ(two["previous"], one["previous"]);
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(second));

  // The second monitor had none: its own property, then none again.
  EXPECT_FALSE(install(right, "right", first)["previous"].contains("copy"));
  EXPECT_EQ(client.root_property("_ICC_PROFILE_1"), text(first));
  EXPECT_EQ(profiles.restore({{"display", right}})["restored"], "the system's default");
  EXPECT_EQ(client.root_property("_ICC_PROFILE_1"), std::nullopt);
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(second));

  const Json restored = profiles.restore({{"display", left}});
  EXPECT_EQ(restored["restored"], "sRGB built-in");
  EXPECT_EQ(client.root_property("_ICC_PROFILE"), text(own));
  EXPECT_EQ(client.output_property(output), text(own));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ov
