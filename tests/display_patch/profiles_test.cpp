// profile_install and profile_restore: the checks on real and corrupted profiles, the kept
// record across installs, restores and failures at every step, and the ColorSync path against a
// stand-in painter. The Windows Color System path is in profiles_wcs_test.cpp.
#include "display_patch/profiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/hex.h"
#include "display_patch/display_match.h"
#include "display_patch/patch_subsystem.h"
#include "display_patch/profiles_painter.h"
#include "display_patch/session.h"
#include "icc_fixtures.h"
#include "platform/files.h"
#include "platform/sha1.h"
#include "profile_helpers.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::Bytes;
using ov::testing::contents;
using ov::testing::error_of;
using ov::testing::ScopedEnv;
using ov::testing::text;

const Json LEFT = {{"device", "7"},
                   {"manufacturer", "ABC"},
                   {"model", "XY27Q"},
                   {"serial", "12AB34"},
                   {"icc_profile", "Color LCD"}};
const Json RIGHT = {{"device", "9"}, {"manufacturer", "DEF"}, {"model", "Z24"}, {"serial", ""}};

// Checks and names -------------------------------------------------------------------------

TEST(ProfileChecks, RealProfilesPassAndEachCorruptionGetsItsMessage) {
  using namespace ov::testing;
  const Bytes srgb = srgb_profile();
  const Bytes made = matrix_profile("XY27Q run");
  EXPECT_EQ(error_of([&] { check_display_profile(srgb); }), "no error");
  EXPECT_EQ(error_of([&] { check_display_profile(made); }), "no error");

  struct Case {
    const char* what;
    std::function<void(Bytes&)> corrupt;
    const char* error;
  };
  const Case cases[] = {
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); },
       "PatchError: the ICC profile is truncated or padded"},
      {"size one more", [](Bytes& b) { put32(b, 0, static_cast<std::uint32_t>(b.size() + 1)); },
       "PatchError: the ICC profile is truncated or padded"},
      {"padded", [](Bytes& b) { b.push_back(0); },
       "PatchError: the ICC profile is truncated or padded"},
      {"printer", [](Bytes& b) { put4(b, 12, "prtr"); },
       "PatchError: not an RGB display profile (class b'prtr')"},
      {"CMYK display", [](Bytes& b) { put4(b, 16, "CMYK"); },
       "PatchError: not an RGB display profile (class b'mntr')"},
      {"odd class bytes", [](Bytes& b) { put4(b, 12, "\x01's\\"); },
       "PatchError: not an RGB display profile (class b'\\x01's\\')"},
      {"no signature", [](Bytes& b) { put4(b, 36, "acsq"); }, "PatchError: not an ICC profile"},
      {"header only", [](Bytes& b) { b.resize(131); }, "PatchError: not an ICC profile"},
      {"tag past the end",
       [](Bytes& b) { put32(b, 132 + 4, static_cast<std::uint32_t>(b.size() - 4)); },
       "PatchError: the ICC profile's tag table points past its end"},
      {"tag count past the end", [](Bytes& b) { put32(b, 128, 0x20000000); },
       "PatchError: the ICC profile's tag table points past its end"},
  };
  for (const Bytes& good : {srgb, made}) {
    for (const Case& c : cases) {
      Bytes bytes = good;
      c.corrupt(bytes);
      EXPECT_EQ(error_of([&] { check_display_profile(bytes); }), c.error) << c.what;
    }
  }
}

// Profiles that pass the header checks yet give no colour transform of the display.
TEST(ProfileChecks, AProfileNeedsMatrixAndCurvesOrATable) {
  using namespace ov::testing;
  const std::string refused = std::string("PatchError: ") + NO_DISPLAY_TRANSFORM;
  Bytes header_only = srgb_profile();
  header_only.resize(ICC_MIN_SIZE);
  put32(header_only, 0, ICC_MIN_SIZE);
  put32(header_only, 128, 0);
  const struct {
    const char* what;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"header and an empty tag table", header_only, refused.c_str()},
      {"a description only", description_only_profile(), refused.c_str()},
      {"no red curve",
       changed(matrix_profile("x"),
               [](cmsHPROFILE p) { cmsWriteTag(p, cmsSigRedTRCTag, nullptr); }),
       refused.c_str()},
      {"no blue colorant",
       changed(matrix_profile("x"),
               [](cmsHPROFILE p) { cmsWriteTag(p, cmsSigBlueColorantTag, nullptr); }),
       refused.c_str()},
      {"a device-to-PCS table", table_profile(), "no error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { check_display_profile(c.bytes); }), c.error) << c.what;
}

TEST(ProfileChecks, Base64IsReadStrictly) {
  EXPECT_EQ(decode_base64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(decode_base64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(decode_base64("TQ=="), (std::vector<std::uint8_t>{'M'}));
  EXPECT_EQ(decode_base64(""), std::vector<std::uint8_t>{});
  const Bytes all = [] {
    Bytes b(256);
    for (int i = 0; i < 256; ++i)
      b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  EXPECT_EQ(decode_base64(base64(all)), all);
  for (const char* bad : {"TWFu\n", "TW Fu", "TWE", "TW=u", "TQ=", "TQ===", "T===", "TWE=TWFu",
                          "TWFu====", "TW-_", "TWF\xc3\xa9"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

TEST(ProfileChecks, FileNames) {
  const struct {
    const char* name;
    const char* model;
    const char* expected;
  } cases[] = {
      {"My Display 2", "XY27Q", "My_Display_2.icc"},
      {"panel.ICM", "XY27Q", "panel.ICM"},
      {"run.Icc", "XY27Q", "run.Icc"},
      {"", "XY27Q", "Ovalis_XY27Q_2026-10-20.icc"},
      {"", "", "Ovalis_display_2026-10-20.icc"},
      {"../../etc/passwd", "", ".._.._etc_passwd.icc"},
      {"Écran/ä", "", "Écran_ä.icc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(profile_file_name(c.name, c.model, "2026-10-20"), c.expected) << c.name;
}

// The commands over a session ----------------------------------------------------------------

// A write that fails at the n-th call, leaving a half-written temporary file beside the target
// as a crash would; every other call writes through the real whole-file writer.
struct FailingFiles {
  int fail_at = 0;  // 0: never
  int calls = 0;
  ProfileFiles files() {
    ProfileFiles f = ProfileFiles::system();
    const auto real_write = f.write;
    f.write = [this, real_write](const fs::path& path, const std::string& bytes) {
      if (++calls == fail_at) {
        std::ofstream(path.string() + ".part", std::ios::binary) << bytes.substr(0, 10);
        throw std::system_error(ENOSPC, std::generic_category(), "cannot write " + path.string());
      }
      real_write(path, bytes);
    };
    const auto real_rename = f.rename;
    f.rename = [this, real_rename](const fs::path& from, const fs::path& to) {
      if (++calls == fail_at)
        throw std::system_error(EIO, std::generic_category(), "cannot rename");
      real_rename(from, to);
    };
    return f;
  }
};

class ProfilesTest : public ::testing::Test {
 protected:
  ProfilesTest()
      : folder_(fs::temp_directory_path() /
                ("ov-profiles-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        colorsync_env_("STANDIN_COLORSYNC", (folder_ / "colorsync").string()) {
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "colorsync");
  }
  ~ProfilesTest() override { fs::remove_all(folder_); }

  SessionOptions options() {
    SessionOptions o;
    o.painter_command = [](const std::vector<std::string>& args) {
      PainterCommand c{"/bin/sh", {OV_SOURCE_DIR "/tests/display_patch/standin_colorsync.sh"}};
      c.args.insert(c.args.end(), args.begin(), args.end());
      return c;
    };
    o.displays = [] { return std::vector<Json>{LEFT, RIGHT}; };
    o.profile_bytes = [](const Json&) { return std::vector<std::uint8_t>{}; };
    o.support_folder = folder_ / "support";
    return o;
  }

  std::shared_ptr<PainterProfileBackend> colorsync(
      std::chrono::milliseconds limit = PROFILE_PAINTER_TIME_LIMIT) {
    return std::make_shared<PainterProfileBackend>(options().painter_command,
                                                   folder_ / "ColorSync" / "Profiles", limit);
  }

  // The display's custom profile in the stand-in's table, or "" when none.
  std::string custom() const {
    const fs::path file = folder_ / "colorsync" / "custom";
    return fs::exists(file) ? contents(file) : "";
  }
  // The operator's own profile: a file, assigned as the display's custom profile.
  fs::path operator_profile() {
    const fs::path own = folder_ / "own" / "Operator.icc";
    write_file_atomically(own, text(ov::testing::matrix_profile("Operator", 2.4)));
    std::ofstream(folder_ / "colorsync" / "custom") << own.string();
    return own;
  }
  void touch(const char* name) { std::ofstream(folder_ / "colorsync" / name) << ""; }

  static Json install_command(const std::string& run, const Bytes& icc, const char* name = "") {
    return {{"display", LEFT}, {"run_id", run}, {"name", name}, {"icc_base64", base64(icc)}};
  }
  std::string add_run(Session& session, int shown = 4, const Json& on = LEFT) {
    const std::string id = "run" + std::to_string(session.runs.size());
    session.runs[id] = RunRecord{display_key(on), shown, "2026-10-20T14:03:07Z"};
    return id;
  }
  fs::path backup() const {
    return folder_ / "support" / "profiles" / "before_tessaline" / "ABC_XY27Q_12AB34";
  }

  fs::path folder_;
  ScopedEnv colorsync_env_;
};

TEST_F(ProfilesTest, RunAndDisplayChecks) {
  Session session(options());
  Profiles profiles(session, colorsync());
  const Bytes icc = ov::testing::srgb_profile();
  const std::string three = add_run(session, 3);
  const std::string other_display = add_run(session, 10, RIGHT);
  const std::string run_message =
      "PatchError: install a profile measured in this session's patch run on this display";
  EXPECT_EQ(error_of([&] { profiles.install(install_command("nope", icc)); }), run_message);
  EXPECT_EQ(error_of([&] { profiles.install(install_command(other_display, icc)); }), run_message);
  EXPECT_EQ(error_of([&] { profiles.install(install_command(three, icc)); }),
            "PatchError: the run showed 3 patches; a profile needs more");
  Json bad = install_command(add_run(session), icc);
  bad["icc_base64"] = "AAAA*";
  EXPECT_EQ(error_of([&] { profiles.install(bad); }), "PatchError: icc_base64 is not base64");
  bad.erase("icc_base64");
  EXPECT_EQ(error_of([&] { profiles.install(bad); }), "PatchError: not an ICC profile");
  // Nothing was kept or assigned for a refused install.
  EXPECT_FALSE(fs::exists(folder_ / "support" / "profiles"));
  EXPECT_FALSE(fs::exists(folder_ / "colorsync" / "calls"));

  // Four patches are enough, also after the run's window closed; a new process knows no runs.
  session.runs[three].shown = 4;
  EXPECT_EQ(profiles.install(install_command(three, icc))["assigned"], true);
  Session restarted(options());
  Profiles later(restarted, colorsync());
  EXPECT_EQ(error_of([&] { later.install(install_command(three, icc)); }), run_message);
}

TEST_F(ProfilesTest, InstallTwiceThenRestoreGivesBackTheOperatorsProfile) {
  const fs::path own = operator_profile();
  const std::string own_bytes = contents(own);
  Session session(options());
  Profiles profiles(session, colorsync());
  const std::string run = add_run(session, 12);
  const Bytes first = ov::testing::matrix_profile("first");
  const Bytes second = ov::testing::matrix_profile("second", 2.0);

  const Json one = profiles.install(install_command(run, first, "My Display 2"));
  const fs::path installed = folder_ / "ColorSync" / "Profiles" / "My_Display_2.icc";
  EXPECT_EQ(one["installed"], installed.string());
  EXPECT_EQ(one["assigned"], true);
  EXPECT_EQ(one["sha1"], sha1_hex(first));
  EXPECT_EQ(custom(), installed.string());
  EXPECT_TRUE(ov::testing::lcms_opens_display_profile(contents(installed)));
  EXPECT_EQ(contents(installed), text(first));

  const Json& kept = one["previous"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : kept.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"display", "saved", "name", "custom_path", "copy", "sha1"}));
  EXPECT_EQ(kept["display"], "ABC:XY27Q:12AB34");
  EXPECT_EQ(kept["name"], "Color LCD");
  EXPECT_EQ(kept["custom_path"], own.string());
  EXPECT_EQ(kept["copy"], (backup() / "Operator.icc").string());
  EXPECT_EQ(kept["sha1"],
            sha1_hex(std::span(reinterpret_cast<const std::uint8_t*>(own_bytes.data()),
                               own_bytes.size())));
  EXPECT_EQ(contents(backup() / "Operator.icc"), own_bytes);
  EXPECT_EQ(fs::last_write_time(backup() / "Operator.icc"), fs::last_write_time(own));
  EXPECT_EQ(contents(backup() / "original.json"), kept.dump(2) + "\n");

  // The second install replaces the file of the same name and keeps the first record.
  const Json two = profiles.install(install_command(run, second, "My Display 2"));
  EXPECT_EQ(two["previous"], kept);
  EXPECT_EQ(contents(installed), text(second));

  const Json restored = profiles.restore({{"display", LEFT}});
  EXPECT_EQ(restored["restored"], "Color LCD");
  EXPECT_EQ(restored["record"], kept);
  EXPECT_EQ(custom(), own.string());
  EXPECT_EQ(contents(own), own_bytes);
  EXPECT_FALSE(fs::exists(backup() / "original.json"));
  int retired = 0;
  for (const auto& entry : fs::directory_iterator(backup()))
    retired += entry.path().filename().string().rfind("restored_", 0) == 0;
  EXPECT_EQ(retired, 1);

  EXPECT_EQ(error_of([&] {
              profiles.restore({{"display", LEFT}});
            }),
            "PatchError: the Tessaline has not changed this display's profile");

  // The next install keeps what is in use then: the operator's profile again. Restored at
  // once, within the same second, it is retired beside the first record, never over it.
  EXPECT_EQ(profiles.install(install_command(run, first))["previous"]["custom_path"], own.string());
  profiles.restore({{"display", LEFT}});
  std::vector<std::string> records;
  for (const auto& entry : fs::directory_iterator(backup()))
    if (entry.path().filename().string().rfind("restored_", 0) == 0)
      records.push_back(contents(entry.path()));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Json::parse(records[0])["custom_path"], own.string());
  EXPECT_EQ(Json::parse(records[1])["custom_path"], own.string());
}

TEST_F(ProfilesTest, RestoreEdgeCasesOnColorSync) {
  Session session(options());
  Profiles profiles(session, colorsync());
  const std::string run = add_run(session, 4);
  const Bytes icc = ov::testing::srgb_profile();

  // The kept profile's file deleted meanwhile: the copy goes back to its old path.
  const fs::path own = operator_profile();
  const std::string own_bytes = contents(own);
  profiles.install(install_command(run, icc));
  fs::remove(own);
  profiles.restore({{"display", LEFT}});
  EXPECT_EQ(contents(own), own_bytes);
  EXPECT_EQ(custom(), own.string());

  // No custom profile when kept: the display goes back to none, and the reply names the
  // profile the display showed then.
  fs::remove(folder_ / "colorsync" / "custom");
  EXPECT_EQ(profiles.install(install_command(run, icc))["previous"]["custom_path"], "");
  const Json reply = profiles.restore({{"display", LEFT}});
  EXPECT_EQ(reply["restored"], "Color LCD");
  EXPECT_FALSE(reply["record"].contains("copy"));
  EXPECT_EQ(custom(), "");

  // State output that is not JSON reads as no custom profile; a display without a name
  // restores to the system's default.
  touch("garbage");
  Json command = install_command(run, icc);
  command["display"] = RIGHT;
  session.runs[run].display = display_key(RIGHT);
  EXPECT_EQ(profiles.install(command)["previous"]["custom_path"], "");
  EXPECT_EQ(profiles.restore({{"display", RIGHT}})["restored"], "the system's default");
  EXPECT_TRUE(fs::exists(folder_ / "support" / "profiles" / "before_tessaline" / "DEF_Z24"));
}

// The operator's own profile under the name the measured one is installed with: the install
// replaces the file, and the restore puts the operator's bytes back before assigning it.
TEST_F(ProfilesTest, ASameNameInstallIsUndoneByTheRestore) {
  const fs::path own = folder_ / "ColorSync" / "Profiles" / "panel.icc";
  const std::string own_bytes = text(ov::testing::matrix_profile("Operator", 2.4));
  write_file_atomically(own, own_bytes);
  std::ofstream(folder_ / "colorsync" / "custom") << own.string();
  Session session(options());
  Profiles profiles(session, colorsync());
  const std::string run = add_run(session, 4);
  const Bytes measured = ov::testing::matrix_profile("measured");
  EXPECT_EQ(profiles.install(install_command(run, measured, "panel.icc"))["installed"],
            own.string());
  EXPECT_EQ(contents(own), text(measured));
  EXPECT_EQ(profiles.restore({{"display", LEFT}})["restored"], "Color LCD");
  EXPECT_EQ(contents(own), own_bytes);
  EXPECT_EQ(custom(), own.string());
}

// A custom entry that is no file URL comes as the value's description: no custom profile.
TEST_F(ProfilesTest, ACustomEntryThatIsNoPathIsKeptAsNone) {
  std::ofstream(folder_ / "colorsync" / "custom") << "<CFNull 0x1f0d6c8f0 [0x1f0d5c1a8]>";
  Session session(options());
  Profiles profiles(session, colorsync());
  const std::string run = add_run(session, 4);
  const Json one = profiles.install(install_command(run, ov::testing::srgb_profile()));
  EXPECT_EQ(one["previous"]["custom_path"], "");
  EXPECT_FALSE(one["previous"].contains("copy"));
  profiles.restore({{"display", LEFT}});
  EXPECT_EQ(custom(), "");  // assigned none
}

// Two hosts installing on one display at once. The first reads the operator's profile and,
// while it installs, the second must not read the first's profile as the operator's.
TEST_F(ProfilesTest, TwoInstallsAtOnceKeepTheOperatorsProfile) {
  struct Racing final : ProfileBackend {
    std::mutex mutex;
    std::condition_variable changed;
    int readers = 0;
    bool installed = false;
    std::string in_use_now = "Operator";
    ProfileInUse in_use(const Json&) override {
      std::unique_lock lock(mutex);
      ++readers;
      changed.notify_all();
      // The first reader gives the second a chance to read too; the second reads only once
      // the first has installed, the moment that lost the operator's profile.
      if (readers == 1)
        changed.wait_for(lock, std::chrono::seconds(1), [&] { return readers > 1; });
      else
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return installed; });
      ProfileInUse in_use;
      in_use.name = in_use_now;
      return in_use;
    }
    fs::path install(const Json&, const std::string& file_name, const std::string&,
                     const ProfileFiles&) override {
      std::lock_guard lock(mutex);
      in_use_now = file_name;
      installed = true;
      changed.notify_all();
      return file_name;
    }
    void restore(const Json&, const Json&, const ProfileFiles&) override {}
  };
  const auto backend = std::make_shared<Racing>();
  Json previous[2];
  const auto host = [&](int n) {
    Session session(options());
    Profiles profiles(session, backend);
    const std::string run = add_run(session, 4);
    previous[n] = profiles.install(
        install_command(run, ov::testing::srgb_profile(), n == 0 ? "first" : "second"))["previous"];
  };
  std::thread first(host, 0);
  {
    std::unique_lock lock(backend->mutex);
    backend->changed.wait(lock, [&] { return backend->readers > 0; });
  }
  std::thread second(host, 1);
  first.join();
  second.join();
  EXPECT_EQ(previous[0]["name"], "Operator");
  EXPECT_EQ(previous[1]["name"], "Operator");
  EXPECT_EQ(Json::parse(contents(backup() / "original.json"))["name"], "Operator");
}

TEST_F(ProfilesTest, ColorSyncRefusalsAndAPainterThatHangs) {
  Session session(options());
  const std::string run = add_run(session, 4);
  const Bytes icc = ov::testing::srgb_profile();
  touch("refuse");
  {
    Profiles profiles(session, colorsync());
    EXPECT_EQ(error_of([&] { profiles.install(install_command(run, icc, "x")); }),
              "PatchError: ColorSync refused the profile: error ColorSyncDeviceSetCustomProfiles "
              "refused");
    // The kept record and the installed file stay.
    EXPECT_TRUE(fs::exists(backup() / "original.json"));
    EXPECT_TRUE(fs::exists(folder_ / "ColorSync" / "Profiles" / "x.icc"));
  }
  fs::remove(folder_ / "colorsync" / "refuse");
  touch("hang");
  Profiles slow(session, colorsync(std::chrono::milliseconds(300)));
  const std::string hung = error_of([&] { slow.restore({{"display", LEFT}}); });
  EXPECT_EQ(hung.rfind("OSError: ", 0), 0u) << hung;
  EXPECT_TRUE(fs::exists(backup() / "original.json"));
}

// A failure at every write of an install and of a restore: the kept record is never lost or
// half-written, and a later install and restore still reach the operator's profile.
TEST_F(ProfilesTest, AFailedWriteAtAnyStepKeepsTheOperatorsProfile) {
  const fs::path own = operator_profile();
  const std::string own_bytes = contents(own);
  const Bytes icc = ov::testing::matrix_profile("measured");
  // Install: the copy of the kept file, original.json, the installed profile. Restore after
  // the kept file was deleted: the copy put back, then the rename of original.json.
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE("failing step " + std::to_string(step));
    fs::remove_all(folder_ / "support");
    fs::remove_all(folder_ / "ColorSync");
    std::ofstream(folder_ / "colorsync" / "custom") << own.string();
    write_file_atomically(own, own_bytes);

    FailingFiles failing{step};
    Session session(options());
    Profiles profiles(session, colorsync(), failing.files());
    const std::string run = add_run(session, 4);
    // No record before its own write (the second); from then on the whole one, until a
    // restore has succeeded: a record that reads, with the copy it names.
    const auto check_kept = [&](bool written) {
      ASSERT_EQ(fs::exists(backup() / "original.json"), written);
      if (!written)
        return;
      const Json kept = Json::parse(contents(backup() / "original.json"));
      EXPECT_EQ(kept["custom_path"], own.string());
      EXPECT_EQ(contents(kept["copy"].get<std::string>()), own_bytes);
    };
    bool failed = error_of([&] { profiles.install(install_command(run, icc)); }) != "no error";
    check_kept(step > 2);
    if (!failed) {
      fs::remove(own);
      failed = error_of([&] { profiles.restore({{"display", LEFT}}); }) != "no error";
      check_kept(true);
    }
    EXPECT_TRUE(failed);

    // Afterwards, with the disk healthy again, the operator gets their profile back.
    Profiles healthy(session, colorsync());
    if (fs::exists(own) || fs::exists(backup() / "original.json")) {
      if (!fs::exists(backup() / "original.json"))
        healthy.install(install_command(run, icc));
      healthy.restore({{"display", LEFT}});
    }
    EXPECT_EQ(custom(), own.string());
    EXPECT_EQ(contents(own), own_bytes);
  }
}

// The real writer on a disk that fills up mid-write (a file size limit): the old file stays
// whole and no temporary file is left.
TEST(ProfileFilesOnAFullDisk, KeepTheOldFileWhole) {
  const fs::path folder = fs::temp_directory_path() / ("ov-full-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  const fs::path record = folder / "original.json";
  const ProfileFiles files = ProfileFiles::system();
  files.write(record, "{\"display\": \"ABC:XY27Q:12AB34\"}\n");

  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const std::string error = error_of([&] { files.write(record, std::string(100000, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error.rfind("OSError: ", 0), 0u) << error;
  EXPECT_EQ(contents(record), "{\"display\": \"ABC:XY27Q:12AB34\"}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
  fs::remove_all(folder);
}

// The commands reach the table the host dispatches to.
TEST_F(ProfilesTest, CommandsAreInTheSubsystemsTable) {
  SessionOptions o = options();
  o.profile_backend = colorsync();
  const auto subsystem = make_display_patch(o);
  EXPECT_EQ(error_of([&] {
              subsystem->handlers().at("profile_restore")({{"display", LEFT}});
            }),
            "PatchError: the Tessaline has not changed this display's profile");
  EXPECT_EQ(error_of([&] {
              subsystem->handlers().at("profile_install")(
                  install_command("x", ov::testing::srgb_profile()));
            }),
            "PatchError: install a profile measured in this session's patch run on this display");
}

}  // namespace
}  // namespace ov
