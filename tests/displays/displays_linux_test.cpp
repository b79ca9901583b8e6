// Linux display enumeration: DRM fixture trees, the RandR merge, and RandR on a real Xvfb.
#include <gtest/gtest.h>

#include "displays/displays_linux.h"

// Xlib's macros (None, Bool, Status) must come after GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "base/errors.h"
#include "edid_fixture.h"
#include "platform/sha1.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

extern char** environ;

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::EdidBuilder;
using testing::TempDir;
using testing::Xvfb;

// Creates the folders above the file, so a test builds a connector's folder simply by writing its
// status and edid. Binary mode keeps the EDID bytes unchanged.
void write(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void write(const fs::path& path, const std::string& text) {
  write(path, Bytes(text.begin(), text.end()));
}

// The vendor bytes 0x10AC pack three letters of five bits each, 4, 5 and 12, which is DEL. The
// year is stored as an offset from 1990, so 33 means 2023, and product 0x4242 appears in the JSON
// as 16962.
const Bytes DELL = EdidBuilder()
                       .vendor(0x10, 0xAC)
                       .product(0x4242)
                       .week_year(3, 33)
                       .timing(3840, 2160)
                       .name("U2723QE")
                       .serial("ABC123")
                       .bytes();
// 0x4C2D unpacks to 19, 1 and 13, which is SAM. This EDID has no name or serial text, only the
// number 257, so it exercises the fallbacks for both.
const Bytes SAMSUNG =
    EdidBuilder().vendor(0x4C, 0x2D).product(0x0F00).serial_number(257).timing(2560, 1440).bytes();

// card0-DP-1, card0-DP-10 and card0-DP-2 connected, with a disconnected, a broken, an
// unreadable and a non-connector entry around them.
class DrmTree : public ::testing::Test {
 protected:
  // Each entry differs from a good one in a single respect, so a connector that is wrongly listed
  // or dropped points to the rule that failed.
  void SetUp() override {
    const fs::path& root = dir_.path();
    write(root / "card0-DP-1" / "status", "connected\n");
    write(root / "card0-DP-1" / "edid", DELL);
    // The status is compared without the blanks and the newline around it.
    write(root / "card0-DP-10" / "status", "  connected \n");
    write(root / "card0-DP-10" / "edid", Bytes(EdidBuilder().bytes()));
    write(root / "card0-DP-2" / "status", "connected\n");
    write(root / "card0-DP-2" / "edid", SAMSUNG);
    // The EDID beside it is valid, so the status alone must keep this connector out.
    write(root / "card0-HDMI-A-1" / "status", "disconnected\n");
    write(root / "card0-HDMI-A-1" / "edid", DELL);
    write(root / "card1-eDP-1" / "status", "connected\n");
    write(root / "card1-eDP-1" / "edid", std::string());  // empty: still listed
    write(root / "card1-DP-3" / "status", "connected\n");
    // 127 bytes is one short of an EDID's 128-byte base block.
    write(root / "card1-DP-3" / "edid", Bytes(127, 0x00));   // not an EDID: still listed
    fs::create_directories(root / "card1-DP-4" / "status");  // unreadable status
    // The status above is a folder, which can't be read as a file even by root, whom permission
    // bits would not stop. The good EDID here must not be enough to list the connector.
    write(root / "card1-DP-4" / "edid", DELL);
    write(root / "card1-DP-5" / "status", "connected\n");
    fs::create_symlink(root / "missing", root / "card1-DP-5" / "edid");  // unreadable EDID
    write(root / "card1-DP-6" / "status", "connected\n");                // no EDID file at all
    // The card's own folder holds a good status and EDID, so only its name, which has no connector
    // part, tells it from a connector.
    write(root / "card0" / "status", "connected\n");
    write(root / "card0" / "edid", DELL);
    write(root / "version", "drm 1.1.0\n");
  }
  TempDir dir_;
};

// Names are ordered as text, which puts DP-10 before DP-2. An EDID file that is empty or malformed
// still gives an entry, while a connector whose status or EDID can't be read at all gives none.
TEST_F(DrmTree, ConnectedConnectorsInNameOrder) {
  const auto entries = displays_linux(dir_.path(), std::nullopt);
  std::vector<std::string> devices;
  for (const auto& e : entries)
    devices.push_back(e.device);
  EXPECT_EQ(devices, (std::vector<std::string>{"card0-DP-1", "card0-DP-10", "card0-DP-2",
                                               "card1-DP-3", "card1-eDP-1"}));
  // Without RandR nothing says which display is the main one, so the first in the list is marked
  // primary.
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].primary, i == 0);

  // Without RandR data bounds is null, and the keys for scale, framebuffer, native size and
  // profile hash are left out rather than filled with defaults.
  EXPECT_EQ(encode_compact(entries[0].to_json()),
            R"({"device":"card0-DP-1","adapter":"","name":"U2723QE","manufacturer":"DEL",)"
            R"("model":"U2723QE","serial":"ABC123","product_code":16962,"year":2023,)"
            R"("pnp_id":"","icc_profile":"","bounds":null,"primary":true})");
  // An EDID without a name is named after its folder; numeric serial 0 gives empty text.
  EXPECT_EQ(entries[1].name, "card0-DP-10");
  // A letter code of 1 stands for A, so a vendor code of 0 decodes to three characters just before
  // A, which are "@".
  EXPECT_EQ(entries[1].manufacturer, "@@@");
  // This panel has no serial text, so its number 257 is given as text. The number is not used as a
  // model or name: the model stays empty and the name comes from the folder.
  EXPECT_EQ(entries[2].serial, "257");
  EXPECT_EQ(entries[2].model, "");
  EXPECT_EQ(entries[2].name, "card0-DP-2");
  // Connected without a usable EDID: an entry named after its folder, identity empty.
  for (const auto* e : {&entries[3], &entries[4]}) {
    EXPECT_EQ(e->name, e->device);
    EXPECT_EQ(e->manufacturer, "");
    EXPECT_EQ(e->model, "");
    EXPECT_EQ(e->serial, "");
    EXPECT_EQ(e->product_code, std::nullopt);
    EXPECT_EQ(e->year, std::nullopt);
  }
}

TEST(DisplaysLinux, MissingRootIsEmpty) {
  EXPECT_TRUE(displays_linux("/nonexistent/drm", std::nullopt).empty());
}

// Two DRM connectors; RandR shows the Samsung panel on DP-2 (primary monitor, own profile)
// and the Dell on DP-1 (a root window profile), plus an output with no DRM connector.
RandrScreen two_outputs() {
  RandrScreen screen;
  // The Dell is drawn at 3008 x 1692 although its native size is 3840 x 2160, so it must come out
  // as resampled; the Samsung runs at its native size.
  screen.outputs = {
      {"DP-1", true, DELL, {}, Rect{0, 0, 3008, 1692}, Size{3840, 2160}},
      {"DP-2", true, SAMSUNG, {1, 2, 3}, Rect{3008, 0, 2560, 1440}, Size{2560, 1440}},
      {"HDMI-1", false, {}, {}, std::nullopt, std::nullopt},
  };
  screen.monitors = {
      {"DP-2", Rect{3008, 0, 2560, 1440}, true, {"DP-2"}},
      {"DP-1", Rect{0, 0, 3008, 1692}, false, {"DP-1"}},
  };
  // Indexed like the monitors above, not like the outputs: {9, 9} belongs to monitor 0 on DP-2 and
  // {7, 7, 7} to monitor 1 on DP-1. DP-2 has a profile of its own, so {9, 9} must not show up in
  // any entry.
  screen.root_icc = {{9, 9}, {7, 7, 7}};
  return screen;
}

// The kernel's folder names and RandR's output names differ, so the EDID bytes are what ties a
// connector to its output. The third connector has an EDID that no output carries.
TEST(DisplaysLinux, DrmConnectorsMatchedToRandrByEdid) {
  TempDir dir;
  write(dir.path() / "card0-DP-1" / "status", "connected");
  write(dir.path() / "card0-DP-1" / "edid", DELL);
  write(dir.path() / "card0-DP-2" / "status", "connected");
  write(dir.path() / "card0-DP-2" / "edid", SAMSUNG);
  write(dir.path() / "card0-DP-3" / "status", "connected");
  write(dir.path() / "card0-DP-3" / "edid", Bytes(EdidBuilder().name("ELSEWHERE").bytes()));

  const auto entries = displays_linux(dir.path(), two_outputs());
  ASSERT_EQ(entries.size(), 3u);
  // With an output found, the geometry keys appear. The framebuffer is the 3008 x 1692 that
  // programs draw and the native size is the panel's, so resampled is true, and the hash is that
  // of the root profile of monitor 1.
  EXPECT_EQ(encode_compact(entries[0].to_json()),
            R"({"device":"card0-DP-1","adapter":"","name":"U2723QE","manufacturer":"DEL",)"
            R"("model":"U2723QE","serial":"ABC123","product_code":16962,"year":2023,)"
            R"("pnp_id":"","icc_profile":"","icc_sha1":")" +
                sha1_hex(Bytes{7, 7, 7}) +
                R"(","bounds":{"x":0,"y":0,"width":3008,"height":1692},"scale":1.0,)"
                R"("framebuffer":{"width":3008,"height":1692},"native":{"width":3840,)"
                R"("height":2160},"resampled":true,"primary":false,"randr_output":"DP-1"})");
  EXPECT_EQ(entries[1].device, "card0-DP-2");
  EXPECT_EQ(entries[1].randr_output, "DP-2");
  // RandR's primary monitor overrides the rule that the first connector is primary, so the second
  // entry has the mark here and the first does not.
  EXPECT_TRUE(entries[1].primary);
  EXPECT_FALSE(entries[1].resampled);
  EXPECT_EQ(entries[1].icc_sha1, sha1_hex(Bytes{1, 2, 3}));  // the output's own profile wins
  // A connector RandR does not show: identity only, no geometry, not primary.
  EXPECT_EQ(entries[2].name, "ELSEWHERE");
  EXPECT_EQ(entries[2].randr_output, "");
  EXPECT_EQ(entries[2].bounds, std::nullopt);
  EXPECT_EQ(entries[2].framebuffer, std::nullopt);
  EXPECT_EQ(entries[2].icc_sha1, "");
  EXPECT_FALSE(entries[2].primary);
}

// Two panels with the same EDID can't be told apart by it. An output that has been matched is not
// given out again, so the second connector gets the second output and not the first one twice.
TEST(DisplaysLinux, IdenticalPanelsMatchDistinctOutputs) {
  TempDir dir;
  for (const char* name : {"card0-DP-1", "card0-DP-2"}) {
    write(dir.path() / name / "status", "connected");
    write(dir.path() / name / "edid", SAMSUNG);
  }
  RandrScreen screen;
  screen.outputs = {{"A", true, SAMSUNG, {}, Rect{0, 0, 10, 10}, std::nullopt},
                    {"B", true, SAMSUNG, {}, Rect{10, 0, 10, 10}, std::nullopt}};
  const auto entries = displays_linux(dir.path(), screen);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].randr_output, "A");
  EXPECT_EQ(entries[1].randr_output, "B");
  EXPECT_EQ(entries[1].bounds, (Rect{10, 0, 10, 10}));
  // No monitors: RandR names no primary, so the first connected connector stays primary.
  EXPECT_TRUE(entries[0].primary);
  EXPECT_FALSE(entries[1].primary);
}

// With no connectors to start from, the list is made from the monitors in RandR's order, so DP-2
// comes first although the outputs begin with DP-1.
TEST(DisplaysLinux, WithoutDrmRandrMonitorsAreListed) {
  const auto entries = displays_linux("/nonexistent/drm", two_outputs());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].device, "DP-2");
  EXPECT_EQ(entries[0].manufacturer, "SAM");
  // The Samsung's EDID has no name, so the monitor's name stands in, as the folder's name does for
  // a connector.
  EXPECT_EQ(entries[0].name, "DP-2");
  EXPECT_TRUE(entries[0].primary);
  EXPECT_EQ(entries[1].device, "DP-1");
  EXPECT_EQ(entries[1].name, "U2723QE");
  EXPECT_EQ(entries[1].icc_sha1, sha1_hex(Bytes{7, 7, 7}));
  // No value at all, unlike the empty text for a connector without an output: this entry is itself
  // the RandR monitor, so there is no match to report.
  EXPECT_EQ(entries[1].randr_output, std::nullopt);
}

// A Wayland session: Xwayland's outputs carry no EDID and lie at the compositor's logical
// positions; the compositor names each output by its connector.
struct CompositorCase {
  const char* what;
  std::vector<CompositorOutput> compositor;  // DP-1 shows the Dell, DP-2 the Samsung
  std::vector<Rect> xwayland;                // XWAYLAND0, XWAYLAND1, ... in that order
  // Per connector DP-1, DP-2: the Xwayland output, scale and resampled.
  std::vector<std::tuple<std::string, double, bool>> expected;
};

class CompositorMatch : public ::testing::TestWithParam<CompositorCase> {};

// The match takes two steps: the connector's name leads to the compositor's output, and the
// logical rectangle of that output leads to the Xwayland output at the same place.
TEST_P(CompositorMatch, ConnectorsFindTheirXwaylandOutputs) {
  const CompositorCase& c = GetParam();
  TempDir dir;
  write(dir.path() / "card1-DP-1" / "status", "connected");
  write(dir.path() / "card1-DP-1" / "edid", DELL);
  write(dir.path() / "card1-DP-2" / "status", "connected");
  write(dir.path() / "card1-DP-2" / "edid", SAMSUNG);
  RandrScreen screen;
  for (std::size_t i = 0; i < c.xwayland.size(); ++i) {
    const std::string name = "XWAYLAND" + std::to_string(i);
    // The EDID is left empty, as under Xwayland, so matching by EDID can't succeed and the result
    // has to come from the compositor's data.
    screen.outputs.push_back({name, true, {}, {}, c.xwayland[i], std::nullopt});
    // The second Xwayland output is the primary one, so a correct primary mark can't come from
    // simply taking the first entry.
    screen.monitors.push_back({name, c.xwayland[i], i == 1, {name}});
  }
  screen.compositor = c.compositor;

  const auto entries = displays_linux(dir.path(), screen);
  ASSERT_EQ(entries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Entries come in name order, DP-1 before DP-2, which is the order of the expected tuples
    // whatever order the compositor lists its outputs in.
    const auto& [output, scale, resampled] = c.expected[i];
    SCOPED_TRACE(entries[i].device);
    EXPECT_EQ(entries[i].randr_output, output);
    EXPECT_DOUBLE_EQ(entries[i].scale, scale);
    EXPECT_EQ(entries[i].resampled, resampled);
    // An empty name in a case means that the connector has no Xwayland output and so no bounds.
    if (!output.empty()) {
      // The last character of the name is the index, so XWAYLAND1 gives 1. This holds for up to
      // ten outputs.
      const Rect& shown = c.xwayland[output.back() - '0'];
      EXPECT_EQ(entries[i].bounds, shown);
      // The framebuffer is the size that X clients draw, not the mode of the panel: in the
      // fractional case 2560 x 1440 on a 3840 x 2160 panel.
      EXPECT_EQ(entries[i].framebuffer, (Size{shown.width, shown.height}));
      EXPECT_EQ(entries[i].primary, output == "XWAYLAND1");
    } else {
      EXPECT_EQ(entries[i].bounds, std::nullopt);
    }
  }
  // The identity is the connector's EDID's.
  EXPECT_EQ(entries[0].model, "U2723QE");
  EXPECT_EQ(entries[1].manufacturer, "SAM");
}

// Fills in what the cases share. The transform counts as in Wayland's wl_output: 0 is upright and
// 1 is a quarter turn.
CompositorOutput compositor_output(const char* name, Rect logical, Size mode, int transform = 0) {
  return {name, "", "", "", logical, mode, 1, transform};
}

// Scale compares the mode with the logical size: 3840 / 2560 = 1.5 in the fractional case.
// Resampled also looks at the panel's native size, so the Dell at 1920 x 1080 has scale 1.0 and is
// still resampled. For the portrait case the mode 2560 x 1440 is turned to 1440 x 2560 before
// comparing, which gives scale 1.0 and no resampling.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositorMatch,
    ::testing::Values(
        CompositorCase{"scale 1",
                       {compositor_output("DP-1", {0, 0, 3840, 2160}, {3840, 2160}),
                        compositor_output("DP-2", {3840, 0, 2560, 1440}, {2560, 1440})},
                       {{0, 0, 3840, 2160}, {3840, 0, 2560, 1440}},
                       {{"XWAYLAND0", 1.0, false}, {"XWAYLAND1", 1.0, false}}},
        // Xwayland numbers its outputs in its own order: the position decides.
        CompositorCase{"outputs in another order",
                       {compositor_output("DP-2", {3840, 0, 2560, 1440}, {2560, 1440}),
                        compositor_output("DP-1", {0, 0, 3840, 2160}, {3840, 2160})},
                       {{3840, 0, 2560, 1440}, {0, 0, 3840, 2160}},
                       {{"XWAYLAND1", 1.0, false}, {"XWAYLAND0", 1.0, false}}},
        // X clients draw 2560 x 1440 and the compositor scales it up to the panel's mode.
        CompositorCase{"fractional scale",
                       {compositor_output("DP-1", {0, 0, 2560, 1440}, {3840, 2160}),
                        compositor_output("DP-2", {2560, 0, 2560, 1440}, {2560, 1440})},
                       {{0, 0, 2560, 1440}, {2560, 0, 2560, 1440}},
                       {{"XWAYLAND0", 1.5, true}, {"XWAYLAND1", 1.0, false}}},
        // The Dell runs a mode below its native size; the Samsung is turned to portrait.
        CompositorCase{"other mode, portrait",
                       {compositor_output("DP-1", {0, 0, 1920, 1080}, {1920, 1080}),
                        compositor_output("DP-2", {1920, 0, 1440, 2560}, {2560, 1440}, 1)},
                       {{0, 0, 1920, 1080}, {1920, 0, 1440, 2560}},
                       {{"XWAYLAND0", 1.0, true}, {"XWAYLAND1", 1.0, false}}},
        // A compositor output named for no connector, and a connector the compositor does not
        // show: neither borrows the other's output.
        CompositorCase{"unknown names",
                       {compositor_output("HDMI-A-1", {0, 0, 3840, 2160}, {3840, 2160}),
                        compositor_output("DP-2", {3840, 0, 2560, 1440}, {2560, 1440})},
                       {{0, 0, 3840, 2160}, {3840, 0, 2560, 1440}},
                       {{"", 1.0, false}, {"XWAYLAND1", 1.0, false}}}),
    [](const auto& info) {
      // GoogleTest does not accept spaces or commas in a test name, so "other mode, portrait"
      // becomes other_mode__portrait.
      std::string name = info.param.what;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

// With neither connectors nor EDIDs, the compositor's outputs supply the list, its order and the
// identities, and Xwayland adds the geometry and the primary mark.
TEST(DisplaysLinux, WithoutDrmEachCompositorOutputIsItsOwnDisplay) {
  // Two virtual monitors of one make and model, as mutter makes them.
  RandrScreen screen;
  screen.outputs = {{"XWAYLAND0", true, {}, {}, Rect{0, 0, 1024, 768}, std::nullopt},
                    {"XWAYLAND1", true, {}, {}, Rect{1024, 0, 800, 600}, std::nullopt}};
  screen.monitors = {{"XWAYLAND0", Rect{0, 0, 1024, 768}, true, {"XWAYLAND0"}},
                     {"XWAYLAND1", Rect{1024, 0, 800, 600}, false, {"XWAYLAND1"}}};
  // Listed in the opposite order to the Xwayland outputs, so a match by index would give each
  // monitor the other's rectangle.
  for (const auto& [name, logical] :
       {std::pair{"Meta-1", Rect{1024, 0, 800, 600}}, std::pair{"Meta-0", Rect{0, 0, 1024, 768}}}) {
    screen.compositor.push_back({name, "Virtual monitor", "MetaVendor", "MetaVirtualMonitor",
                                 logical, Size{logical.width, logical.height}, 1, 0});
  }
  const auto entries = displays_linux("/nonexistent/drm", screen);
  ASSERT_EQ(entries.size(), 2u);
  // Meta-1 lies at x 1024 and is therefore XWAYLAND1. Its serial is the connector name, because
  // make and model are the same for both monitors.
  EXPECT_EQ(
      encode_compact(entries[0].to_json()),
      R"({"device":"Meta-1","adapter":"","name":"Virtual monitor","manufacturer":"MetaVendor",)"
      R"("model":"MetaVirtualMonitor","serial":"Meta-1","product_code":null,"year":null,)"
      R"("pnp_id":"","icc_profile":"","icc_sha1":"","bounds":{"x":1024,"y":0,"width":800,)"
      R"("height":600},"scale":1.0,"framebuffer":{"width":800,"height":600},)"
      R"("native":{"width":800,"height":600},"resampled":false,"primary":false,)"
      R"("randr_output":"XWAYLAND1"})");
  EXPECT_EQ(entries[1].device, "Meta-0");
  EXPECT_EQ(entries[1].randr_output, "XWAYLAND0");
  EXPECT_TRUE(entries[1].primary);
  // The serial is all that tells the two identities apart, so equal serials would make them one
  // display to whatever identifies a display by make, model and serial.
  EXPECT_NE(entries[0].serial, entries[1].serial);
}

// Sets a property on an output the way a driver publishes its EDID. The format is 8 bits, so the
// element count is the number of bytes; with False the atom is created if it does not exist yet.
void set_output_property(::Display* display, RROutput output, const char* name,
                         const Bytes& bytes) {
  const Atom property = XInternAtom(display, name, False);
  XRRChangeOutputProperty(display, output, property, XA_INTEGER, 8, PropModeReplace, bytes.data(),
                          static_cast<int>(bytes.size()));
}

// Defines a RandR monitor covering part of the screen, at 4 pixels per millimetre: 960 wide gives
// 240 mm and 1080 high gives 270 mm. With None it is a monitor without an output, so there is
// nowhere to read an EDID from.
void add_monitor(::Display* display, const char* name, int x, int width, RROutput output) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, output == None ? 0 : 1);
  monitor->name = XInternAtom(display, name, False);
  monitor->x = x;
  monitor->y = 0;
  monitor->width = width;
  monitor->height = 1080;
  monitor->mwidth = width / 4;
  monitor->mheight = 270;
  if (output != None)
    monitor->outputs[0] = output;
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  // The server has been sent its own copy by the call above, so the structure is freed here.
  XFree(monitor);
}

// Checks the reader against a real server: one output is split into two monitors, and only the
// left one owns the output and its EDID.
TEST(RandrOnXvfb, TwoMonitorsOneWithAnEdid) {
  Xvfb server;
  ::Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  ASSERT_GE(resources->noutput, 1);
  // The id is copied out before the resources are freed, since the outputs array belongs to them.
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  const Bytes edid =
      EdidBuilder().vendor(0x06, 0xAF).name("PANEL").serial("S1").timing(1920, 1080).bytes();
  set_output_property(display, output, "EDID", edid);
  add_monitor(display, "LEFT", 0, 960, output);
  add_monitor(display, "RIGHT", 960, 960, None);
  const Bytes right_profile(300, 0x5A);
  // By X convention the profile of the first monitor is in _ICC_PROFILE and that of monitor n in
  // _ICC_PROFILE_n, so this one belongs to RIGHT and LEFT must stay without a profile.
  XChangeProperty(display, root, XInternAtom(display, "_ICC_PROFILE_1", False), XA_CARDINAL, 8,
                  PropModeReplace, right_profile.data(), static_cast<int>(right_profile.size()));
  // read_randr opens a connection of its own. Without waiting here, it could look at the server
  // before the requests buffered on this connection have been carried out.
  XSync(display, False);

  const auto screen = read_randr(LinuxSystem{.x_display = server.name()});
  ASSERT_TRUE(screen);
  // Two monitors but a single output: RIGHT exists only in the monitor list.
  ASSERT_EQ(screen->outputs.size(), 1u);
  EXPECT_EQ(screen->outputs[0].edid, edid);
  const auto entries = displays_linux("/nonexistent/drm", screen);
  ASSERT_EQ(entries.size(), 2u);
  // The EDID gives a native size of 1920 x 1080 while LEFT covers 960 x 1080, so it counts as
  // resampled.
  EXPECT_EQ(encode_compact(entries[0].to_json()),
            R"({"device":"LEFT","adapter":"","name":"PANEL","manufacturer":"AUO",)"
            R"("model":"PANEL","serial":"S1","product_code":0,"year":null,"pnp_id":"",)"
            R"("icc_profile":"","icc_sha1":"","bounds":{"x":0,"y":0,"width":960,"height":1080},)"
            R"("scale":1.0,"framebuffer":{"width":960,"height":1080},"native":{"width":1920,)"
            R"("height":1080},"resampled":true,"primary":true})");
  // A monitor without an output has no EDID, so its name serves as the device and the display name
  // and the manufacturer is empty. Its bounds and profile are still found.
  EXPECT_EQ(entries[1].device, "RIGHT");
  EXPECT_EQ(entries[1].name, "RIGHT");
  EXPECT_EQ(entries[1].manufacturer, "");
  EXPECT_EQ(entries[1].bounds, (Rect{960, 0, 960, 1080}));
  EXPECT_EQ(entries[1].icc_sha1, sha1_hex(right_profile));
  EXPECT_FALSE(entries[1].primary);
  XCloseDisplay(display);
}

// A Wayland session the inventory cannot reach (no compositor on the socket, no client
// library) leaves the X view as it is: no note, no error.
TEST(RandrOnXvfb, AnUnreachableCompositorAddsNothing) {
  Xvfb server;
  // The view without a compositor is the yardstick for both attempts below.
  const auto plain = read_randr(LinuxSystem{.x_display = server.name()});
  ASSERT_TRUE(plain);
  // The first pass loads the real client library and finds no socket; the second can't load the
  // library at all.
  for (const char* library : {WAYLAND_LIBRARY, "libov-missing-wayland.so.0"}) {
    SCOPED_TRACE(library);
    const auto screen = read_randr(LinuxSystem{.x_display = server.name(),
                                               .wayland_display = "ov-no-such-compositor",
                                               .wayland_library = library});
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->compositor.empty());
    EXPECT_EQ(screen->outputs.size(), plain->outputs.size());
  }
}

// No server at the address gives an empty result and no error, whereas a server that is there but
// does not answer throws.
TEST(RandrOnXvfb, NoDisplayMeansNoRandr) {
  EXPECT_FALSE(read_randr(LinuxSystem{.x_display = ":999"}));
}

// Listing the folder opens a descriptor that is counted too. It is the same one extra in each
// call, so compare two results and do not read one as an exact number.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// The message of the SdkError `read` throws, or "no error".
template <typename Read>
std::string sdk_error_of(Read read) {
  // Only SdkError is turned into text. Another exception passes through and fails the test under
  // its own name.
  try {
    read();
  } catch (const SdkError& e) {
    return e.what();
  }
  return "no error";
}

// A stopped server still has its socket, so the connection does not fail outright and only the
// time limit can end the attempt.
TEST(RandrOnXvfb, StoppedServerTimesOutWithoutLeaking) {
  Xvfb server;
  server.stop();
  const LinuxSystem system{.x_display = server.name(),
                           .x_answer_time_limit = std::chrono::milliseconds(300)};
  const std::size_t before = open_descriptors();
  // Run twice to show that one timed-out attempt does not get in the way of the next.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sdk_error_of([&] { read_randr(system); }),
              "the X display " + server.name() + " did not answer within 0.3 s while connecting");
  }
  // An abandoned attempt must close what it opened, or a host that asks again and again would run
  // out of descriptors.
  EXPECT_EQ(open_descriptors(), before);
  // 0 means that there are children but none has ended. A helper process that was left unreaped
  // would give its process id here.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), 0);  // only the server is left, running
}

// A TCP display that relays to an Xvfb until the client asks for the RandR extension, and from
// then on passes nothing back: the connection is made, and a request goes unanswered.
class StallAtRandr {
 public:
  explicit StallAtRandr(const std::string& xvfb_name)
      : socket_path_("/tmp/.X11-unix/X" + xvfb_name.substr(1)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // X display number n over TCP is port 6000 + n, so display 150 is port 6150. The first free
    // number up to 249 is taken; if there is none, the name stays empty, which the test checks.
    for (int number = 150; number < 250 && name_.empty(); ++number) {
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 4) == 0) {
        name_ = "127.0.0.1:" + std::to_string(number);
      }
    }
    // Started last, when the listener and the name are set, because the thread uses the listener
    // at once.
    relaying_ = std::thread([this] { relay(); });
  }
  // Shutting the listener down wakes the thread from accept4 as well as from poll. It is closed
  // only after the join, so its number can't be reused for another file while the thread still
  // holds it.
  ~StallAtRandr() {
    ::shutdown(listener_, SHUT_RDWR);
    relaying_.join();
    ::close(listener_);
  }
  StallAtRandr(const StallAtRandr&) = delete;
  StallAtRandr& operator=(const StallAtRandr&) = delete;
  const std::string& name() const { return name_; }

 private:
  // One client at a time, until the listener is shut down.
  void relay() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        return;
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The address is zeroed and one byte is held back, so the path stays terminated.
      socket_path_.copy(address.sun_path, sizeof address.sun_path - 1);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        relay(client, server);
      ::close(server);
      ::close(client);
    }
  }

  // Copies bytes both ways until one side closes, a write falls short or something happens on the
  // listener, be it the shutdown or another client. The caller closes both sockets afterwards.
  void relay(int client, int server) {
    // Keeps everything the client has sent, so the extension's name is found even when two reads
    // split it.
    std::string asked;
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {listener_, POLLIN, 0}};
    while (::poll(fds, 3, -1) > 0 && fds[2].revents == 0) {
      char buffer[4096];
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0 || ::write(server, buffer, static_cast<std::size_t>(n)) != n)
          return;
        asked.append(buffer, static_cast<std::size_t>(n));
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0)
          return;
        // X sends an extension's name as plain text when asking for it, so RANDR appears in the
        // bytes. From then on the server's answers are still read but dropped: the client sees an
        // open connection that stays silent, not one that was closed.
        if (asked.find("RANDR") == std::string::npos &&
            ::write(client, buffer, static_cast<std::size_t>(n)) != n) {
          return;
        }
      }
    }
  }

  std::string socket_path_;
  int listener_ = -1;
  std::string name_;
  std::thread relaying_;
};

TEST(RandrOnXvfb, UnansweredRequestTimesOut) {
  Xvfb server;
  // Declared after the server and so destroyed before it, which means the relay thread has ended
  // by the time the server goes away.
  const StallAtRandr stalling(server.name());
  ASSERT_FALSE(stalling.name().empty());
  // The limit leaves a loaded machine time to connect; the relay never answers RandR.
  const LinuxSystem system{.x_display = stalling.name(),
                           .x_answer_time_limit = std::chrono::milliseconds(5000)};
  // The relay stops passing answers back from the moment the RandR request goes by; when that
  // request leaves right behind the last steps of the connection, their answers are held too,
  // and the limit strikes while connecting. Either way the reader gives up at the limit.
  const std::string error = sdk_error_of([&] { read_randr(system); });
  const std::string head = "the X display " + stalling.name() + " did not answer within 5 s while ";
  EXPECT_TRUE(error == head + "reading RandR" || error == head + "connecting") << error;
}

// Without Xlib or RandR: the DRM connectors alone, with a note when an X display is named, and
// nothing loaded when none is.
TEST(DisplaysLinux, XLibrariesLoadOnlyWhenAnXDisplayIsNamed) {
  TempDir dir;
  write(dir.path() / "card0-DP-1" / "status", "connected");
  write(dir.path() / "card0-DP-1" / "edid", DELL);
  struct Case {
    std::optional<std::string> display;
    std::string x11;
    std::string xrandr;
    std::string note;
  };
  const Case cases[] = {
      {":0", "libov-missing-x11.so.6", XRANDR_LIBRARY,
       "SdkError: cannot load libov-missing-x11.so.6: cannot open shared object file: No such "
       "file or directory"},
      {":0", X11_LIBRARY, "libov-missing-xrandr.so.2",
       "SdkError: cannot load libov-missing-xrandr.so.2: cannot open shared object file: No "
       "such file or directory"},
      {"", "libov-missing-x11.so.6", XRANDR_LIBRARY, ""},
  };
  // The entry from DRM must come out the same in each case; only the note differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x11 + " " + c.xrandr);
    const DisplayInventory inventory = displays_linux(LinuxSystem{.drm_root = dir.path(),
                                                                  .x_display = c.display,
                                                                  .x11_library = c.x11,
                                                                  .xrandr_library = c.xrandr});
    ASSERT_EQ(inventory.entries.size(), 1u);
    EXPECT_EQ(inventory.entries[0].device, "card0-DP-1");
    // Without RandR there is no geometry, and the flag says so, so that a caller does not take
    // default numbers for real ones.
    EXPECT_FALSE(inventory.entries[0].has_geometry);
    EXPECT_EQ(inventory.note, c.note);
  }
}

// read_randr throws when the server does not answer, but the full inventory turns that error into
// its note and still returns what DRM knows. A hanging X server therefore costs the geometry and
// not the list.
TEST(DisplaysLinux, StoppedXServerLeavesTheDrmEntriesWithANote) {
  Xvfb server;
  server.stop();
  TempDir dir;
  write(dir.path() / "card0-DP-1" / "status", "connected");
  write(dir.path() / "card0-DP-1" / "edid", DELL);
  const DisplayInventory inventory =
      displays_linux(LinuxSystem{.drm_root = dir.path(),
                                 .x_display = server.name(),
                                 .x_answer_time_limit = std::chrono::milliseconds(200)});
  ASSERT_EQ(inventory.entries.size(), 1u);
  EXPECT_EQ(inventory.entries[0].name, "U2723QE");
  // The note holds the error class and its message, with the limit of 200 ms written as 0.2 s.
  EXPECT_EQ(inventory.note, "SdkError: the X display " + server.name() +
                                " did not answer within 0.2 s while connecting");
}

}  // namespace
}  // namespace ov
