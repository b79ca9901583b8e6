// Cost of building light reading records: emission with its white OMMI, ambient with its CRI.
#include <benchmark/benchmark.h>

#include <cmath>

#include "colorimetry/colorimetry.h"
#include "readings/readings.h"

namespace {

// A white-LED-like display white (blue peak plus broad phosphor), 120 cd/m2 or so.
ov::Spectrum led_white(double scale) {
  ov::Spectrum s;
  for (int nm = 380; nm <= 730; nm += 10) {
    const double blue = std::exp(-0.5 * std::pow((nm - 450) / 10.0, 2));
    const double phosphor = 0.8 * std::exp(-0.5 * std::pow((nm - 570) / 50.0, 2));
    s.push_back(scale * (blue + phosphor));
  }
  return s;
}

const ov::Color& color() {
  static const auto c = ov::load_color();
  return *c;
}

void BM_EmissionRecord(benchmark::State& state) {
  const ov::Spectrum s = led_white(0.6);
  for (auto _ : state)
    benchmark::DoNotOptimize(ov::light_result(color(), "emission", s));
}
BENCHMARK(BM_EmissionRecord)->Unit(benchmark::kMicrosecond);

void BM_AmbientRecord(benchmark::State& state) {
  const ov::Spectrum s = led_white(3.0);
  for (auto _ : state)
    benchmark::DoNotOptimize(ov::light_result(color(), "ambient", s));
}
BENCHMARK(BM_AmbientRecord)->Unit(benchmark::kMicrosecond);

void BM_EmissionRecordNativeGrid(benchmark::State& state) {
  ov::Grid g;
  ov::Spectrum s;
  for (int nm = 360; nm <= 730; nm += 5) {
    g.push_back(nm);
    s.push_back(0.5 + 0.2 * std::sin(nm / 40.0));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(ov::light_result(color(), "emission", s, g));
}
BENCHMARK(BM_EmissionRecordNativeGrid)->Unit(benchmark::kMicrosecond);

void BM_CctDuv(benchmark::State& state) {
  const ov::Xyz xyz = ov::colorimetry::spectral_to_xyz(led_white(1), true);
  for (auto _ : state)
    benchmark::DoNotOptimize(ov::colorimetry::calculate_cct_duv(xyz));
}
BENCHMARK(BM_CctDuv)->Unit(benchmark::kMicrosecond);

void BM_Cri(benchmark::State& state) {
  const ov::Spectrum s = led_white(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(ov::colorimetry::calculate_cri(s));
}
BENCHMARK(BM_Cri)->Unit(benchmark::kMicrosecond);

void BM_Ommi(benchmark::State& state) {
  const ov::Spectrum s = led_white(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(ov::colorimetry::calculate_ommi(s));
}
BENCHMARK(BM_Ommi)->Unit(benchmark::kMicrosecond);

// The ommi command's heavy part: a display against the 15 reference targets.
void BM_OmmiReference(benchmark::State& state) {
  auto band = [](double centre, double width) {
    ov::Spectrum s;
    for (int nm = 380; nm <= 730; nm += 10)
      s.push_back(std::exp(-0.5 * std::pow((nm - centre) / width, 2)));
    return s;
  };
  const ov::Spectrum r = band(620, 15), g = band(535, 20), b = band(455, 12);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ov::colorimetry::calculate_ommi_reference(
        r, g, b, ov::colorimetry::ommi_reference_achromatic(),
        ov::colorimetry::ommi_reference_chromatic()));
  }
}
BENCHMARK(BM_OmmiReference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
