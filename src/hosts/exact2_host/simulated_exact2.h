// A simulated eXact 2: the SDK and its choreography behind the binding interfaces, reporting
// through the host's events sink and looking at the shared scene.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hosts/exact2_host/exact2_binding.h"
#include "hosts/host_table.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov {

inline constexpr const char* SIM_EXACT2_NAME = host_row("exact2").short_name.data();
// The simulated SDK's code for an instrument that is not connected.
inline constexpr int SIM_EXACT2_NOT_CONNECTED = 0x0104;

// The members of the exact2 entry that only this simulator knows.
struct SimExact2Entry {
  bool polarizer = false;  // the polarising filter is fitted: readings add M3
};
// Reads them; throws std::runtime_error naming a bad member, also for a scripted failure of a
// call this simulator does not have.
SimExact2Entry read_sim_exact2_entry(const Json& entry, const std::string& where);

// The binding whose SDKs and choreographies are simulated on `simulation`.
Exact2Binding simulated_exact2_binding(std::shared_ptr<sim::Simulation> simulation);

}  // namespace ov
