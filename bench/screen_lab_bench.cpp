// The screen lab's cost per reading: the look at the X server (a child process, the painter's
// disc, the monitors, the gamma ramp, XGetImage of the aperture and its flare ring) and the
// display model, on Xvfb with the painter showing a grey disc.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "hosts/sim/screen_lab.h"
#include "hosts/sim/simulated_instrument.h"
#include "x11_harness.h"

namespace {

using namespace ov::painter::testing;

void LabReading(benchmark::State& state) {
  Xvfb server(24);
  server.run("xrandr --setmonitor LAB 1920/508x1080/286+0+0 screen >/dev/null");
  ::setenv("DISPLAY", server.name().c_str(), 1);
  PainterProcess painter(server.name(), {});
  painter.expect("ready ");
  painter.ask("rgb 128 128 128", "painted ");
  ov::sim::Simulation simulation(std::make_shared<ov::sim::SceneSource>());
  ov::Json display = {{"source", "screen"}, {"flare_mm", static_cast<double>(state.range(0))}};
  const auto scene = ov::sim::parse_scene(ov::Json{{"display", display}});
  for (auto _ : state)
    benchmark::DoNotOptimize(ov::sim::emission_radiance(simulation, scene));
}
// The flare ring's radius in millimetres decides how many pixels are read: 50 (the default,
// about 190 x 190 pixels each way from the centre), 10 and 100.
BENCHMARK(LabReading)->Arg(10)->Arg(50)->Arg(100)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
