// profile_install and profile_restore on the Windows Color System path: the host's own logic
// against a stand-in for the system's colour functions, on every system (under Wine for the
// Windows build, where the real functions would end the process).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/hex.h"
#include "display_patch/display_match.h"
#include "display_patch/profiles.h"
#include "display_patch/profiles_wcs.h"
#include "display_patch/session.h"
#include "platform/files.h"
#include "profile_helpers.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::Bytes;
using ov::testing::contents;
using ov::testing::error_of;
using ov::testing::text;

// A small whole RGB display profile: a header and the matrix/TRC tags (the three colorants
// sharing one XYZ element, the three curves one identity curve), `tag` in the header's creator
// field so that two profiles differ.
Bytes display_profile(const std::string& tag) {
  // The 128-byte header and the 4-byte tag count end at 132, and six 12-byte table entries follow.
  // That puts the shared XYZ element at 204, the shared curve at 224 and the end of the profile at
  // 236.
  constexpr std::size_t XYZ_AT = 132 + 6 * 12, CURVE_AT = XYZ_AT + 20, SIZE = CURVE_AT + 12;
  Bytes icc(SIZE, 0);
  // Writes at most four bytes and leaves the rest at zero when the text is shorter. A longer text
  // is cut, so "measured" is stored as "meas", which still differs from "sRGB".
  const auto put = [&icc](std::size_t at, const std::string& four) {
    for (std::size_t i = 0; i < 4 && i < four.size(); ++i)
      icc[at + i] = static_cast<std::uint8_t>(four[i]);
  };
  // ICC numbers are big-endian, so the highest byte goes first: the size 236 becomes 00 00 00 EC.
  const auto put32 = [&icc](std::size_t at, std::size_t value) {
    for (int i = 0; i < 4; ++i)
      icc[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  put32(0, SIZE);
  put(8, std::string("\x04\x30\0\0", 4));
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  put(80, tag);
  put32(128, 6);
  const char* tags[] = {"rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"};
  // Each entry holds signature, offset and size. The fifth one, gTRC, starts at 132 + 4 * 12 = 180
  // and points at offset 224 with size 12, the same element as the other two curves.
  for (std::size_t t = 0; t < 6; ++t) {
    put(132 + t * 12, tags[t]);
    put32(132 + t * 12 + 4, t < 3 ? XYZ_AT : CURVE_AT);
    put32(132 + t * 12 + 8, t < 3 ? 20 : 12);
  }
  put(XYZ_AT, "XYZ ");
  // The count after the type signature stays zero, which the ICC format reads as the identity
  // curve, so no curve points are needed.
  put(CURVE_AT, "curv");
  return icc;
}

// Keeps the calls made and the per-user association of one monitor.
class StandInColorSystem final : public ColorSystem {
 public:
  // Knows a single device name. Any other gives nullopt, which the backend has to turn into an
  // error before it asks for anything else.
  std::optional<std::string> monitor_key(const std::string& output) override {
    calls.push_back("monitor " + output);
    if (output != "\\\\.\\DISPLAY1")
      return std::nullopt;
    return std::string("MONITOR\\ABC0001\\{4d36e96e}\\0001");
  }
  bool use_per_user_profiles(const std::string&, bool use) override {
    calls.push_back(use ? "per-user on" : "per-user off");
    per_user = use;
    return true;
  }
  // The call is noted before the refusal is looked at, so a refused step still shows in `calls`,
  // while `installed` changes only on success.
  bool install_profile(const std::string& path) override {
    calls.push_back("install " + fs::path(path).filename().string());
    if (refuse == "install")
      return fail(2);
    // The whole path is kept, not just the file name as in `calls`, so that a test can tell the
    // staged file or the kept copy from another file of the same name.
    installed = path;
    // Windows copies the file into its colour folder, over one of the same name.
    if (!color_folder.empty())
      write_file_atomically(color_folder / fs::path(path).filename(), read_whole_file(path));
    return true;
  }
  bool associate(const std::string& name, const std::string&) override {
    calls.push_back("associate " + name);
    return refuse == "associate" ? fail(5) : true;
  }
  bool set_default(const std::string&, const std::string& name) override {
    calls.push_back("default " + name);
    if (refuse == "default")
      return fail(1168);
    default_profile = name;
    return true;
  }
  unsigned long last_error() override { return error; }

  // Stores the code for a later last_error() and returns false, so a refusing method can return
  // the result directly. Success leaves `error` alone, so the code means something only after a
  // false result.
  bool fail(unsigned long code) {
    error = code;
    return false;
  }
  std::vector<std::string> calls;
  // The one step that fails: "install", "associate" or "default". When empty, no step is refused.
  std::string refuse;
  unsigned long error = 0;
  bool per_user = false;
  std::string installed, default_profile;
  fs::path color_folder;  // where installed files are copied; none when empty
};

class WindowsProfilesTest : public ::testing::Test {
 protected:
  // The folder carries the running test's name, so two tests of this fixture do not share files.
  // It is emptied first in case an interrupted run left something behind.
  WindowsProfilesTest()
      : folder_(fs::temp_directory_path() /
                ("ov-profiles-wcs-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))) {
    fs::remove_all(folder_);
  }
  ~WindowsProfilesTest() override { fs::remove_all(folder_); }

  const Json monitor = {{"device", "\\\\.\\DISPLAY1"},
                        {"manufacturer", "ABC"},
                        {"model", "XY27Q"},
                        {"serial", "12AB34"}};
  // The `displays` function reads `monitor` through `this`, so a session made from these options
  // must not outlive the fixture. Tests that need an entry with a profile path replace that
  // function.
  SessionOptions windows_options() {
    SessionOptions o;
    o.displays = [this] { return std::vector<Json>{monitor}; };
    o.profile_bytes = [](const Json&) { return std::vector<std::uint8_t>{}; };
    o.support_folder = folder_ / "support";
    return o;
  }

  fs::path folder_;
};

TEST_F(WindowsProfilesTest, InstallStagesAssignsAndRestoresTheKeptPath) {
  const fs::path own = folder_ / "color" / "operator.icm";
  write_file_atomically(own, text(display_profile("sRGB")));
  Json entry = monitor;
  entry["icc_profile"] = own.string();
  SessionOptions o = windows_options();
  // The session has to list the same entry as the command passes, with its `icc_profile`, as that
  // path is the only trace of the operator's profile here.
  o.displays = [entry] { return std::vector<Json>{entry}; };
  auto wcs = std::make_shared<StandInColorSystem>();
  Session session(o);
  Profiles profiles(session,
                    std::make_shared<WcsProfileBackend>(wcs, folder_ / "support" / "profiles"));
  // The install names run "r", so the run must be on record for this display's key beforehand.
  session.runs["r"] = RunRecord{display_key(entry), 5, ""};
  const Bytes icc = display_profile("measured");

  const Json reply = profiles.install(
      {{"display", entry}, {"run_id", "r"}, {"name", "panel.ICM"}, {"icc_base64", base64(icc)}});
  const fs::path staged = folder_ / "support" / "profiles" / "panel.ICM";
  EXPECT_EQ(reply["installed"], staged.string());
  EXPECT_EQ(reply["previous"]["path"], own.string());
  EXPECT_EQ(reply["previous"]["name"], own.string());
  EXPECT_EQ(contents(staged), text(icc));
  // The whole list is compared because the order matters: the per-user setting comes before the
  // install, and a profile is installed and associated before it becomes the default.
  EXPECT_EQ(wcs->calls,
            (std::vector<std::string>{"monitor \\\\.\\DISPLAY1", "per-user on", "install panel.ICM",
                                      "associate panel.ICM", "default panel.ICM"}));
  EXPECT_EQ(wcs->default_profile, "panel.ICM");

  // Restore after the kept file was deleted: the copy itself is associated.
  fs::remove(own);
  wcs->calls.clear();
  EXPECT_EQ(profiles.restore({{"display", entry}})["restored"], own.string());
  // With the original gone, Windows is given the path of the kept copy, but the default is still
  // set under the operator's old file name.
  EXPECT_EQ(wcs->installed, reply["previous"]["copy"]);
  EXPECT_EQ(wcs->default_profile, "operator.icm");
}

// The operator's profile in the colour folder under the name the measured one is installed
// with: the install replaces it there, and the restore hands Windows the kept copy.
TEST_F(WindowsProfilesTest, ASameNameInstallIsUndoneByTheRestore) {
  auto wcs = std::make_shared<StandInColorSystem>();
  wcs->color_folder = folder_ / "color";
  const fs::path own = wcs->color_folder / "panel.icm";
  const std::string own_bytes = text(display_profile("sRGB"));
  write_file_atomically(own, own_bytes);
  Json entry = monitor;
  entry["icc_profile"] = own.string();
  SessionOptions o = windows_options();
  o.displays = [entry] { return std::vector<Json>{entry}; };
  Session session(o);
  Profiles profiles(session,
                    std::make_shared<WcsProfileBackend>(wcs, folder_ / "support" / "profiles"));
  session.runs["r"] = RunRecord{display_key(entry), 5, ""};
  const Bytes icc = display_profile("measured");
  profiles.install(
      {{"display", entry}, {"run_id", "r"}, {"name", "panel.icm"}, {"icc_base64", base64(icc)}});
  // Shows that the operator's bytes are gone from the colour folder at this point. Without this,
  // the last check could pass on a file that was never replaced.
  EXPECT_EQ(contents(own), text(icc));
  const Json restored = profiles.restore({{"display", entry}});
  EXPECT_EQ(wcs->installed, restored["record"]["copy"]);
  EXPECT_EQ(wcs->default_profile, "panel.icm");
  EXPECT_EQ(contents(own), own_bytes);
}

TEST_F(WindowsProfilesTest, NoProfileKeptRestoresTheSystemDefault) {
  auto wcs = std::make_shared<StandInColorSystem>();
  Session session(windows_options());
  Profiles profiles(session,
                    std::make_shared<WcsProfileBackend>(wcs, folder_ / "support" / "profiles"));
  session.runs["r"] = RunRecord{display_key(monitor), 4, ""};
  const Json command = {
      {"display", monitor}, {"run_id", "r"}, {"icc_base64", base64(display_profile("sRGB"))}};
  // The entry has no `icc_profile`, so the path on record is empty, and that is what makes the
  // restore go to the system's default.
  EXPECT_EQ(profiles.install(command)["previous"]["path"], "");
  wcs->calls.clear();
  const Json reply = profiles.restore({{"display", monitor}});
  EXPECT_EQ(reply["restored"], "the system's default");
  // Nothing is installed, associated or made default on this way back: the per-user setting is
  // switched on and then off again, which leaves the system's own association in force.
  EXPECT_EQ(wcs->calls,
            (std::vector<std::string>{"monitor \\\\.\\DISPLAY1", "per-user on", "per-user off"}));
  EXPECT_FALSE(wcs->per_user);
}

TEST_F(WindowsProfilesTest, RefusalsCarryTheErrorCode) {
  auto wcs = std::make_shared<StandInColorSystem>();
  WcsProfileBackend backend(wcs, folder_ / "staging");
  const fs::path path = folder_ / "p.icc";
  const struct {
    const char* refuse;
    const char* error;
  } cases[] = {
      {"install", "PatchError: InstallColorProfile refused p.icc (error 2)"},
      {"associate", "PatchError: WcsAssociateColorProfileWithDevice refused (error 5)"},
      {"default", "PatchError: WcsSetDefaultColorProfile refused (error 1168)"},
  };
  for (const auto& c : cases) {
    wcs->refuse = c.refuse;
    EXPECT_EQ(error_of([&] { backend.assign(monitor, path); }), c.error);
  }
  // `refuse` is still "default" from the last case, but the unknown device ends the call at the
  // monitor lookup, so that refusal is not reached.
  Json elsewhere = monitor;
  elsewhere["device"] = "\\\\.\\DISPLAY4";
  EXPECT_EQ(error_of([&] { backend.assign(elsewhere, path); }),
            "PatchError: no monitor under \\\\.\\DISPLAY4");
}

}  // namespace
}  // namespace ov
