// A simulated i1Pro 2 or i1Pro 3 behind the binding interface, looking at the shared scene.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "colorimetry/color.h"
#include "hosts/host_table.h"
#include "hosts/i1pro_host/i1pro_binding.h"
#include "hosts/sim/scene.h"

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
};
inline constexpr int SIM_I1PRO_KEY_UP = 0;
// The instrument's entry in the scene's "instruments": the host's short name.
inline constexpr const char* SIM_I1PRO_NAME = host_row("i1pro").short_name.data();

class SimulatedI1Pro final : public I1ProSdk {
 public:
  // `generation3` picks the generation this binding serves; a device is listed when the
  // scene's i1pro is plugged in and of that generation (3 unless the scene says otherwise).
  SimulatedI1Pro(bool generation3, std::shared_ptr<sim::SceneSource> scene, ColorFactory color,
                 Clock& clock);

  int get_devices(std::vector<I1ProDevice>& devices) override;
  int open_device(I1ProDevice device) override;
  std::string last_error_text() override { return last_error_; }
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
  // The scene as the device sees it now, with `code` 0 when the device can be spoken to.
  sim::InstrumentState look(I1ProDevice device, sim::Scene& scene, int& code);
  // look(), and the measurement mode that calibrating and measuring need.
  sim::InstrumentState look_in_mode(I1ProDevice device, sim::Scene& scene, int& code);
  int fail(int code, std::string text);
  std::vector<std::string> conditions(const std::string& mode) const;
  std::string head_answer(const sim::InstrumentState& state) const;
  const Color& color();

  bool generation3_;
  std::shared_ptr<sim::SceneSource> scene_;
  ColorFactory color_factory_;
  std::shared_ptr<const Color> color_;
  Clock& clock_;
  I1ProDevice handle_;

  bool opened_ = false;
  std::string mode_;
  std::string result_index_;
  std::set<std::string> calibrated_;
  std::map<std::string, Spectrum> last_;  // condition -> spectrum of the last measurement
  std::string last_error_;
};

// The factory the host uses when the i1Pro is simulated: both generations look at `scene`.
I1ProSdkFactory simulated_i1pro_factory(std::shared_ptr<sim::SceneSource> scene,
                                        ColorFactory color = load_color,
                                        Clock& clock = system_clock());

}  // namespace ov
