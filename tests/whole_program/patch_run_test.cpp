// Patch runs through the real program and the real X11 painter on Xvfb, with XTEST as the
// operator: the host under its i1Pro link name on the simulated instrument, driven through its
// real framing.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "painter/x11_harness.h"
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "runtime/protocol.h"
#include "support/protocol_log.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::painter::testing::Xvfb;
using ov::testing::ScopedEnv;
using SteadyClock = std::chrono::steady_clock;

// The viewable top-level windows of the server: the painter's window while it is open.
int viewable_windows(Display* dpy) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XSync(dpy, False);
  XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &count);
  int viewable = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable)
      ++viewable;
  }
  if (children)
    XFree(children);
  return viewable;
}

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid && state != 'Z')
      found.push_back(std::stoi(name));
  }
  return found;
}

// Whether `done` comes true within a deadline generous for a loaded machine, looking every
// 10 ms.
template <typename F>
bool eventually(F done) {
  const auto until = SteadyClock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (SteadyClock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Presses keys or clicks on the server from a thread of its own, every 150 ms, until stopped.
// Meanwhile only this thread uses the server's connection.
class Operator {
 public:
  Operator(const Xvfb& server, std::function<void(const Xvfb&)> act) {
    thread_ = std::thread([this, &server, act] {
      while (!stop_) {
        act(server);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    });
  }
  ~Operator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void press_space(const Xvfb& s) {
  s.key(XK_space);
}
void press_escape(const Xvfb& s) {
  s.key(XK_Escape);
}
void click_centre(const Xvfb& s) {
  s.pointer(960, 540);
  s.button(true);
  s.button(false);
}

class PatchRun : public ::testing::Test {
 protected:
  // The host under `link` on its simulated instrument `simulated`.
  explicit PatchRun(const char* link = "ov-i1pro-host", const char* simulated = "i1pro")
      : home_(fs::temp_directory_path() /
              ("ov-patch-run-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        server_(24),
        display_("DISPLAY", server_.name()),
        home_env_("HOME", home_.string()),
        simulate_("OV_SIMULATE", simulated),
        scene_("OV_SIM_SCENE", (home_ / "scene.json").string()),
        link_(link),
        host_((fs::path(OV_BIN_DIR) / link).string(), {std::string(EXTENSION_ORIGINS[0])}) {
    server_.load_identity_gamma();
  }
  ~PatchRun() override {
    host_.close_input();
    host_.wait(10.0);
    fs::remove_all(home_);
  }

  // Sends a command and returns its reply (events on the way are dropped).
  Json ask(Json command) {
    command["id"] = ++id_;
    host_.write(frame_bytes(encode_compact(command)));
    const ReadSome from_host = [this](char* buffer, std::size_t size) {
      return host_.read_some(buffer, size);
    };
    for (;;) {
      const auto payload = testing::read_host_frame(link_, from_host);
      if (!payload)
        return Json{{"ok", false}, {"error", "the host closed its port"}};
      Json reply = Json::parse(*payload);
      if (reply.contains("id") && reply["id"] == id_)
        return reply;
    }
  }
  // Sends a command and returns its reply, keeping the events that come before it.
  Json ask_collecting(Json command, std::vector<Json>& events) {
    command["id"] = ++id_;
    host_.write(frame_bytes(encode_compact(command)));
    const ReadSome from_host = [this](char* buffer, std::size_t size) {
      return host_.read_some(buffer, size);
    };
    for (;;) {
      const auto payload = testing::read_host_frame(link_, from_host);
      if (!payload)
        return Json{{"ok", false}, {"error", "the host closed its port"}};
      Json frame = Json::parse(*payload);
      if (frame.contains("event"))
        events.push_back(frame);
      else if (frame.contains("id") && frame["id"] == id_)
        return frame;
    }
  }
  // Makes the simulated display the screen lab with these members.
  void write_scene(const Json& display) {
    Json scene{{"display", display}};
    scene["display"]["source"] = "screen";
    fs::create_directories(home_);
    std::ofstream(home_ / "scene.json") << scene.dump();
  }
  // The reply's error, or "ok".
  std::string outcome(const Json& command) {
    const Json reply = ask(command);
    return reply["ok"] == true ? "ok" : reply.value("error", "?");
  }

  fs::path home_;
  Xvfb server_;
  ScopedEnv display_;
  ScopedEnv home_env_;
  ScopedEnv simulate_;
  ScopedEnv scene_;  // the scene file, if a test writes one: the default world otherwise
  std::string link_;
  ChildProcess host_;
  int id_ = 0;
};

TEST_F(PatchRun, SpaceConfirmsCalibrationAndPlacementThenPatchesAreMeasured) {
  Json opened;
  {
    Operator space(server_, press_space);
    opened = ask({{"cmd", "patch_open"}, {"wait_s", 30}});
  }
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  // The simulated i1Pro had no emission calibration: it was calibrated in the window.
  EXPECT_TRUE(opened["calibration"].is_object()) << opened.dump();
  EXPECT_EQ(opened["ready"], true);
  EXPECT_EQ(opened["painter"]["platform"], "linux");
  EXPECT_EQ(viewable_windows(server_.dpy()), 1);

  const Json shown = ask({{"cmd", "patch_show"}, {"rgb", {1, 0.5, 0}}, {"settle_ms", 50}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["index"], 1);
  EXPECT_EQ(shown["settled_ms"], 50);
  const auto centre = server_.codes(960, 540);
  EXPECT_EQ(centre[0], 255u);
  EXPECT_EQ(centre[2], 0u);
  const Json reading = ask({{"cmd", "measure"}, {"type", "emission"}});
  ASSERT_EQ(reading["ok"], true) << reading.dump();
  EXPECT_EQ(reading["xyz"].size(), 3u);

  const Json closed = ask({{"cmd", "patch_close"}});
  EXPECT_EQ(closed["shown"], 1);
  EXPECT_EQ(closed["run_id"], opened["run_id"]);
  EXPECT_EQ(viewable_windows(server_.dpy()), 0);
  EXPECT_TRUE(children_of(host_.pid()).empty());
}

TEST_F(PatchRun, AClickConfirmsAndEscStopsTheRunAnywhere) {
  // Calibrated before the run: the window asks for the placement only.
  ASSERT_EQ(outcome({{"cmd", "open"}}), "ok");
  ASSERT_EQ(outcome({{"cmd", "calibrate"}, {"type", "emission"}}), "ok");
  {
    Operator click(server_, click_centre);
    ASSERT_EQ(outcome({{"cmd", "patch_open"}, {"wait_s", 30}}), "ok");
  }
  const std::string stopped = "PatchError: the operator stopped the run (Esc)";
  {
    // Esc during the settle wait.
    Operator escape(server_, press_escape);
    const auto start = SteadyClock::now();
    EXPECT_EQ(outcome({{"cmd", "patch_show"}, {"rgb", {1, 1, 1}}, {"settle_ms", 20000}}), stopped);
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(outcome({{"cmd", "patch_show"}, {"rgb", {1, 1, 1}}}), stopped);
  EXPECT_EQ(outcome({{"cmd", "patch_move"}, {"position", {0.2, 0.2}}}), stopped);
  EXPECT_EQ(outcome({{"cmd", "patch_close"}}), "ok");
  EXPECT_EQ(viewable_windows(server_.dpy()), 0);

  // Esc during the placement, and between commands.
  {
    Operator escape(server_, press_escape);
    EXPECT_EQ(outcome({{"cmd", "patch_open"}, {"wait_s", 30}}), stopped);
  }
  EXPECT_EQ(viewable_windows(server_.dpy()), 0);
  ASSERT_EQ(outcome({{"cmd", "patch_open"}, {"wait_s", 0}}), "ok");
  server_.key(XK_Escape);
  // The painter answers Esc by ending; the next command finds it gone.
  ASSERT_TRUE(eventually([&] { return children_of(host_.pid()).empty(); }))
      << "the painter did not end on Esc";
  EXPECT_EQ(outcome({{"cmd", "patch_show"}, {"rgb", {0, 0, 1}}}), stopped);
}

TEST_F(PatchRun, UniformityAndStabilityWithTheOperatorOnTheKeyboard) {
  ASSERT_EQ(outcome({{"cmd", "open"}}), "ok");
  ASSERT_EQ(outcome({{"cmd", "calibrate"}, {"type", "emission"}}), "ok");
  ASSERT_EQ(outcome({{"cmd", "patch_open"}, {"wait_s", 0}}), "ok");
  const std::string stopped = "PatchError: the operator stopped the run (Esc)";
  {
    // Space confirms every zone, on a panel that loses 30 % of its light in the corners.
    write_scene({{"uniformity", 0.3}});
    Operator space(server_, press_space);
    const Json run = ask({{"cmd", "uniformity"}, {"levels", {1}}, {"white_settle_ms", 0}});
    ASSERT_EQ(run["ok"], true) << run.dump();
    EXPECT_EQ(run["zones"].size(), 9u);
    EXPECT_EQ(run["reference_zone"], 5);
    // Zone centres at a sixth of the screen: the corners 2/3 of the way out, the edges less.
    const auto y_change = [&run](int zone) {
      return run["zones"][zone - 1]["levels"]["1"]["Y_change"].get<double>();
    };
    for (const int corner : {1, 3, 7, 9}) {
      EXPECT_NEAR(y_change(corner), -0.3 * 4 / 9, 0.02) << corner;
      EXPECT_LT(y_change(corner), y_change(2));
    }
    EXPECT_NEAR(y_change(2), -0.3 * 2 / 9, 0.02);
    EXPECT_NEAR(run["summary"]["1"]["Y_change"].get<double>(), -0.3 * 4 / 9, 0.02);
  }
  // The cross and the closing caption stay until the next patch asks for the placement; the
  // disc is back in the middle.
  EXPECT_EQ(viewable_windows(server_.dpy()), 1);
  {
    // Esc during the zone walk.
    Operator escape(server_, press_escape);
    EXPECT_EQ(outcome({{"cmd", "uniformity"}, {"levels", {1}}, {"wait_s", 30}}), stopped);
  }
  ASSERT_EQ(outcome({{"cmd", "patch_open"}, {"wait_s", 0}}), "ok");
  {
    // Esc during a stability run: the samples so far, each sent as an event before the reply.
    // Space for the placement the uniformity run left pending, Esc after 7.5 s.
    std::vector<Json> events;
    const auto start = SteadyClock::now();
    Json run;
    {
      Operator op(server_, [start](const Xvfb& s) {
        s.key(SteadyClock::now() - start < std::chrono::milliseconds(7500) ? XK_space : XK_Escape);
      });
      run = ask_collecting({{"cmd", "stability"}, {"minutes", 1}, {"interval_s", 5}}, events);
    }
    ASSERT_EQ(run["ok"], true) << run.dump();
    EXPECT_EQ(run["stopped_early"], true);
    const std::size_t samples = run["series"]["1"].size();
    EXPECT_GE(samples, 1u);
    EXPECT_LT(samples, 13u);
    ASSERT_EQ(events.size(), samples);
    EXPECT_EQ(events[0]["event"], "stability");
    EXPECT_EQ(events[0]["sample"], run["series"]["1"][0]);
    EXPECT_EQ(run["summary"]["1"]["samples"], samples);
  }
}

TEST_F(PatchRun, APainterKilledMidRunStopsItAndAClosedPortLeavesNothing) {
  ASSERT_EQ(outcome({{"cmd", "patch_open"}, {"wait_s", 0}}), "ok");
  const std::vector<int> painters = children_of(host_.pid());
  ASSERT_EQ(painters.size(), 1u);
  ::kill(painters[0], SIGKILL);
  EXPECT_EQ(outcome({{"cmd", "patch_show"}, {"rgb", {1, 1, 1}}}),
            "PatchError: the operator stopped the run (Esc)");
  EXPECT_EQ(outcome({{"cmd", "patch_close"}}), "ok");

  // A run open when the port closes: the host ends, its painter quits, no window is left.
  ASSERT_EQ(outcome({{"cmd", "patch_open"}, {"wait_s", 0}}), "ok");
  const std::vector<int> second = children_of(host_.pid());
  ASSERT_EQ(second.size(), 1u);
  host_.close_input();
  EXPECT_EQ(host_.wait(10.0), 0);
  EXPECT_NE(::kill(second[0], 0), 0);
  EXPECT_EQ(viewable_windows(server_.dpy()), 0);
}

// The display checks on the screen lab: each scene makes the panel misbehave in one way, and
// the check looking for it must reach its verdict through the real program, painter and
// screen. The default panel passes every check.
struct LabCase {
  const char* name;
  const char* check;
  Json display;  // the scene's display members besides "source": "screen"
  const char* verdict;
  std::function<void(const Json&)> numbers;  // the figures behind the verdict
};

void PrintTo(const LabCase& c, std::ostream* os) {
  *os << c.name;
}

class LabCheck : public PatchRun, public ::testing::WithParamInterface<LabCase> {
 protected:
  Json check(const std::string& name) {
    const Json reply =
        ask({{"cmd", "display_check"}, {"checks", {name}}, {"white_settle_ms", 300}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply;
  }
};

TEST_P(LabCheck, ReachesItsVerdict) {
  const LabCase& c = GetParam();
  write_scene(c.display);
  ASSERT_EQ(outcome({{"cmd", "open"}}), "ok");
  ASSERT_EQ(outcome({{"cmd", "calibrate"}, {"type", "emission"}}), "ok");
  ASSERT_EQ(outcome({{"cmd", "patch_open"}, {"wait_s", 0}}), "ok");
  // The page measures a black patch first: the panel's light starts from there.
  ASSERT_EQ(outcome({{"cmd", "patch_show"}, {"rgb", {0, 0, 0}}, {"settle_ms", 200}}), "ok");
  ASSERT_EQ(outcome({{"cmd", "measure"}, {"type", "emission"}}), "ok");
  Json reply;
  if (std::string(c.check) == "drift") {
    // The first white of the run, then the panel a few seconds later: asked again until the
    // program finds its white more than 3 s after the first.
    EXPECT_EQ(check("drift")["checks"]["drift"]["reference"], true);
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    do {
      reply = check("drift");
    } while (reply["checks"]["drift"].value("minutes", 0.0) <= 0.05 && SteadyClock::now() < until);
  } else {
    reply = check(c.check);
  }
  const Json& result = reply["checks"][c.check];
  EXPECT_EQ(result["verdict"], c.verdict) << result.dump();
  EXPECT_EQ(reply["verdict"], c.verdict);
  c.numbers(result);
}

// Warm-up and noise as the default panel has them, so that only the effect under test moves.
const Json WARM{{"drop", 0.1}, {"minutes", 0.1}, {"on_minutes", 0}};

INSTANTIATE_TEST_SUITE_P(
    ScreenLab, LabCheck,
    ::testing::Values(LabCase{"SettlingOnADefaultPanel", "settling", Json::object(), "ok",
                              [](const Json& r) {
                                EXPECT_LT(std::abs(r["change_4_to_8_s"].get<double>()), 0.002);
                              }},
                      LabCase{"SettlingOnASlowPanel",
                              "settling",
                              {{"response_ms", 2500}},
                              "warn",
                              [](const Json& r) {
                                EXPECT_GT(r["change_4_to_8_s"].get<double>(), 0.002);
                                EXPECT_GT(r["change_1_to_8_s"].get<double>(),
                                          r["change_4_to_8_s"].get<double>());
                              }},
                      LabCase{"SurroundOnADefaultPanel", "surround", Json::object(), "ok",
                              [](const Json& r) {
                                EXPECT_EQ(r["light_leak"], false);
                                EXPECT_EQ(r["dynamic"], false);
                              }},
                      LabCase{"SurroundLeakingAroundTheInstrument",
                              "surround",
                              {{"flare", 0.02}, {"flare_mm", 400}},
                              "bad",
                              [](const Json& r) {
                                EXPECT_EQ(r["light_leak"], true);
                                EXPECT_GT(r["black_change"].get<double>(), 1.0);
                              }},
                      LabCase{"SurroundWithDynamicContrast",
                              "surround",
                              {{"dynamic", 0.3}, {"flare_mm", 400}},
                              "bad",
                              [](const Json& r) {
                                EXPECT_EQ(r["light_leak"], false);
                                EXPECT_EQ(r["dynamic"], true);
                                EXPECT_LT(r["white_change"].get<double>(), -0.03);
                              }},
                      LabCase{"RangeOnADefaultPanel", "range", Json::object(), "ok",
                              [](const Json& r) {
                                EXPECT_EQ(r["black_crush"], false);
                                EXPECT_EQ(r["white_clip"], false);
                              }},
                      LabCase{"RangeOnVideoLevels",
                              "range",
                              {{"levels", {16, 235}}},
                              "bad",
                              [](const Json& r) {
                                EXPECT_EQ(r["black_crush"], true);
                                EXPECT_EQ(r["white_clip"], true);
                                EXPECT_LT(r["low_ratio"].get<double>(), 0.12);
                              }},
                      LabCase{"RangeCrushedIntoBlack",
                              "range",
                              {{"levels", {20, 255}}},
                              "bad",
                              [](const Json& r) {
                                EXPECT_EQ(r["black_crush"], true);
                                EXPECT_EQ(r["white_clip"], false);
                              }},
                      LabCase{"RangeClippedIntoWhite",
                              "range",
                              {{"levels", {0, 240}}},
                              "bad",
                              [](const Json& r) {
                                EXPECT_EQ(r["black_crush"], false);
                                EXPECT_EQ(r["white_clip"], true);
                              }},
                      LabCase{"AdditivityOnADefaultPanel", "additivity", Json::object(), "ok",
                              [](const Json& r) { EXPECT_LE(r["de00"].get<double>(), 1.5); }},
                      LabCase{"AdditivityWithAWhiteSubpixel",
                              "additivity",
                              {{"white_subpixel", 0.3}},
                              "bad",
                              [](const Json& r) {
                                EXPECT_GT(r["de00"].get<double>(), 1.5);
                                EXPECT_LT(r["ratio_xyz"][1].get<double>(),
                                          0.9);  // R+G+B: less than white
                              }},
                      LabCase{"DriftOnAWarmPanel", "drift", Json::object(), "ok",
                              [](const Json& r) {
                                EXPECT_LT(std::abs(r["Y_change"].get<double>()), 0.005);
                                EXPECT_GT(r["minutes"].get<double>(), 0.05);
                              }},
                      LabCase{"DriftOnAPanelWarmingUp",
                              "drift",
                              {{"warmup", WARM}},
                              "warn",
                              [](const Json& r) {
                                EXPECT_GT(r["Y_change"].get<double>(), 0.005);
                                EXPECT_GE(r["whites"].size(), 2u);
                              }}),
    [](const ::testing::TestParamInfo<LabCase>& info) { return std::string(info.param.name); });

// The i1Display: no calibration in the window; its readings carry the correction of the
// display the run is on.
class I1DisplayPatchRun : public PatchRun {
 protected:
  I1DisplayPatchRun() : PatchRun("ov-i1display-host", "i1display") {}
};

TEST_F(I1DisplayPatchRun, PatchesAreMeasuredWithTheDisplaysCorrection) {
  Json opened;
  {
    Operator space(server_, press_space);
    opened = ask({{"cmd", "patch_open"}, {"wait_s", 30}});
  }
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["calibration"], Json());
  EXPECT_EQ(opened["ready"], true);

  const Json shown = ask({{"cmd", "patch_show"}, {"rgb", {1, 1, 1}}, {"settle_ms", 50}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  const Json reading =
      ask({{"cmd", "measure"}, {"type", "emission"}, {"display", opened["display"]}});
  ASSERT_EQ(reading["ok"], true) << reading.dump();
  EXPECT_EQ(reading["seq"], 1);
  EXPECT_EQ(reading["correction"]["kind"], "EDR");
  EXPECT_GT(reading["Y"].get<double>(), 0.0);

  EXPECT_EQ(ask({{"cmd", "patch_close"}})["shown"], 1);
  EXPECT_EQ(viewable_windows(server_.dpy()), 0);
}

}  // namespace
}  // namespace ov
