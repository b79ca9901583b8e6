// Colour maths on CIE data: CIE 1931 2 degree colorimetry, CIELAB, CIEDE2000, CCT and Duv,
// the CIE 13.3 colour rendering index and the observer metameric mismatch index (OMMI).
// Standard C++ only; every failure is a ColorimetryError, never a silently wrong number.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "colorimetry/color.h"

namespace ov::colorimetry {

// The pipeline grid by its parts.
inline constexpr int PIPELINE_START_NM = PIPELINE_GRID.start_nm;
inline constexpr int PIPELINE_STEP_NM = PIPELINE_GRID.step_nm;
inline constexpr int PIPELINE_SIZE = PIPELINE_GRID.size;
// The 31-value reflectance grid: 400-700 nm, 10 nm.
inline constexpr int SHORT_START_NM = 400;
inline constexpr int SHORT_SIZE = 31;
// Maximum luminous efficacy of photopic vision, lm/W.
inline constexpr double K_M = 683.0;
// Second radiation constant, m K (ITS-90, as CIE 15:2004 uses it).
inline constexpr double C2 = 1.4388e-2;

class ColorimetryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// X, Y, Z of a pipeline spectrum. emission_mode: K_m/1000 times the 10 nm sum, so radiance in
// mW/(nm sr m2) gives cd/m2 and irradiance in mW/(nm m2) gives lux. Otherwise relative: an
// equal-energy spectrum of value 1 gives Y = 100.
Xyz spectral_to_xyz(const Spectrum& spectrum, bool emission_mode);
// The same on any even grid; the colour-matching functions are taken at each wavelength
// (linear between their 1 nm values, 0 outside 360-830 nm).
Xyz spectral_to_xyz_on_grid(const Spectrum& spectrum, double start_nm, double step_nm,
                            bool emission_mode);

// Reflectance factors of 36 values (380-730 nm) or 31 (400-700 nm), under D50 with the
// 1931 2 degree observer; the white is the perfect reflector on the same grid (Y = 100).
Xyz reflectance_to_xyz(const Spectrum& reflectance);
Lab reflectance_to_lab(const Spectrum& reflectance);

std::array<double, 2> xyz_to_xy(const Xyz& xyz);
// CIE 1976 u', v'.
std::array<double, 2> xy_to_uv(double x, double y);
// CIE 1960 u, v.
std::array<double, 2> xyz_to_uv1960(const Xyz& xyz);
Lab xyz_to_lab(const Xyz& xyz, const Xyz& white);
// CIEDE2000 with kL = kC = kH = 1.
double calculate_delta_e_2000(const Lab& a, const Lab& b);

// Linear resample of a spectrum (first wavelength start_nm, step_nm apart) onto the pipeline
// grid. Wavelengths outside the spectrum's range take its nearest end value (CIE 15:2004 7.2.2).
Spectrum resample_spd(const Spectrum& spectrum, double start_nm, double step_nm);

// CIE 1960 u, v of the Planckian radiator at cct kelvin (1931 2 degree, 360-830 nm at 1 nm).
std::array<double, 2> planckian_uv(double cct);
// The lowest correlated colour temperature reported. Below it the chromaticity is that of a
// deep red light (a red LED, a red primary), not of a white, and no CCT, Duv or CRI is given.
inline constexpr double MIN_CCT_K = 1000.0;
// {CCT in kelvin, Duv}; Duv is positive above the Planckian locus. A chromaticity whose nearest
// locus point lies below MIN_CCT_K or at the infinite-temperature end is refused.
std::array<double, 2> calculate_cct_duv(const Xyz& xyz);
// Relative spectral radiance of the Planckian radiator at cct kelvin on the pipeline grid.
Spectrum planckian_spectrum(double cct);

// The CIE 13.3 reference illuminant for a correlated colour temperature on the pipeline grid:
// the Planckian radiator below 5000 K, CIE daylight from 5000 K to 25000 K.
struct ReferenceIlluminant {
  Spectrum spectrum;
  std::string type;  // "planckian" or "daylight"
};
ReferenceIlluminant reference_illuminant(double cct);

// CIE 13.3-1995 colour rendering index of a pipeline spectrum.
CriRecord calculate_cri(const Spectrum& spectrum);

// The OMMI of a light (a display white) on the pipeline grid; wavelength_start must be 380:
// the largest CIEDE2000 by which one of the ten observers sees the light differ from a broad
// light that the average of the ten sees as the same colour.
OmmiRecord calculate_ommi(const Spectrum& spectrum, int wavelength_start = PIPELINE_START_NM);
// The display of primaries r, g, b reproducing the reference targets.
OmmiReference calculate_ommi_reference(const Spectrum& r, const Spectrum& g, const Spectrum& b,
                                       const std::vector<OmmiTarget>& achromatic,
                                       const std::vector<OmmiTarget>& chromatic);
// The lower bounds of the OMMI categories "low", "moderate", "high" and "very high".
inline constexpr double OMMI_LOW = 3.0;
inline constexpr double OMMI_MODERATE = 6.75;
inline constexpr double OMMI_HIGH = 9.25;
inline constexpr double OMMI_VERY_HIGH = 12.5;
// The category of an OMMI value and the advice that goes with it.
std::string ommi_category(double index);
std::string ommi_recommendation(const std::string& category);
inline constexpr int OMMI_OBSERVERS = 10;

// The OMMI reference colour set: neutral greys and CIE 13.3 test colours, as reflectances.
const std::vector<OmmiTarget>& ommi_reference_achromatic();
const std::vector<OmmiTarget>& ommi_reference_chromatic();

}  // namespace ov::colorimetry
