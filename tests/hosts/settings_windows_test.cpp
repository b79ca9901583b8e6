// Settings read from the UTF-16 environment: text outside the ANSI code page, and the folders
// and files such text names.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hosts/common/sdk_folder.h"
#include "hosts/sim/scene.h"
#include "platform/places.h"
#include "platform/system.h"

namespace ov {
namespace {

// "Zoë Иван 色 🎨": Latin-1, Cyrillic, CJK and a character outside the BMP.
const std::wstring WIDE_NAME = L"Zo\u00EB \u0418\u0432\u0430\u043D \u8272 \U0001F3A8";
const std::string UTF8_NAME =
    "Zo\xC3\xAB \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xE8\x89\xB2 \xF0\x9F\x8E\xA8";

// Sets a variable in the process's environment block as the browser's launch would hand it
// over, and removes it at the end of scope.
class ScopedWideEnv {
 public:
  ScopedWideEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedWideEnv() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  const wchar_t* name_;
};

// A fresh folder with a non-ASCII name in the temp folder, removed afterwards.
class WideFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           (L"ov-settings-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + WIDE_NAME);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST(EnvSetting, ReadsUtf16ValuesAsUtf8) {
  {
    ScopedWideEnv env(L"OV_TEST_SETTING", WIDE_NAME);
    EXPECT_EQ(env_setting("OV_TEST_SETTING"), UTF8_NAME);
  }
  EXPECT_EQ(env_setting("OV_TEST_SETTING"), std::nullopt);
  {
    ScopedWideEnv env(L"OV_TEST_SETTING", L"");
    EXPECT_EQ(env_setting("OV_TEST_SETTING"), "");
  }
  // Longer than the first buffer the value is read into.
  std::string long_value;
  for (int i = 0; i < 1000; ++i)
    long_value += "\xE8\x89\xB2";
  ScopedWideEnv env(L"OV_TEST_SETTING", std::wstring(1000, L'\u8272'));
  EXPECT_EQ(env_setting("OV_TEST_SETTING"), long_value);
}

TEST(EnvSetting, SetEnvWritesWhatEnvSettingReads) {
  set_env("OV_TEST_SETTING", UTF8_NAME);
  EXPECT_EQ(env_setting("OV_TEST_SETTING"), UTF8_NAME);
  std::wstring block(256, L'\0');
  block.resize(::GetEnvironmentVariableW(L"OV_TEST_SETTING", block.data(), 256));
  EXPECT_EQ(block, WIDE_NAME);
  ::SetEnvironmentVariableW(L"OV_TEST_SETTING", nullptr);
}

TEST(EnvSetting, PathsFromAndToUtf8) {
  EXPECT_EQ(utf8_path(UTF8_NAME).native(), WIDE_NAME);
  EXPECT_EQ(path_text(std::filesystem::path(WIDE_NAME)), UTF8_NAME);
}

TEST_F(WideFolder, SdkFolderSettingNamesTheFolder) {
  ScopedWideEnv env(L"OV_TEST_SDK_DIR", dir_.native());
  const std::filesystem::path folder = find_sdk_folder("OV_TEST_SDK_DIR", {"C:\\none"}, {"sdk"});
  EXPECT_EQ(folder, dir_);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(WideFolder, LumaroRootSettingFindsTheTree) {
  std::filesystem::create_directories(dir_ / "app" / "src" / "lumaro");
  ScopedWideEnv env(L"LUMARO_ROOT", dir_.native());
  const auto root = lumaro_root(dir_ / "bin");
  ASSERT_TRUE(root);
  EXPECT_TRUE(std::filesystem::equivalent(*root, dir_));
}

TEST_F(WideFolder, LocalAppDataSettingNamesTheLogFolder) {
  ScopedWideEnv env(L"LOCALAPPDATA", dir_.native());
  EXPECT_EQ(log_dir(), dir_ / "Ovalis" / "Tessaline" / "logs");
}

TEST_F(WideFolder, SceneSettingNamesTheSceneFile) {
  const std::filesystem::path file = dir_ / (WIDE_NAME + L".json");
  std::ofstream(file) << R"({"light": {"lux": 123}})";
  {
    ScopedWideEnv env(L"OV_SIM_SCENE", file.native());
    const auto source = sim::SceneSource::from_environment();
    ASSERT_TRUE(source->path());
    EXPECT_EQ(*source->path(), file);
    EXPECT_EQ(source->look().light.lux, 123.0);
  }
  // A missing file keeps the default scene; the warning naming it must not throw.
  ScopedWideEnv env(L"OV_SIM_SCENE", (dir_ / L"\u8272.json").native());
  EXPECT_EQ(sim::SceneSource::from_environment()->look().light.lux, sim::LightModel().lux);
}

}  // namespace
}  // namespace ov
