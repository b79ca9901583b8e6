// The painter's ColorSync modes against a stand-in of the frameworks with its own device
// table: the state record, assignments, refusals, and no reference left unreleased.
#include "painter/profile_modes.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ov::painter {
namespace {

class ProfileModes : public ::testing::Test {
 protected:
  ProfileModes() : cs_(ColorSyncFiles{OV_COLORSYNC_STANDIN, OV_COLORSYNC_STANDIN}) {
    setup_ = cs_.cf.function<void(const char*)>("standin_colorsync_setup");
    table_ = cs_.cf.function<const char*()>("standin_colorsync_table");
    live_ = cs_.cf.function<long()>("standin_colorsync_live_objects");
    setup_(R"({"displays": {
      "7": {"custom": {"1": "/Users/op/Library/ColorSync/Profiles/Own.icc",
                       "2": {"description": "<CFNumber 0x27 [0x1]>{value = +5}"}},
            "factory": {"1": "/System/Library/ColorSync/Profiles/Display.icc", "2": null,
                        "3": {"description": "odd"}}},
      "8": {},
      "9": {"uuid": false},
      "10": {"info": false},
      "11": {"refuse": true}}})");
  }
  ~ProfileModes() override { EXPECT_EQ(live_(), 0) << "references left unreleased"; }

  Json table(const char* id) const { return Json::parse(table_()).at(id); }

  ColorSyncCalls cs_;
  void (*setup_)(const char*);
  const char* (*table_)();
  long (*live_)();
};

TEST_F(ProfileModes, StateRecords) {
  EXPECT_EQ(profile_state(cs_, 7), Json::parse(R"({"display_id": 7,
              "custom": {"1": "/Users/op/Library/ColorSync/Profiles/Own.icc",
                         "2": "<CFNumber 0x27 [0x1]>{value = +5}"},
              "factory": {"1": "/System/Library/ColorSync/Profiles/Display.icc", "2": "",
                          "3": "odd"}})"));
  EXPECT_EQ(profile_state(cs_, 8), Json::parse(R"({"display_id": 8})"));
  for (const std::uint32_t id : {9u, 10u, 404u}) {
    EXPECT_EQ(profile_state(cs_, id), (Json{{"display_id", id}, {"error", "no ColorSync device"}}));
  }
}

TEST_F(ProfileModes, AssignAndRemoveForTheCurrentUser) {
  EXPECT_EQ(run_profile_mode(cs_, 8, false, "/tmp/Measured.icc").line, "assigned");
  EXPECT_EQ(table("8")["custom"], (Json{{"1", "/tmp/Measured.icc"}}));
  EXPECT_EQ(table("8")["scope"], "kCFPreferencesCurrentUser");

  const auto relative = run_profile_mode(cs_, 8, false, "rel.icc");
  EXPECT_EQ(relative.status, 0);
  EXPECT_EQ(table("8")["custom"]["1"], (std::filesystem::current_path() / "rel.icc").string());

  const auto none = run_profile_mode(cs_, 7, false, "none");
  EXPECT_EQ(none.line, "assigned");
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(table("7")["custom"].contains("1"));
  EXPECT_TRUE(table("7")["custom"].contains("2"));
}

TEST_F(ProfileModes, RefusalsAndStateWinning) {
  for (const std::uint32_t id : {11u, 9u}) {
    const auto refused = run_profile_mode(cs_, id, false, "/tmp/x.icc");
    EXPECT_EQ(refused.line, "error ColorSyncDeviceSetCustomProfiles refused");
    EXPECT_EQ(refused.status, 1);
  }
  // A display without a device: the state carries the error and still ends with status 0.
  const auto state = run_profile_mode(cs_, 9, true, "/tmp/x.icc");
  EXPECT_EQ(state.line, R"({"display_id":9,"error":"no ColorSync device"})");
  EXPECT_EQ(state.status, 0);
  // Both options: only the state is printed, nothing assigned.
  EXPECT_EQ(run_profile_mode(cs_, 8, true, "/tmp/x.icc").line, R"({"display_id":8})");
  EXPECT_EQ(table("8")["custom"], Json::object());
}

TEST(ProfileModesWithoutFrameworks, AnswerAsForAnUnknownDisplay) {
  const ColorSyncFiles missing{"/nonexistent/CoreFoundation", "/nonexistent/ColorSync"};
  EXPECT_EQ(run_profile_mode(missing, 3, true, "").line,
            R"({"display_id":3,"error":"no ColorSync device"})");
  const auto assign = run_profile_mode(missing, 3, false, "/tmp/x.icc");
  EXPECT_EQ(assign.line, "error ColorSyncDeviceSetCustomProfiles refused");
  EXPECT_EQ(assign.status, 1);
}

}  // namespace
}  // namespace ov::painter
