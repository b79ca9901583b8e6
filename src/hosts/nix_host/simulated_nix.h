// The simulated Nix: a device at the far end of a pseudo-terminal pair, served by a thread of
// its own, looking at the shared scene. The host reaches it through the serial-port facility,
// speaking the simulator's own line protocol (nix_sim_protocol.h), so that opening, time
// limits, a pulled cable and a protocol refusal all happen on a real port.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/host_table.h"
#include "hosts/nix_host/nix_binding.h"
#include "hosts/sim/simulated_instrument.h"
#include "platform/serial_port.h"

namespace ov {

// The instrument's entry in the scene's "instruments": the host's short name.
inline constexpr const char* SIM_NIX_NAME = host_row("nix").short_name.data();
// How long the host side waits for the simulated device's answer.
inline constexpr double SIM_NIX_ANSWER_SEC = 5.0;

// The members of the nix entry that only this simulator knows.
struct SimNixEntry {
  std::string model = "Spectro 2";  // "Spectro 2" (with a reference tile) or "Spectro L"
  int count = 1;                    // how many instruments are plugged in, each on its port
};
// Reads them from the entry; throws std::runtime_error naming a bad member.
SimNixEntry read_sim_nix_entry(const Json& entry, const std::string& where);

// One simulated instrument on its own pseudo-terminal.
class SimulatedNixDevice final : private sim::SimulatedInstrument {
 public:
  // The `index`th instrument plugged in (0 for the first).
  SimulatedNixDevice(std::shared_ptr<sim::Simulation> simulation, int index);
  ~SimulatedNixDevice() override;

  // The port the host opens.
  const std::string& port() const { return pty_.port_name(); }
  // False once the device end was closed (the cable pulled).
  bool plugged() const { return plugged_; }

 private:
  void serve();
  // The answer to one line; empty after pulling the cable.
  std::string answer(const std::string& line);

  int index_;
  PseudoTerminal pty_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> plugged_{true};
  std::thread thread_;
};

// The wired module on simulated instruments: find_ports plugs in the scene's instruments,
// each on a fresh pseudo-terminal, and keeps them while they stay plugged in.
class SimulatedNixWired final : public NixWired {
 public:
  // Each request waits at most `answer_sec` for the device's answer.
  explicit SimulatedNixWired(std::shared_ptr<sim::Simulation> simulation,
                             double answer_sec = SIM_NIX_ANSWER_SEC);
  std::vector<std::string> find_ports() override;
  std::unique_ptr<NixSession> session(const std::string& port) override;

 private:
  std::shared_ptr<sim::Simulation> simulation_;
  double answer_sec_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<SimulatedNixDevice>> devices_;
};

// The factory the host uses when the Nix is simulated. Every module it makes shares the
// simulation's instruments.
NixWiredFactory simulated_nix_factory(std::shared_ptr<sim::Simulation> simulation,
                                      double answer_sec = SIM_NIX_ANSWER_SEC);

}  // namespace ov
