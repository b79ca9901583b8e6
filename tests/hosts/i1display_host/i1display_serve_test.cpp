// The host under the common serve loop with its row's options: what the patch subsystem sees
// through the hooks, and the instrument released when the port closes.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hosts/common/serve_options.h"
#include "hosts/i1display_host/i1display_host.h"
#include "runtime/framing.h"
#include "runtime/hooks.h"
#include "runtime/patch.h"
#include "scripted_i1display.h"
#include "support/scoped_env.h"

namespace ov::testing {
namespace {

using ::testing::ElementsAre;

// A patch subsystem whose patch_show measures through the hooks as a patch run does, noting
// what the hooks offered.
class MeasuringPatches final : public PatchSubsystem {
 public:
  // The handler keeps references to the caller's vector and flag, so both must outlive this
  // object. Names are appended on every patch_show, so a second one would list them twice.
  MeasuringPatches(std::vector<std::string>& published, bool& calibrated) {
    table_["patch_show"] = [&published, &calibrated](const Json& command) -> HandlerResult {
      for (const auto& [name, handler] : HOST_HANDLERS)
        published.push_back(name);
      // Notes only whether the hook is set; the hook itself is not called.
      calibrated = static_cast<bool>(CALIBRATED);
      return MEASURE({{"type", "emission"}, {"display", command["display"]}}).record();
    };
  }
  const HandlerTable& handlers() const override { return table_; }
  void close_session() override {}

 private:
  HandlerTable table_;
};

TEST(I1DisplayServe, PatchRunsMeasureThroughTheHooksAndThePortsEndClosesTheInstrument) {
  ScopedEnv origins("OV_TESSALINE_ORIGINS", "*");
  reset_patch_subsystem_for_tests();
  std::vector<std::string> published;
  // Starts as true so that the false expected at the end can only come from the handler having
  // run.
  bool calibrated = true;
  set_patch_loader([&] { return std::make_unique<MeasuringPatches>(published, calibrated); });

  auto script = std::make_shared<DriverScript>();
  // Shared with the keep-awake that moves into the host, so the test can still read the record
  // after serve() returns.
  auto awake = std::make_shared<std::vector<std::string>>();
  I1DisplayHostDeps deps;
  deps.driver_factory = scripted_factory(script);
  deps.list_displays = [] { return Json::array(); };
  deps.keep_awake = std::make_unique<RecordedKeepAwake>(awake);
  I1DisplayHost host(std::move(deps));

  // `in` carries the browser's frames to the host and `out` the replies back; index 0 is the
  // reading end of each.
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const int err = ::open("/dev/null", O_WRONLY);
  ServeOptions options = serve_options(I1DISPLAY_ROW);
  options.make_channel = [&] {
    return std::make_unique<Channel>(system_channel_os(), ChannelFds{in[0], out[1], err});
  };
  options.package_version = [] { return std::string(); };
  // Writes both commands without waiting for a reply, then closes its end of the pipe: that end of
  // input is what lets serve() return.
  std::thread browser([&] {
    const Json display = {{"manufacturer", "BRV"}, {"model", "Beta 32"}};
    for (const Json& command : {Json{{"cmd", "open"}, {"id", 1}},
                                Json{{"cmd", "patch_show"}, {"display", display}, {"id", 2}}}) {
      const std::string bytes = frame_bytes(command.dump());
      ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }
    ::close(in[1]);
  });
  ::testing::internal::CaptureStderr();
  const int status = serve(host, I1DISPLAY_HOST_NAME, I1DISPLAY_HOST_VERSION,
                           get_logger(I1DISPLAY_HOST_NAME), {"ov-i1display-host"}, options);
  ::testing::internal::GetCapturedStderr();
  browser.join();
  ::close(in[0]);
  ::close(err);
  ::close(out[1]);
  std::vector<Json> frames;
  // The replies wait in the pipe until serve() is done, which works because two short frames fit
  // its buffer. The loop ends at end of file, which needs the writing end closed first; a failed
  // read counts as the end too.
  while (auto payload = read_frame([&](char* buffer, std::size_t size) -> std::size_t {
           const long n = ::read(out[0], buffer, size);
           return n > 0 ? static_cast<std::size_t>(n) : 0;
         }))
    frames.push_back(Json::parse(*payload));
  ::close(out[0]);
  // Done while `published` and `calibrated` are still alive, since the loader refers to both.
  reset_patch_subsystem_for_tests();

  EXPECT_EQ(status, 0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["cmd"], "patch_show");
  EXPECT_EQ(frames[1]["seq"], 1);
  // The scripted driver answers with the model alone, so "Beta 32" shows that the display named in
  // patch_show reached its correction; the open named none.
  EXPECT_EQ(frames[1]["correction"], Json({{"kind", "EDR"}, {"model", "Beta 32"}}));
  EXPECT_THAT(published, ElementsAre("measure", "open"));
  EXPECT_FALSE(calibrated);
  // No close command was sent, so this call comes from the end of the port.
  EXPECT_EQ(script->calls.back(), "close");
  EXPECT_EQ(awake->back(), "release");
}

}  // namespace
}  // namespace ov::testing
