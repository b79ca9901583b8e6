// The eXact host on the real helper program OVeXact, whose simulated instrument looks at a
// scene file this fixture writes; the host's clock is the hand-driven one.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hosts/exact1_host/exact1_host.h"
#include "support/fake_clock.h"
#include "support/host_harness.h"

namespace ov::testing {

inline std::filesystem::path built_exact1_helper() {
  return std::filesystem::path(OV_BIN_DIR) / "helpers" / "OVeXact" / exact1_helper_file();
}

// Short limits, so that a helper that never answers fails a test quickly.
inline HelperLimits quick_limits() {
  HelperLimits limits;
  limits.start_sec = 30;
  limits.connect_sec = 1;
  limits.calibrate_sec = 10;
  limits.call_sec = 5;
  return limits;
}

// Makes the host on the built helper; `scene` is the file the helper's simulator reads.
inline std::unique_ptr<Exact1Host> make_exact1_host(
    const std::filesystem::path& scene, FakeClock& clock,
    std::function<bool()> rosetta = [] { return true; }) {
  ::setenv("OV_SIMULATE", "exact1", 1);
  ::setenv("OV_SIM_SCENE", scene.c_str(), 1);
  Exact1HostDeps deps;
  deps.find_helper = [] { return std::optional(built_exact1_helper()); };
  deps.rosetta = std::move(rosetta);
  deps.limits = quick_limits();
  deps.clock = &clock;
  return std::make_unique<Exact1Host>(std::move(deps));
}

}  // namespace ov::testing
