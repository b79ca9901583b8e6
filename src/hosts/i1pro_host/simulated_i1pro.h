// A simulated i1Pro 2 or i1Pro 3 behind the binding interface, looking at the shared scene.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "colorimetry/color.h"
#include "hosts/host_table.h"
#include "hosts/i1pro_host/i1pro_binding.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov {

// The simulator's own result codes (0 is success, as for every binding call).
enum SimI1ProCode : int {
  SIM_I1PRO_BAD_HANDLE = 2,
  SIM_I1PRO_BAD_OPTION = 3,
  SIM_I1PRO_NOT_CONNECTED = 5,
  SIM_I1PRO_NOT_CALIBRATED = 9,
  SIM_I1PRO_NOT_ON_TILE = 11,
  SIM_I1PRO_NO_MEASUREMENT = 13,
  SIM_I1PRO_NO_MODE = 17,
  SIM_I1PRO_NO_SCENE = 19,
};
inline constexpr int SIM_I1PRO_KEY_UP = 0;
// The instrument's entry in the scene's "instruments": the host's short name.
inline constexpr const char* SIM_I1PRO_NAME = host_row("i1pro").short_name.data();

// The members of the i1pro entry that only this simulator knows.
struct SimI1ProEntry {
  int generation = 3;                             // the model attached: 2 or 3
  std::optional<std::string> head_sensor;         // a raw head sensor answer overriding `head`
  bool polarizer = false;                         // a polarizer is fitted (i1Pro 3)
  std::optional<std::vector<std::string>> modes;  // the modes listed, in place of the model's
};
// Reads them from the entry; throws std::runtime_error naming a bad member, also for a
// scripted failure of a call this simulator does not have.
SimI1ProEntry read_sim_i1pro_entry(const Json& entry, const std::string& where);

// An opened simulated device as its library keeps it (outside the class, so that
// std::optional<SimulatedI1ProDevice> can be made inside it).
struct SimulatedI1ProDevice {
  I1ProDevice handle = 0;
  std::string mode;
  std::string result_index;
  std::set<std::string> calibrated;
  std::map<std::string, Spectrum> last;  // condition -> spectrum of the last measurement
};

class SimulatedI1Pro final : public I1ProSdk, private sim::SimulatedInstrument {
 public:
  // `generation3` picks the library (generation) this binding stands for; a device is listed
  // when the scene's i1pro is plugged in and of that generation. Every binding of one
  // generation made on `simulation` shares that library's SDK-wide state.
  SimulatedI1Pro(bool generation3, std::shared_ptr<sim::Simulation> simulation);

  int get_devices(std::vector<I1ProDevice>& devices) override;
  int open_device(I1ProDevice device) override;
  std::string last_error_text() override;
  std::string opt(I1ProDevice device, const std::string& key) override;
  int set_option(I1ProDevice device, const std::string& key, const std::string& value) override;
  int get_global(const std::string& key, std::span<char> buffer) override;
  void set_global(const std::string& key, const std::string& value) override;
  int calibrate(I1ProDevice device) override;
  int trigger(I1ProDevice device) override;
  int get_spectrum(I1ProDevice device, I1ProSpectrum& spectrum, int index) override;
  int button_status(I1ProDevice device) override;
  void close_device(I1ProDevice device) override;

  // The modes a simulated device of this generation lists unless the scene names others.
  std::vector<std::string> default_modes() const;

 private:
  // An opened device as the library keeps it.
  using Device = SimulatedI1ProDevice;
  // The SDK-wide state of one generation's library: its open device and its last error.
  struct Library {
    std::mutex mutex;
    std::optional<Device> device;
    std::string last_error;
  };
  // What a call on an open device sees; `code` 0 when it may go ahead.
  struct Call {
    int code = 0;
    Sight sight;
    SimI1ProEntry own;
    Device* device = nullptr;
  };

  // Looks at the world for `call` on `handle`: the scene must be usable, the instrument
  // plugged in, the handle that of the device opened in its present session, and the scene
  // must script no failure for the call. Called with the library's lock held.
  Call on_device(I1ProDevice handle, const std::string& call);
  int fail(int code, std::string text);
  I1ProDevice handle_for(long lost_sessions) const;
  int generation() const { return generation3_ ? 3 : 2; }
  std::vector<std::string> conditions(const std::string& mode) const;
  std::string head_answer(const sim::InstrumentState& state, const SimI1ProEntry& own) const;

  bool generation3_;
  std::shared_ptr<Library> library_;
};

// The factory the host uses when the i1Pro is simulated: both generations' bindings are made
// on `simulation`.
I1ProSdkFactory simulated_i1pro_factory(std::shared_ptr<sim::Simulation> simulation);

}  // namespace ov
