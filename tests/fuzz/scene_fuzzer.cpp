// Scene files as the simulator reads them: JSON text, the scene parsed from it, and, when it
// parses, the spectra and readings a simulated instrument would measure in it. A bad scene
// is a runtime_error naming the member; any other exception is a fault.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "fuzz_support.h"
#include "hosts/sim/scene.h"
#include "hosts/sim/spectra.h"
#include "readings/readings.h"

namespace {

const ov::Color& color() {
  static const std::shared_ptr<const ov::Color> loaded = ov::load_color();
  return *loaded;
}

// What the simulated instruments do with a scene when they measure. Colorimetry may refuse
// a world it cannot compute (runtime errors the host turns into replies).
void measure(const ov::sim::Scene& scene) {
  using namespace ov;
  try {
    (void)light_result(color(), "emission", sim::display_radiance(color(), scene.display));
  } catch (const std::runtime_error&) {
  }
  try {
    (void)light_result(color(), "ambient", sim::light_irradiance(color(), scene.light));
  } catch (const std::runtime_error&) {
  }
  try {
    ConditionSpectra spectra;
    for (const char* condition : {"M0", "M1", "M2"})
      spectra.emplace_back(condition, sim::sample_reflectance(scene.sample, condition));
    (void)reflectance_result(color(), spectra);
  } catch (const std::runtime_error&) {
  }
  for (const auto& entry : scene.instruments)
    (void)scene.instrument(entry.first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ov::fuzz_silence_loggers({"simulator"});
  color();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded())
    return 0;
  sim::Scene scene;
  try {
    scene = sim::parse_scene(json);
  } catch (const std::runtime_error&) {
    return 0;
  }
  measure(scene);
  return 0;
}
