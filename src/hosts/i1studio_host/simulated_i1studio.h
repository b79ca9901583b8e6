// A simulated i1Studio behind the binding interface, looking at the shared scene: its knob is
// the entry's "knob", turned by editing the scene while the host runs.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hosts/host_table.h"
#include "hosts/i1studio_host/i1studio_binding.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov {

// The simulator's own result codes (0 is success, as for every binding call).
enum SimI1StudioCode : int {
  SIM_I1STUDIO_NOT_CONNECTED = 5,
  SIM_I1STUDIO_NOT_CALIBRATED = 9,
  SIM_I1STUDIO_WRONG_POSITION = 11,
  SIM_I1STUDIO_NO_MEASUREMENT = 13,
  SIM_I1STUDIO_BAD_MODE = 17,
  SIM_I1STUDIO_NO_SCENE = 19,
};
// The instrument's entry in the scene's "instruments": the host's short name.
inline constexpr const char* SIM_I1STUDIO_NAME = host_row("i1studio").short_name.data();

// The members of the i1studio entry that only this simulator knows.
struct SimI1StudioEntry {
  // The knob: "WhiteTile", "Substrate", "Ambient" or "Projector"; "" makes the sensor answer
  // nothing (the host then goes ahead wherever it is).
  std::string knob;
};
// Reads them from the entry; throws std::runtime_error naming a bad member, also for a
// scripted failure of a call this simulator does not have.
SimI1StudioEntry read_sim_i1studio_entry(const Json& entry, const std::string& where);

class SimulatedI1Studio final : public I1StudioSdk, private sim::SimulatedInstrument {
 public:
  // Every binding made on `simulation` shares the library's SDK-wide state.
  explicit SimulatedI1Studio(std::shared_ptr<sim::Simulation> simulation);

  std::string opt(const std::string& key) override;
  bool is_connected() override;
  std::string sensor_position() override;
  int calibrate_in_mode(const std::string& mode) override;
  int trigger_in_mode(const std::string& mode) override;
  int n_samples() override;
  int get_spectrum(int index, I1StudioSpectrum& spectrum) override;
  int button_status() override;
  std::string last_error() override;
  void reset_all() override;

 private:
  // The SDK-wide state: the instrument session it holds, its calibrations and last capture.
  struct Library {
    std::mutex mutex;
    long session = -1;  // the lost-session count the calibrations belong to
    std::set<std::string> calibrated;
    int samples = 0;
    Spectrum last;
    std::string last_error;
    double calibrated_at = 0;  // simulation clock
  };
  struct Call {
    int code = 0;
    Sight sight;
    SimI1StudioEntry own;
  };
  // Looks at the world for `call`: a usable scene, the instrument plugged in and no failure
  // scripted for the call. A lost session forgets the calibrations. Library lock held.
  Call on_call(const std::string& call);
  int fail(int code, std::string text);

  std::shared_ptr<Library> library_;
};

// The factory the host uses when the i1Studio is simulated.
I1StudioSdkFactory simulated_i1studio_factory(std::shared_ptr<sim::Simulation> simulation);

}  // namespace ov
