// A patch run through the real program under Wayland compositors: the host under its i1Pro
// link name on the simulated instrument, the screen lab reading the painter's own window, and
// a DRM tree of two connectors bound over /sys/class in a private mount namespace, so that the
// connectors are mapped to the compositor's outputs as on a real machine.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/json.h"
#include "displays/edid_fixture.h"  // tests/displays
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "runtime/protocol.h"
#include "support/compositors.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::Compositor;
using testing::CompositorKind;
using testing::CompositorSetup;
using testing::EdidBuilder;
using testing::ScopedEnv;

struct RunCase {
  const char* what;
  CompositorKind kind;
  std::vector<std::string> outputs;  // the compositor's output names
  bool xtest_keys;                   // whether XTEST keys reach the painter
};

const RunCase RUN_CASES[] = {
    {"weston", CompositorKind::weston, {"headless"}, false},
    {"mutter", CompositorKind::mutter, {"Meta-0", "Meta-1"}, true},
    {"kwin", CompositorKind::kwin, {"X11-0", "X11-1"}, true},
};

// Presses Space through XTEST every 150 ms from a connection of its own, until destroyed.
class SpaceBar {
 public:
  explicit SpaceBar(const std::string& display) {
    thread_ = std::thread([this, display] {
      Display* dpy = XOpenDisplay(display.c_str());
      if (dpy == nullptr)
        return;
      const KeyCode code = XKeysymToKeycode(dpy, XK_space);
      while (!stop_) {
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
      XCloseDisplay(dpy);
    });
  }
  ~SpaceBar() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PatchRunOnCompositor : public ::testing::TestWithParam<RunCase> {
 protected:
  PatchRunOnCompositor()
      : home_(fs::temp_directory_path() / ("ov-wayland-run-" + std::to_string(::getpid()))),
        compositor_(CompositorSetup{GetParam().kind, 1}),
        home_env_("HOME", home_.string()),
        simulate_("OV_SIMULATE", "i1pro"),
        scene_("OV_SIM_SCENE", (home_ / "scene.json").string()) {
    // Connectors named for the compositor's outputs, each with its own monitor.
    const fs::path drm = home_ / "class" / "drm";
    const char* models[] = {"LEFT", "RIGHT"};
    for (std::size_t i = 0; i < GetParam().outputs.size(); ++i) {
      const fs::path connector = drm / ("card1-" + GetParam().outputs[i]);
      fs::create_directories(connector);
      std::ofstream(connector / "status") << "connected\n";
      const testing::Bytes edid = EdidBuilder()
                                      .vendor(0x10, 0xAC)
                                      .product(static_cast<std::uint16_t>(0x4240 + i))
                                      .name(models[i])
                                      .serial("S" + std::to_string(i))
                                      .bytes();
      std::ofstream(connector / "edid", std::ios::binary)
          .write(reinterpret_cast<const char*>(edid.data()),
                 static_cast<std::streamsize>(edid.size()));
    }
    std::ofstream(home_ / "scene.json") << Json{{"display", {{"source", "screen"}}}}.dump();
    // The host and its painter see the tree as /sys/class; nothing outside does.
    host_ = std::make_unique<ChildProcess>(
        "/usr/bin/unshare",
        std::vector<std::string>{
            "--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$0\" /sys/class && exec \"$@\"", (home_ / "class").string(),
            (fs::path(OV_BIN_DIR) / "ov-i1pro-host").string(), std::string(EXTENSION_ORIGINS[0])});
  }
  ~PatchRunOnCompositor() override {
    host_->close_input();
    host_->wait(10.0);
    host_.reset();
    fs::remove_all(home_);
  }

  Json ask(Json command) {
    command["id"] = ++id_;
    host_->write(frame_bytes(encode_compact(command)));
    const ReadSome from_host = [this](char* buffer, std::size_t size) {
      return host_->read_some(buffer, size);
    };
    for (;;) {
      const auto payload = read_frame(from_host);
      if (!payload)
        return Json{{"ok", false}, {"error", "the host closed its port"}};
      Json reply = Json::parse(*payload);
      if (reply.contains("id") && reply["id"] == id_)
        return reply;
    }
  }

  fs::path home_;
  Compositor compositor_;
  ScopedEnv home_env_;
  ScopedEnv simulate_;
  ScopedEnv scene_;
  std::unique_ptr<ChildProcess> host_;
  int id_ = 0;
};

TEST_P(PatchRunOnCompositor, EachConnectorIsItsMonitorAndARunCompletesOnTheLast) {
  const RunCase& c = GetParam();
  const Json listed = ask({{"cmd", "displays"}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  const Json& entries = listed["displays"];
  ASSERT_EQ(entries.size(), c.outputs.size()) << listed.dump();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["device"], "card1-" + c.outputs[i]);
    EXPECT_EQ(entries[i]["model"], i == 0 ? "LEFT" : "RIGHT");
    EXPECT_EQ(entries[i]["randr_output"], "XWAYLAND" + std::to_string(i));
    EXPECT_FALSE(entries[i]["bounds"].is_null());
    EXPECT_EQ(entries[i]["resampled"], false);
  }

  // Calibrated first, so that the window asks only for the placement.
  ASSERT_EQ(ask({{"cmd", "open"}})["ok"], true);
  ASSERT_EQ(ask({{"cmd", "calibrate"}, {"type", "emission"}})["ok"], true);
  const Json& last = entries.back();
  Json opened;
  if (c.xtest_keys) {
    SpaceBar operator_keys(compositor_.display());
    opened = ask({{"cmd", "patch_open"}, {"display", last}, {"wait_s", 30}});
  } else {
    opened = ask({{"cmd", "patch_open"}, {"display", last}, {"wait_s", 0}});
  }
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["painter"]["display_id"], last["randr_output"]);
  EXPECT_EQ(opened["painter"]["gamma_table"], Json::parse("[[],[],[]]"));

  Json y;
  for (const double level : {1.0, 0.0}) {
    ASSERT_EQ(
        ask({{"cmd", "patch_show"}, {"rgb", {level, level, level}}, {"settle_ms", 300}})["ok"],
        true);
    const Json reading = ask({{"cmd", "measure"}, {"type", "emission"}});
    ASSERT_EQ(reading["ok"], true) << reading.dump();
    y.push_back(reading["xyz"][1]);
  }
  // The lab read the painter's pixels: white is far brighter than black.
  EXPECT_GT(y[0].get<double>(), 50 * y[1].get<double>()) << y.dump();
  EXPECT_EQ(ask({{"cmd", "patch_close"}})["shown"], 2);
}

INSTANTIATE_TEST_SUITE_P(Compositors, PatchRunOnCompositor, ::testing::ValuesIn(RUN_CASES),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace ov
