// The Color facade over the built-in colorimetry component, and load_color().
#include "colorimetry/color.h"
#include "colorimetry/colorimetry.h"

namespace ov {

namespace {

class ComponentColor final : public Color {
 public:
  Xyz spectral_to_xyz(const Spectrum& spectrum, bool emission_mode) const override {
    return colorimetry::spectral_to_xyz(spectrum, emission_mode);
  }
  Lab reflectance_to_lab(const Spectrum& reflectance) const override {
    return colorimetry::reflectance_to_lab(reflectance);
  }
  Xyz reflectance_to_xyz(const Spectrum& reflectance) const override {
    return colorimetry::reflectance_to_xyz(reflectance);
  }
  std::array<double, 2> xyz_to_xy(const Xyz& xyz) const override {
    return colorimetry::xyz_to_xy(xyz);
  }
  std::array<double, 2> calculate_cct_duv(const Xyz& xyz) const override {
    return colorimetry::calculate_cct_duv(xyz);
  }
  CriRecord calculate_cri(const Spectrum& spectrum) const override {
    return colorimetry::calculate_cri(spectrum);
  }
  OmmiRecord calculate_ommi(const Spectrum& spectrum, int wavelength_start) const override {
    return colorimetry::calculate_ommi(spectrum, wavelength_start);
  }
  OmmiReference calculate_ommi_reference(const Spectrum& r, const Spectrum& g, const Spectrum& b,
                                         const std::vector<OmmiTarget>& achromatic,
                                         const std::vector<OmmiTarget>& chromatic) const override {
    return colorimetry::calculate_ommi_reference(r, g, b, achromatic, chromatic);
  }
  Spectrum resample_spd(const Spectrum& spectrum, double start_nm, double step_nm) const override {
    return colorimetry::resample_spd(spectrum, start_nm, step_nm);
  }
  Lab xyz_to_lab(const Xyz& xyz, const Xyz& white) const override {
    return colorimetry::xyz_to_lab(xyz, white);
  }
  double calculate_delta_e_2000(const Lab& a, const Lab& b) const override {
    return colorimetry::calculate_delta_e_2000(a, b);
  }
  std::array<double, 2> xy_to_uv(double x, double y) const override {
    return colorimetry::xy_to_uv(x, y);
  }
  const std::vector<OmmiTarget>& ommi_reference_achromatic() const override {
    return colorimetry::ommi_reference_achromatic();
  }
  const std::vector<OmmiTarget>& ommi_reference_chromatic() const override {
    return colorimetry::ommi_reference_chromatic();
  }
};

}  // namespace

std::shared_ptr<const Color> load_color() {
  return std::make_shared<const ComponentColor>();
}

}  // namespace ov
