// The manifest commands against the real registry of the current user (under Wine for the
// Windows build): keys written, read back with RegGetValueW, and removed.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hosts/host_table.h"
#include "launcher/manifests.h"
#include "platform/registry.h"
#include "platform/wide_text.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string SCRATCH = "Software\\OvalisTessalineTest";

// The manifest commands' lines, collected into `text`.
ManifestLines lines(std::string& text) {
  return [&text](const std::string& line) { text += line + '\n'; };
}

// The key's default value as the browser reads it, or nothing.
std::optional<std::wstring> read_default(const std::string& key) {
  wchar_t value[1024];
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, wide_text(key).c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                     value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

TEST(UserRegistry, DefaultValuesRoundTripAndKeysGo) {
  const std::string key = SCRATCH + "\\Caf\xC3\xA9\\Host";
  const std::string value = "C:\\Users\\Ren\xC3\xA9\\com.ovalis.tessaline.nix.json";
  EXPECT_FALSE(user_key_exists(key));
  EXPECT_EQ(user_key_default(key), std::nullopt);
  set_user_key_default(key, value);
  EXPECT_TRUE(user_key_exists(key));
  EXPECT_EQ(user_key_default(key), value);
  EXPECT_EQ(read_default(key), wide_text(value));
  // A default value that is not text counts as none.
  const std::string number = SCRATCH + "\\Number";
  HKEY handle = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, wide_text(number).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  ::RegSetValueExW(handle, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  ::RegCloseKey(handle);
  EXPECT_EQ(user_key_default(number), std::nullopt);

  delete_user_key(key);
  EXPECT_FALSE(user_key_exists(key));
  EXPECT_NO_THROW(delete_user_key(key));
  // A key with sub-keys is refused, with the key's name in the message.
  try {
    delete_user_key(SCRATCH);
    ADD_FAILURE() << "a key with sub-keys was deleted";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("HKCU\\" + SCRATCH));
  }
  delete_user_key(number);
  delete_user_key(SCRATCH + "\\Caf\xC3\xA9");
  delete_user_key(SCRATCH);
}

TEST(UserRegistry, ManifestKeysOfTheBrowsersThisUserHas) {
  const fs::path root = fs::temp_directory_path() / "ov-manifests-registry";
  fs::remove_all(root);
  ManifestPlaces places = system_manifest_places();
  ASSERT_EQ(places.system, ManifestSystem::windows);
  EXPECT_EQ(places.windows_files.filename(), "NativeMessagingHosts");
  EXPECT_EQ(places.windows_files.parent_path().filename(), "Tessaline");
  places.windows_files = root / "manifests";
  places.program_folder = root / "program";
  fs::create_directories(places.program_folder);
  for (const HostRow& host : HOST_ROWS)
    std::ofstream(places.program_folder / (std::string(host.link_name) + ".exe")).put('\0');

  // Vivaldi is the one browser this user has.
  const bool had_vivaldi = user_key_exists("Software\\Vivaldi");
  set_user_key_default("Software\\Vivaldi\\OvalisTessalineTest", "");
  delete_user_key("Software\\Vivaldi\\OvalisTessalineTest");
  ASSERT_FALSE(user_key_exists("Software\\Google\\Chrome"));

  std::string out;
  run_manifests(parse_manifest_options({"x", "--install-manifests"}), places, lines(out));
  for (const HostRow& host : HOST_ROWS) {
    const std::string key = "Software\\Vivaldi\\NativeMessagingHosts\\" + manifest_name(host);
    const fs::path file = places.windows_files / "vivaldi" / (manifest_name(host) + ".json");
    EXPECT_EQ(read_default(key), file.wstring());
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_THAT(out, HasSubstr("set HKCU\\Software\\Vivaldi\\NativeMessagingHosts\\"));
  EXPECT_FALSE(user_key_exists("Software\\Google\\Chrome"));

  std::string again;
  run_manifests(parse_manifest_options({"x", "--install-manifests"}), places, lines(again));
  EXPECT_THAT(again, Not(HasSubstr("set ")));

  std::string removed;
  run_manifests(parse_manifest_options({"x", "--uninstall-manifests"}), places, lines(removed));
  for (const HostRow& host : HOST_ROWS) {
    EXPECT_FALSE(
        user_key_exists("Software\\Vivaldi\\NativeMessagingHosts\\" + manifest_name(host)));
  }
  EXPECT_THAT(removed, HasSubstr("removed HKCU\\Software\\Vivaldi\\NativeMessagingHosts\\"));
  EXPECT_FALSE(fs::exists(places.windows_files));

  delete_user_key("Software\\Vivaldi\\NativeMessagingHosts");
  if (!had_vivaldi)
    delete_user_key("Software\\Vivaldi");
  fs::remove_all(root);
}

}  // namespace
}  // namespace ov
