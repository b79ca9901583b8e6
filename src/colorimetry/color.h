// The Color facade: the colorimetry operations hosts and the patch subsystem rely on.
// Hosts create it on first need (never for ping) through a ColorFactory.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ov {

using Spectrum = std::vector<double>;

// Evenly spaced wavelengths: the first, the step and how many.
struct WavelengthGrid {
  int start_nm;
  int step_nm;
  int size;
  constexpr int nm(int index) const { return start_nm + step_nm * index; }
  constexpr int last_nm() const { return nm(size - 1); }
};
// The grid every spectrum is carried on between the instruments, the readings and the
// colorimetry: 380-730 nm in 10 nm steps, 36 values.
inline constexpr WavelengthGrid PIPELINE_GRID{380, 10, 36};
using Xyz = std::array<double, 3>;
using Lab = std::array<double, 3>;

struct CriRecord {
  double Ra = 0;
  double R9 = 0;
  std::vector<double> Ri;      // R1..R14, in order
  std::string reference_type;  // the reference illuminant used
};

struct OmmiRecord {
  double index = 0;
  std::string category;
  double max_delta_e = 0;
  double mean_delta_e = 0;
  int n_observers = 0;
  std::string recommendation;
  // CIEDE2000 between the light and its CIE 1931 match as the average observer sees it: the
  // part a visual white-point adjustment removes, which the index leaves out.
  double offset_delta_e = 0;
};

struct OmmiHalf {
  double index = 0;
  std::string category;
  double mean = 0;
  double tracking = 0;
};

struct OmmiPatch {
  std::string id;
  Lab lab{};  // the aim
  double ommi = 0;
  double mean_delta_e00 = 0;
  double tracking = 0;
  bool clipped = false;
};

struct OmmiReference {
  OmmiHalf achromatic;
  OmmiHalf chromatic;
  std::vector<OmmiPatch> patches;
  int clipped = 0;
  int observers = 0;
};

// One reference target of the OMMI reference colour set.
struct OmmiTarget {
  std::string id;
  Spectrum reflectance;  // on the pipeline grid
};

class Color {
 public:
  virtual ~Color() = default;
  // Pipeline spectrum (380-730 nm / 10 nm); emission_mode integrates with K_m/1000.
  virtual Xyz spectral_to_xyz(const Spectrum& spectrum, bool emission_mode) const = 0;
  // 36 values (380-730 nm) or 31 values (400-700 nm); D50, 2 degree observer.
  virtual Lab reflectance_to_lab(const Spectrum& reflectance) const = 0;
  virtual Xyz reflectance_to_xyz(const Spectrum& reflectance) const = 0;
  virtual std::array<double, 2> xyz_to_xy(const Xyz& xyz) const = 0;
  // {CCT in kelvin, Duv}
  virtual std::array<double, 2> calculate_cct_duv(const Xyz& xyz) const = 0;
  virtual CriRecord calculate_cri(const Spectrum& spectrum) const = 0;
  virtual OmmiRecord calculate_ommi(const Spectrum& spectrum,
                                    int wavelength_start = PIPELINE_GRID.start_nm) const = 0;
  virtual OmmiReference calculate_ommi_reference(
      const Spectrum& r, const Spectrum& g, const Spectrum& b,
      const std::vector<OmmiTarget>& achromatic,
      const std::vector<OmmiTarget>& chromatic) const = 0;
  // Linear resample onto the pipeline grid.
  virtual Spectrum resample_spd(const Spectrum& spectrum, double start_nm,
                                double step_nm) const = 0;
  virtual Lab xyz_to_lab(const Xyz& xyz, const Xyz& white) const = 0;
  virtual double calculate_delta_e_2000(const Lab& a, const Lab& b) const = 0;
  virtual std::array<double, 2> xy_to_uv(double x, double y) const = 0;

  virtual const std::vector<OmmiTarget>& ommi_reference_achromatic() const = 0;
  virtual const std::vector<OmmiTarget>& ommi_reference_chromatic() const = 0;
};

// Loads the colorimetry component; throws with the loader's message when it cannot.
using ColorFactory = std::function<std::shared_ptr<const Color>()>;

// The component built into this program.
std::shared_ptr<const Color> load_color();

}  // namespace ov
