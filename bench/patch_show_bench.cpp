// The host's cost of one patch_show beside the painter's own rgb round trip, on Xvfb with the
// real X11 painter: the difference is what the session adds (argument checks, the surround
// test, the answer wait, the reply). Settle time is 0 and no instrument is read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "display_patch/display_match.h"
#include "display_patch/painter_protocol.h"
#include "display_patch/session.h"
#include "x11_harness.h"

namespace {

using ov::Json;

ov::SessionOptions bench_options() {
  ov::SessionOptions o;
  o.painter_command = [](const std::vector<std::string>& args) {
    return ov::PainterCommand{std::string(OV_BIN_DIR) + "/ov-patch-window", args};
  };
  o.displays = ov::live_displays;
  o.profile_bytes = [](const Json&) { return std::vector<std::uint8_t>{}; };
  o.support_folder = std::filesystem::temp_directory_path() / "ov-patch-show-bench";
  return o;
}

void PatchShow(benchmark::State& state) {
  ov::painter::testing::Xvfb server(24);
  ::setenv("DISPLAY", server.name().c_str(), 1);
  ov::Session session(bench_options());
  session.patch_open({{"wait_s", 0}});
  int v = 0;
  for (auto _ : state) {
    v = (v + 37) % 256;
    session.patch_show({{"rgb", {v / 255.0, v / 255.0, v / 255.0}}, {"settle_ms", 0}});
  }
  session.patch_close({});
}
BENCHMARK(PatchShow)->Iterations(100)->Unit(benchmark::kMicrosecond);

void PainterRgbRoundTrip(benchmark::State& state) {
  ov::painter::testing::Xvfb server(24);
  ::setenv("DISPLAY", server.name().c_str(), 1);
  ov::Session session(bench_options());
  session.patch_open({{"wait_s", 0}});
  int v = 0;
  for (auto _ : state) {
    v = (v + 37) % 256;
    session.painter->ask(ov::painter_protocol::rgb_command(v, v, v), "painted");
  }
  session.patch_close({});
}
BENCHMARK(PainterRgbRoundTrip)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
