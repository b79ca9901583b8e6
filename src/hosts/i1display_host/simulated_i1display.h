// A simulated i1Display colorimeter behind the driver binding, looking at the shared scene.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "colorimetry/color.h"
#include "hosts/host_table.h"
#include "hosts/i1display_host/i1display_binding.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov {

// The instrument's entry in the scene's "instruments": the host's short name.
inline constexpr const char* SIM_I1DISPLAY_NAME = host_row("i1display").short_name.data();

// The members of the i1display entry that only this simulator knows.
struct SimI1DisplayEntry {
  // The position the instrument reports, overriding the one `head` gives (0 away from the
  // lens, 1 over it; "diffuser" is 1, every other head 0).
  std::optional<double> diffuser_position;
  // False: the driver has no display corrections at all.
  bool corrections = true;
};
// Reads them from the entry; throws std::runtime_error naming a bad member, also for a
// scripted failure of a call this simulator does not have.
SimI1DisplayEntry read_sim_i1display_entry(const Json& entry, const std::string& where);

using Matrix3 = std::array<std::array<double, 3>, 3>;

// The colorimeter's sensor: three filter channels that follow the CIE 1931 functions a few
// nanometres off, and the matrices that turn their raw signals into XYZ.
class I1DisplaySensor {
 public:
  explicit I1DisplaySensor(const Color& color);

  // The three channels' raw signals for a spectrum on the pipeline grid.
  Xyz raw(const Spectrum& spectrum) const;
  // The generic matrix: fitted over broad-band spectra (Planckian radiators and a flat one),
  // so that broad light reads right and narrow-band light reads off.
  const Matrix3& generic() const { return generic_; }
  // The matrix corrected for a display: exact on each of its primaries; a display that shows
  // one fixed spectrum gets the generic matrix scaled to read that spectrum right.
  Matrix3 corrected_for(const sim::DisplayModel& display) const;

 private:
  const Color& color_;
  std::array<Spectrum, 3> channels_;
  Matrix3 generic_{};
};

class SimulatedI1Display final : public I1DisplayDriver, private sim::SimulatedInstrument {
 public:
  explicit SimulatedI1Display(std::shared_ptr<sim::Simulation> simulation);

  std::vector<I1DisplayListing> enumerate() override;
  void open(const Json& request) override;
  std::optional<std::string> product_name() override;
  std::optional<std::string> serial_number() override;
  std::optional<std::string> firmware() override;
  std::optional<Json> apply_display_correction(const Json& display) override;
  int get_diffuser_position() override;
  bool is_ambient_mode() override;
  I1DisplayReading measure_emission_xyz() override;
  I1DisplayReading measure_ambient_xyz() override;
  void close() override;

 private:
  // Looks at the world for `call` on the open instrument; throws SdkError when the scene is
  // unusable, the instrument unplugged or replugged since the open, or the call scripted to
  // fail.
  Sight on_device(const std::string& call);
  int position(const Sight& sight) const;
  I1DisplayReading reading(const Sight& sight, const Spectrum& light, const Matrix3& matrix);
  // The light of the screen in front of the instrument.
  Spectrum emission(const sim::Scene& scene);
  const I1DisplaySensor& sensor();

  std::optional<long> opened_session_;  // the lost-session count at open
  Json correction_;
  bool display_corrected_ = false;
  std::unique_ptr<I1DisplaySensor> sensor_;
};

// The factory the host uses when the i1Display is simulated.
I1DisplayDriverFactory simulated_i1display_factory(std::shared_ptr<sim::Simulation> simulation);

}  // namespace ov
