// The simulation a process's simulated instruments share, and an instrument's look at it.
#include "hosts/sim/simulated_instrument.h"

#include "hosts/sim/faults.h"
#include "hosts/sim/screen_lab.h"

namespace ov::sim {

Simulation::Simulation(std::shared_ptr<SceneSource> scene, ColorFactory color, Clock& clock)
    : scene_(std::move(scene)),
      color_factory_(std::move(color)),
      clock_(clock),
      screen_lab_(std::make_unique<ScreenLab>()) {}

Simulation::~Simulation() = default;

std::shared_ptr<Simulation> Simulation::from_environment() {
  return std::make_shared<Simulation>(SceneSource::from_environment());
}

const Color& Simulation::color() {
  std::lock_guard guard(mutex_);
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

long Simulation::lost_sessions(const std::string& instrument, const InstrumentState& entry) {
  std::lock_guard guard(mutex_);
  auto& seen = connections_[instrument];
  if ((seen.connected && !entry.connected) || seen.session != entry.session)
    ++seen.lost;
  seen.connected = entry.connected;
  seen.session = entry.session;
  return seen.lost;
}

long Simulation::lost_sessions(const std::string& instrument) {
  std::lock_guard guard(mutex_);
  const auto it = connections_.find(instrument);
  return it == connections_.end() ? 0 : it->second.lost;
}

SimulatedInstrument::SimulatedInstrument(std::shared_ptr<Simulation> simulation, std::string name,
                                         EntryCheck check, std::optional<Failure> not_connected)
    : simulation_(std::move(simulation)), name_(std::move(name)) {
  if (check)
    simulation_->scene().check_entries(name_, std::move(check));
  if (not_connected && faults())
    faults()->not_connected_as(name_, std::move(*not_connected));
}

SimulatedInstrument::Sight SimulatedInstrument::look() {
  Sight sight;
  try {
    sight.scene = simulation_->scene().look();
    sight.entry = sight.scene.instrument(name_);
    sight.lost = simulation_->lost_sessions(name_, sight.entry);
  } catch (const SceneError& e) {
    sight.scene = Scene();
    sight.entry = InstrumentState();
    sight.problem = e.what();
    // Nothing is known of the instrument: its sessions stand as they were last seen.
    sight.lost = simulation_->lost_sessions(name_);
  }
  return sight;
}

}  // namespace ov::sim
