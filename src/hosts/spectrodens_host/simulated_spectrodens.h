// A simulated SpectroDens behind the library binding: it has no thread of its own either, and
// delivers discovery, presses, samples and calibrations only from inside run_loop, as the
// real framework does through the run loop of the thread that initialised it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/host_table.h"
#include "hosts/sim/simulated_instrument.h"
#include "hosts/spectrodens_host/spectrodens_binding.h"

namespace ov {

inline constexpr const char* SIM_SPECTRODENS_NAME = host_row("spectrodens").short_name.data();
// The simulated library's text for a USB interrupt-pipe stall.
inline constexpr const char* SIM_DENS_STALL_TEXT = "USB interrupt pipe stalled (simulated)";

// The members of the spectrodens entry that only this simulator knows.
struct SimSpectroDensEntry {
  int hardware = 3;                        // hardware version: 3 and later measure M0, M1, M2
  int device_type = 2;                     // 0 Basic, 1 Advanced, 2 Premium
  bool answers = true;                     // false: on the bus, but the library never connects
  std::optional<bool> on_bus;              // what the bus test sees; `connected` when not given
  bool cal_button = false;                 // CAL held down: each press completes a calibration
  std::vector<std::string> undelivered;    // conditions whose programmatic sample never comes
  std::vector<std::string> short_samples;  // conditions whose sample has 30 values
  std::vector<std::string> stall_on;       // conditions whose sample ends in a USB stall
  bool stall_calibration = false;          // the calibration ends in a USB stall
};
SimSpectroDensEntry read_sim_spectrodens_entry(const Json& entry, const std::string& where);

// Each call makes a fresh library on `simulation`.
SpectroDensFactory simulated_spectrodens_factory(std::shared_ptr<sim::Simulation> simulation);
// The bus test of the simulated world: the entry's `on_bus`, else whether it is plugged in.
UsbPresence simulated_spectrodens_bus(std::shared_ptr<sim::Simulation> simulation);

}  // namespace ov
