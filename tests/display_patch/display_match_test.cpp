// Display keys, safe names, the matching of the page's display, the positions file, and the
// OS profile record.
#include "display_patch/display_match.h"

// gtest before Xlib, whose None macro clashes with it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "display_patch/os_profile.h"
#include "display_patch/positions.h"
#include "displays/displays_linux.h"
#include "displays/edid_fixture.h"
#include "support/xvfb_server.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// The key is manufacturer, model and serial joined by colons. A serial of "0" or "" is dropped
// with its colon, so two units without a real serial share "ABC:XY27Q". Null and absent fields
// read as empty text, which leaves ":" even when a device is given, and numbers become text: 27
// and 5 give "ABC:27:5".
TEST(DisplayKey, NamesTheMonitorNotTheConnection) {
  const std::pair<Json, std::string> cases[] = {
      {{{"manufacturer", "ABC"}, {"model", "XY27Q"}, {"serial", "12AB34"}}, "ABC:XY27Q:12AB34"},
      {{{"manufacturer", "ABC"}, {"model", "XY27Q"}, {"serial", "0"}}, "ABC:XY27Q"},
      {{{"manufacturer", "ABC"}, {"model", "XY27Q"}, {"serial", ""}}, "ABC:XY27Q"},
      {{{"manufacturer", nullptr}, {"device", "DP-1"}}, ":"},
      {Json(), ":"},
      {{{"manufacturer", "ABC"}, {"model", 27}, {"serial", 5}}, "ABC:27:5"},
  };
  for (const auto& [entry, key] : cases)
    EXPECT_EQ(display_key(entry), key) << entry.dump();
}

// Dots, hyphens and underscores survive but separators do not: "a/../b\\c" becomes "a_.._b_c", a
// single path component. Replacement works on characters rather than bytes, so multi-byte letters
// stay whole, while the byte 0xFF, which is not valid UTF-8, turns into one underscore. Empty text
// falls back to "display" so that a name is left.
TEST(SafeName, KeepsLettersAndDigitsOfAnyScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC:XY27Q:12AB34", "ABC_XY27Q_12AB34"},
      {"Écran-1_a.b", "Écran-1_a.b"},
      {"显示器 2", "显示器_2"},
      {"a/../b\\c", "a_.._b_c"},
      {"", "display"},
      {"\xff", "_"},
  };
  for (const auto& [text, safe] : cases)
    EXPECT_EQ(safe_name(text), safe) << text;
}

const Json A1 = {{"device", "DP-1"}, {"manufacturer", "ABC"}, {"model", "M"}, {"serial", "1"}};
const Json B = {{"device", "DP-2"}, {"manufacturer", "DEF"}, {"model", "N"}};

// Returns the message of the PatchError, or the matched entry as JSON when nothing is thrown, so
// an unexpected match fails the comparison and shows which display was chosen.
std::string error_of(const Json& page, const std::vector<Json>& live) {
  try {
    return resolve_display(page, live).dump();
  } catch (const PatchError& e) {
    return e.what();
  }
}

TEST(ResolveDisplay, MatchesDeviceAndKeyThenKeyAloneAndNothingWeaker) {
  // Null and an empty object both mean that the page named no display. That is accepted while
  // exactly one is live; with two or none the same message asks for an entry.
  EXPECT_EQ(resolve_display(Json(), {B}), B);
  EXPECT_EQ(resolve_display(Json::object(), {B}), B);
  EXPECT_EQ(error_of(Json(), {A1, B}),
            "say which display: send the entry of the displays reply the patch is for");
  EXPECT_EQ(error_of(Json(), {}),
            "say which display: send the entry of the displays reply the patch is for");
  EXPECT_EQ(resolve_display(B, {A1, B}), B);
  // The device name changed, the monitor is attached once: found.
  Json moved = A1;
  moved["device"] = "HDMI-1";
  EXPECT_EQ(resolve_display(A1, {moved, B}), moved);
  // The same monitor model twice, neither on the page's device: no guess.
  Json twin = moved;
  twin["device"] = "HDMI-2";
  // The page's DP-1 is gone and the key ABC:M:1 fits both entries, so the key alone cannot decide.
  // The message carries the key, not the device name.
  EXPECT_EQ(error_of(A1, {moved, twin}), "display ABC:M:1 is not attached now");
  // Devices compare as text (macOS display ids are numbers).
  const Json mac = {{"device", 69733382}, {"manufacturer", "APP"}, {"model", "Studio"}};
  Json page = mac;
  // Both live entries have the key APP:Studio, so the device has to decide: the text "69733382"
  // must equal the number 69733382, or the match would be ambiguous.
  page["device"] = "69733382";
  EXPECT_EQ(resolve_display(
                page, {mac, Json{{"device", 1}, {"manufacturer", "APP"}, {"model", "Studio"}}}),
            mac);
}

// Two RandR monitors on Xvfb, read by the Linux enumeration; then the same monitor under a
// new name after a rearrangement.
TEST(ResolveDisplay, FollowsAMonitorAcrossARearrangementOnXvfb) {
  ov::testing::Xvfb server;
  ::Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  const Window root = DefaultRootWindow(x);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, root);
  ASSERT_GE(resources->noutput, 1);
  // The id is copied out because the outputs array is freed together with the resources.
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  // The vendor bytes pack three five-bit letters: 0x06AF holds 1, 21 and 15, which is AUO, the
  // first part of the key expected below.
  const auto edid =
      ov::testing::EdidBuilder().vendor(0x06, 0xAF).name("PANEL").serial("S1").bytes();
  // The EDID is attached to the output, not to a RandR monitor, so it follows the output into
  // whichever monitor is later built on it. With format 8 the element count equals the byte count.
  XRRChangeOutputProperty(x, output, XInternAtom(x, "EDID", False), XA_INTEGER, 8, PropModeReplace,
                          edid.data(), static_cast<int>(edid.size()));
  // Defines a 960 x 1080 monitor at the given left edge. With None it gets no output and therefore
  // no EDID to identify it.
  const auto monitor = [&](const char* name, int left, RROutput out) {
    XRRMonitorInfo* m = XRRAllocateMonitor(x, out == None ? 0 : 1);
    m->name = XInternAtom(x, name, False);
    m->x = left;
    m->width = 960;
    m->height = 1080;
    m->mwidth = 240;
    m->mheight = 270;
    if (out != None)
      m->outputs[0] = out;
    XRRSetMonitor(x, root, m);
    XFree(m);
  };
  const auto live = [&] {
    // The enumeration is given the server's name, not this connection, so requests still buffered
    // here must reach the server first or it could read the old layout.
    XSync(x, False);
    std::vector<Json> entries;
    for (const DisplayEntry& e :
         displays_linux("/nonexistent/drm", read_randr(LinuxSystem{.x_display = server.name()})))
      entries.push_back(e.to_json());
    return entries;
  };
  monitor("LEFT", 0, output);
  monitor("RIGHT", 960, None);
  const std::vector<Json> before = live();
  ASSERT_EQ(before.size(), 2u);
  const Json panel = before[0];
  EXPECT_EQ(display_key(panel), "AUO:PANEL:S1");
  EXPECT_EQ(resolve_display(before[1], before)["device"], "RIGHT");
  EXPECT_EQ(resolve_display(panel, before)["device"], "LEFT");

  // Both old names go before the new layout is set. SIDE then takes the place LEFT had and the
  // panel's output moves to 960, so matching by name or by position would miss the panel; its EDID
  // key finds MAIN.
  XRRDeleteMonitor(x, root, XInternAtom(x, "LEFT", False));
  XRRDeleteMonitor(x, root, XInternAtom(x, "RIGHT", False));
  monitor("SIDE", 0, None);
  monitor("MAIN", 960, output);
  const std::vector<Json> after = live();
  const Json found = resolve_display(panel, after);
  EXPECT_EQ(found["device"], "MAIN");
  EXPECT_EQ(display_key(found), "AUO:PANEL:S1");
  XCloseDisplay(x);
}

// Gives each test a book in a folder named after the process id, cleared before and after. The
// support folder is deliberately not created, so tests start without it.
class Positions : public ::testing::Test {
 protected:
  Positions()
      : folder_(fs::temp_directory_path() / ("ov-positions-" + std::to_string(::getpid()))),
        book_(folder_ / "support" / "patch_positions.json") {
    fs::remove_all(folder_);
  }
  ~Positions() override { fs::remove_all(folder_); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next load.
  void write(const std::string& text) {
    fs::create_directories(book_.file().parent_path());
    std::ofstream(book_.file()) << text;
  }
  std::string text() const {
    std::ifstream in(book_.file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Must stay declared before book_, whose path is built from it during construction.
  fs::path folder_;
  PositionBook book_;
};

TEST_F(Positions, ReadLenientlyAndWrittenWhole) {
  EXPECT_EQ(book_.load("A:B"), std::nullopt);  // no file, no folder yet
  // Saving no position for an absent key must not create the file.
  book_.save("A:B", std::nullopt);
  EXPECT_FALSE(fs::exists(book_.file()));
  // The first real save creates the missing folder and rounds to five decimals: 0.123456789 is
  // stored as 0.12346, and 2 as 2.0.
  book_.save("A:B", Position{0.123456789, 2});
  EXPECT_EQ(text(), "{\n \"A:B\": [\n  0.12346,\n  2.0\n ]\n}");
  EXPECT_EQ(book_.load("A:B"), (Position{0.12346, 2.0}));  // used as stored; the painter clamps

  // Unusable content reads as no position instead of throwing: a wrong top-level type, null, too
  // few numbers, text in place of a number, or cut-off JSON. Extra elements are ignored, so three
  // numbers yield the first two.
  const std::pair<std::string, std::optional<Position>> files[] = {
      {"[1, 2]", std::nullopt},
      {"{\"A:B\": null}", std::nullopt},
      {"{\"A:B\": []}", std::nullopt},
      {"{\"A:B\": [\"0.1\", 0.2]}", std::nullopt},
      {"{\"A:B\": [0.1, 0.2, 0.3]}", Position{0.1, 0.2}},
      {"{\"A:B\": [0.1", std::nullopt},
  };
  for (const auto& [content, position] : files) {
    // The same book reads each new content, so load has to go back to the file rather than keep an
    // earlier result.
    write(content);
    EXPECT_EQ(book_.load("A:B"), position) << content;
  }
  // A file that is not an object is replaced by one holding only the new key; no temporary
  // file is left beside it.
  write("[1, 2]");
  book_.save("C:D", Position{0.5, 0.5});
  EXPECT_EQ(text(), "{\n \"C:D\": [\n  0.5,\n  0.5\n ]\n}");
  // With a valid object in place, saving merges: C:D must survive the addition of A:B.
  book_.save("A:B", Position{0.25, 0.75});
  EXPECT_EQ(book_.load("C:D"), (Position{0.5, 0.5}));
  EXPECT_EQ(std::distance(fs::directory_iterator(book_.file().parent_path()), {}), 1);
}

TEST_F(Positions, AFailedWriteIsIgnored) {
  // The support folder's place is taken by a file: nothing can be written there.
  fs::create_directories(folder_);
  std::ofstream(folder_ / "support") << "a file";
  EXPECT_NO_THROW(book_.save("A:B", Position{0.5, 0.5}));
  EXPECT_EQ(book_.load("A:B"), std::nullopt);
}

TEST(OsProfile, NameFingerprintAndBytes) {
  const Json entry = {{"icc_profile", "/nowhere/x.icc"}};
  // Without bytes the hash stays empty instead of being the SHA-1 of empty input, and the name is
  // still the path from the entry.
  EXPECT_EQ(os_profile(entry, {}),
            Json::parse(R"({"name":"/nowhere/x.icc","sha1":"","icc_base64":""})"));
  EXPECT_EQ(os_profile(entry), os_profile(entry, {}));  // an unreadable file gives no bytes
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  // Bytes passed in are used without a profile path, and a null entry gives an empty name. Three
  // bytes encode to four base64 characters without padding.
  EXPECT_EQ(os_profile(Json(), bytes),
            Json::parse(R"({"name":"","sha1":"a9993e364706816aba3e25717850c26c9cd0d89d",)"
                        R"("icc_base64":"YWJj"})"));
  const fs::path file = fs::temp_directory_path() / ("ov-profile-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << "abcd";
  // Without a bytes argument the profile is read from the entry's path. Four bytes leave one over
  // after the first group of three, hence the "==" padding.
  EXPECT_EQ(os_profile({{"icc_profile", file.string()}})["icc_base64"], "YWJjZA==");
  fs::remove(file);
}

}  // namespace
}  // namespace ov
