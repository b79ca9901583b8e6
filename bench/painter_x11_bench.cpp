// Time from an `rgb` line to the patch's pixels being readable by another X client.
#include <benchmark/benchmark.h>

#include <memory>

#include "x11_harness.h"

namespace {

using namespace ov::painter::testing;

void RgbToReadablePixels(benchmark::State& state) {
  Xvfb server(24);
  PainterProcess painter(server.name(), {"--mm", "65", "65"});
  painter.expect("ready ");
  painter.ask("mode flat", "mode ");
  unsigned v = 0;
  for (auto _ : state) {
    v = (v + 37) % 256;
    std::string value = std::to_string(v);
    painter.ask("rgb " + value + " " + value + " " + value, "painted ");
    auto codes = server.codes(960, 540);
    if (codes[0] != v) {
      state.SkipWithError("the pixel read after the answer was stale");
      break;
    }
  }
}
BENCHMARK(RgbToReadablePixels)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
