// The real ov-i1display-host on the simulated instrument: a session through its framing, a
// frame that is not JSON, a refused caller, its log, and the X server kept awake from open to
// the end of the port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/json.h"
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "screen_saver_probe.h"
#include "support/protocol_log.h"
#include "support/scoped_env.h"
#include "support/xvfb_server.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedEnv;

constexpr const char* ORIGIN = "chrome-extension://kbnmfeaoplhjigdkcmohbpafnoelgnhi/";

class I1DisplayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-i1display-program-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "Library" / "Logs" / "Ovalis" / "Tessaline");
    scene_ = dir_ / "scene.json";
    instrument({{"head", "free"}});
    home_.emplace("HOME", dir_.string());
    scene_env_.emplace("OV_SIM_SCENE", scene_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void instrument(const Json& state) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments", {{"i1display", state}}}}).dump();
    fs::rename(tmp, scene_);
  }
  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>((fs::path(OV_BIN_DIR) / "ov-i1display-host").string(),
                                          std::vector<std::string>{ORIGIN});
  }
  static void send_bytes(ChildProcess& host, const std::string& payload) {
    ASSERT_TRUE(host.write(frame_bytes(payload)));
  }
  static Json next(ChildProcess& host) {
    const auto payload = testing::read_host_frame(
        "ov-i1display-host",
        [&](char* buffer, std::size_t size) { return host.read_some(buffer, size); });
    return payload ? Json::parse(*payload) : Json();
  }
  static Json ask(ChildProcess& host, const Json& command) {
    send_bytes(host, command.dump());
    return next(host);
  }
  static int finish(ChildProcess& host) {
    host.close_input();
    return host.wait(10).value_or(-1);
  }
  std::string log_text() const {
    std::ifstream in(dir_ / "Library" / "Logs" / "Ovalis" / "Tessaline" / "i1display.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  fs::path scene_;
  ScopedEnv origins_{"OV_TESSALINE_ORIGINS", ORIGIN};
  ScopedEnv simulate_{"OV_SIMULATE", "i1display"};
  // Without an X display or a session bus, unless a test gives one.
  ScopedEnv display_{"DISPLAY", nullptr};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> scene_env_;
};

TEST_F(I1DisplayProgram, ASessionOnTheSimulatedInstrument) {
  auto host = start();
  const auto hello = ask(*host, {{"cmd", "hello"}, {"id", 1}});
  EXPECT_EQ(hello["sdk"], true);
  EXPECT_EQ(hello["devices"][0]["product_name"], "i1Display Pro Plus (simulated)");

  // A page names its display at open; the correction is that display's.
  const Json display = {{"manufacturer", "ACM"}, {"model", "Alpha 27"}, {"product_code", 4660}};
  const auto open = ask(*host, {{"cmd", "open"}, {"display", display}, {"id", 2}});
  EXPECT_EQ(open["device"]["correction"]["display"], "ACM Alpha 27");
  EXPECT_EQ(open["device"]["diffuser_position"], 0);

  const auto emission = ask(*host, {{"cmd", "measure"}, {"id", 3}});
  EXPECT_EQ(emission["type"], "emission");
  EXPECT_EQ(emission["seq"], 1);
  EXPECT_NEAR(emission["Y"].get<double>(), 120.0, 0.2);
  EXPECT_EQ(emission["correction"]["display"], "ACM Alpha 27");

  EXPECT_EQ(ask(*host, {{"cmd", "measure"}, {"type", "ambient"}, {"id", 4}})["error"],
            "RuntimeError: rotate the diffuser over the lens for an ambient reading");
  instrument({{"head", "diffuser"}});
  const auto ambient = ask(*host, {{"cmd", "measure"}, {"type", "ambient"}, {"id", 5}});
  EXPECT_EQ(ambient["seq"], 2);
  EXPECT_NEAR(ambient["illuminance_lux"].get<double>(), 500.0, 10.0);

  // A frame that is not JSON is answered as the unknown command "__bad__"; the host goes on.
  send_bytes(*host, "{not json");
  EXPECT_EQ(next(*host),
            Json::parse(R"({"ok":false,"cmd":"__bad__","error":"unknown command '__bad__'"})"));
  EXPECT_EQ(ask(*host, {{"cmd", "ping"}, {"id", 6}})["host"], "ov-i1display-host");
  EXPECT_EQ(finish(*host), 0);

  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("INFO ov-i1display-host: ov-i1display-host 0.5.1 started (pid "));
  EXPECT_THAT(log, HasSubstr(std::string(") for ") + ORIGIN));
  EXPECT_THAT(
      log,
      HasSubstr(R"(INFO ov-i1display-host: correction {"kind":"EDR","display":"ACM Alpha 27")"));
  EXPECT_THAT(log, HasSubstr("undecodable message (9 bytes)"));
  EXPECT_THAT(log, HasSubstr("INFO ov-i1display-host: ov-i1display-host exiting"));
}

TEST_F(I1DisplayProgram, AnUnregisteredCallerIsRefusedWithOneFrame) {
  ScopedEnv origins("OV_TESSALINE_ORIGINS", "chrome-extension://someone-else/");
  auto host = start();
  EXPECT_EQ(next(*host),
            Json::parse(R"({"ok":false,"error":"this host serves the Ovalis Tessaline only"})"));
  EXPECT_EQ(next(*host), Json());
  EXPECT_EQ(host->wait(10), 2);
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("correction")));
}

TEST_F(I1DisplayProgram, KeepsTheXDisplayAwakeFromOpenToTheEndOfThePort) {
  testing::Xvfb server;
  ScopedEnv display("DISPLAY", server.name());
  testing::ScreenSaverProbe x(server.name());
  ASSERT_TRUE(x.connected());

  auto host = start();
  EXPECT_EQ(ask(*host, {{"cmd", "open"}, {"id", 1}})["ok"], true);
  EXPECT_FALSE(x.saver_starts_when_idle());
  ask(*host, {{"cmd", "close"}, {"id", 2}});
  EXPECT_TRUE(x.saver_starts_when_idle());
  EXPECT_EQ(ask(*host, {{"cmd", "measure"}, {"id", 3}})["seq"], 1);  // opens again
  EXPECT_FALSE(x.saver_starts_when_idle());
  // The port closes with the instrument open: the host closes it on its way out.
  EXPECT_EQ(finish(*host), 0);
  EXPECT_TRUE(x.saver_starts_when_idle());

  // A host killed with the instrument open leaves nothing held: the suspension ends with its
  // connection to the server.
  host = start();
  EXPECT_EQ(ask(*host, {{"cmd", "open"}, {"id", 4}})["ok"], true);
  EXPECT_FALSE(x.saver_starts_when_idle());
  host->kill();
  host->wait(10);
  EXPECT_TRUE(x.saver_starts_when_idle());
}

}  // namespace
}  // namespace ov
