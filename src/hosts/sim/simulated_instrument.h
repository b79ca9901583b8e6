// The base every simulated instrument is built on: the simulation a process's simulated
// instruments share (scene, clock, colour facade, SDK-wide state of the simulated vendor
// libraries) and the instrument's own sight of the world (its scene entry, unplugs and lost
// sessions, scripted failures). A simulator on top maps only its own modes, head or knob
// positions and spectra.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>

#include "base/clock.h"
#include "colorimetry/color.h"
#include "hosts/sim/scene.h"

namespace ov::sim {

class ScreenLab;

// What the simulated instruments of one process share. The host's entry makes one, just as a
// process loads each vendor library once: every binding object made from it sees the same
// SDK-wide ("global") state, so that resetting the SDK through one binding is seen by a device
// opened through another.
class Simulation {
 public:
  explicit Simulation(std::shared_ptr<SceneSource> scene, ColorFactory color = load_color,
                      Clock& clock = system_clock());
  ~Simulation();
  // A simulation of the scene OV_SIM_SCENE names.
  static std::shared_ptr<Simulation> from_environment();

  SceneSource& scene() { return *scene_; }
  Clock& clock() { return clock_; }
  // The colour facade, made on first need and shared by every simulated instrument.
  const Color& color();
  // The screen lab's memory, shared by every simulated instrument.
  ScreenLab& screen_lab() { return *screen_lab_; }

  // The SDK-wide state of one simulated library of one generation, made on first use and
  // shared by every binding of it. A library is only ever asked for with one State type.
  template <typename State>
  std::shared_ptr<State> library(const std::string& name, int generation);

  // Notes what `entry` shows of the instrument's connection and answers how many sessions
  // the instrument has lost so far: one more each time it is seen unplugged after being
  // plugged in, and each time its entry's `session` changes (a replug nobody saw).
  long lost_sessions(const std::string& instrument, const InstrumentState& entry);
  // The count as last noted, when the instrument cannot be seen.
  long lost_sessions(const std::string& instrument);

 private:
  struct Connection {
    bool connected = true;
    long long session = 0;
    long lost = 0;
  };

  std::shared_ptr<SceneSource> scene_;
  ColorFactory color_factory_;
  Clock& clock_;
  std::mutex mutex_;
  std::shared_ptr<const Color> color_;
  std::map<std::pair<std::string, int>, std::pair<std::type_index, std::shared_ptr<void>>>
      libraries_;
  std::map<std::string, Connection> connections_;
  std::unique_ptr<ScreenLab> screen_lab_;
};

template <typename State>
std::shared_ptr<State> Simulation::library(const std::string& name, int generation) {
  std::lock_guard guard(mutex_);
  const auto key = std::make_pair(name, generation);
  auto it = libraries_.find(key);
  if (it == libraries_.end()) {
    it =
        libraries_
            .emplace(key, std::make_pair(std::type_index(typeid(State)),
                                         std::static_pointer_cast<void>(std::make_shared<State>())))
            .first;
  }
  if (it->second.first != std::type_index(typeid(State)))
    throw std::logic_error("simulated library " + name + " asked for with another state type");
  return std::static_pointer_cast<State>(it->second.second);
}

// One simulated instrument: its name in the scene's "instruments", and its look at the world.
class SimulatedInstrument {
 public:
  virtual ~SimulatedInstrument() = default;

 protected:
  // `check` reads the members of the entry that only this instrument knows; it runs whenever
  // the scene is read, so that a bad member makes the scene unusable like any other.
  // `not_connected` is the failure its SDK gives for a device that is not connected, which
  // injected faults then give too.
  SimulatedInstrument(std::shared_ptr<Simulation> simulation, std::string name,
                      EntryCheck check = {}, std::optional<Failure> not_connected = std::nullopt);

  // The world at one look.
  struct Sight {
    Scene scene;
    InstrumentState entry;  // this instrument's entry (defaults when the scene has none)
    long lost = 0;          // sessions lost so far: a device opened under another count is gone
    // Set when the scene file has never been usable: scene and entry then hold the defaults,
    // and nothing may be measured.
    std::optional<std::string> problem;
  };

  // Looks at the world now (every SDK call does).
  Sight look();

  Simulation& simulation() { return *simulation_; }
  const Color& color() { return simulation_->color(); }
  Clock& clock() { return simulation_->clock(); }
  const std::string& name() const { return name_; }
  // The injected faults (null when OV_SIM_FAULTS turns none on).
  FaultPlan* faults() { return simulation_->scene().faults().get(); }
  // Where the entry sits in the scene, for naming its members: "instruments.<name>".
  std::string where() const { return "instruments." + name_; }

 private:
  std::shared_ptr<Simulation> simulation_;
  std::string name_;
};

}  // namespace ov::sim
