// CIE 1931 colorimetry: spectra to XYZ, reflectance under D50, chromaticity, CIELAB, CIEDE2000
// and the linear resample onto the pipeline grid.
#include "colorimetry/colorimetry.h"

#include <cmath>
#include <numbers>
#include <string>

#include "colorimetry/internal.h"
#include "colorimetry/tables.h"

namespace ov::colorimetry {

namespace detail {

void check_finite(const Spectrum& spectrum, const char* what) {
  for (std::size_t i = 0; i < spectrum.size(); ++i) {
    if (!std::isfinite(spectrum[i])) {
      throw ColorimetryError(std::string(what) + " has a non-finite value at index " +
                             std::to_string(i));
    }
  }
}

void check_spectrum(const Spectrum& spectrum, std::size_t size, const char* what) {
  if (spectrum.size() != size) {
    throw ColorimetryError(std::string(what) + " has " + std::to_string(spectrum.size()) +
                           " values; expected " + std::to_string(size) +
                           (size == PIPELINE_SIZE ? " (380-730 nm / 10 nm)" : ""));
  }
  check_finite(spectrum, what);
}

const double* cmf_at_pipeline(int index) {
  const int nm = PIPELINE_START_NM + PIPELINE_STEP_NM * index;
  return &tables::CMF_1931_1NM[(nm - tables::CMF_FIRST_NM) * 3];
}

Xyz pipeline_sums(const Spectrum& spectrum) {
  Xyz sum{0, 0, 0};
  for (int i = 0; i < PIPELINE_SIZE; ++i) {
    const double* cmf = cmf_at_pipeline(i);
    for (int c = 0; c < 3; ++c)
      sum[c] += spectrum[i] * cmf[c];
  }
  return sum;
}

Xyz observer_sums(const Spectrum& spectrum, int observer) {
  const double* cmf = &tables::CATEGORICAL_OBSERVERS_PIPELINE[observer * PIPELINE_SIZE * 3];
  Xyz sum{0, 0, 0};
  for (int i = 0; i < PIPELINE_SIZE; ++i) {
    for (int c = 0; c < 3; ++c)
      sum[c] += spectrum[i] * cmf[i * 3 + c];
  }
  return sum;
}

}  // namespace detail

namespace {

// The colour-matching functions at any wavelength: linear between the 1 nm values.
std::array<double, 3> cmf_at(double nm) {
  if (nm < tables::CMF_FIRST_NM || nm > tables::CMF_LAST_NM)
    return {0, 0, 0};
  const double pos = nm - tables::CMF_FIRST_NM;
  const int lo = static_cast<int>(std::floor(pos));
  const double frac = pos - lo;
  const double* a = &tables::CMF_1931_1NM[lo * 3];
  if (frac == 0 || lo + 1 > tables::CMF_LAST_NM - tables::CMF_FIRST_NM)
    return {a[0], a[1], a[2]};
  const double* b = a + 3;
  return {a[0] + frac * (b[0] - a[0]), a[1] + frac * (b[1] - a[1]), a[2] + frac * (b[2] - a[2])};
}

// D50 times the colour-matching functions on one of the two reflectance grids, scaled so that
// the perfect reflector has Y = 100 (direct 10 nm sums, CIE 15:2004 7.2.1).
struct ReflectanceWeights {
  std::vector<std::array<double, 3>> w;
  Xyz white{};
};

ReflectanceWeights make_weights(int first_index, int size) {
  ReflectanceWeights rw;
  rw.w.resize(size);
  double ysum = 0;
  for (int i = 0; i < size; ++i) {
    const double* cmf = detail::cmf_at_pipeline(first_index + i);
    const double s = tables::D50_PIPELINE[first_index + i];
    for (int c = 0; c < 3; ++c)
      rw.w[i][c] = s * cmf[c];
    ysum += rw.w[i][1];
  }
  const double k = 100.0 / ysum;
  for (auto& w : rw.w) {
    for (double& v : w)
      v *= k;
  }
  for (const auto& w : rw.w) {
    for (int c = 0; c < 3; ++c)
      rw.white[c] += w[c];
  }
  return rw;
}

const ReflectanceWeights& weights_for(const Spectrum& reflectance) {
  static const ReflectanceWeights full = make_weights(0, PIPELINE_SIZE);
  static const ReflectanceWeights shortg =
      make_weights((SHORT_START_NM - PIPELINE_START_NM) / PIPELINE_STEP_NM, SHORT_SIZE);
  if (reflectance.size() == PIPELINE_SIZE)
    return full;
  if (reflectance.size() == SHORT_SIZE)
    return shortg;
  throw ColorimetryError("reflectance has " + std::to_string(reflectance.size()) +
                         " values; expected 36 (380-730 nm) or 31 (400-700 nm)");
}

double lab_f(double t) {
  constexpr double delta = 6.0 / 29.0;
  if (t > delta * delta * delta)
    return std::cbrt(t);
  return t / (3 * delta * delta) + 4.0 / 29.0;
}

constexpr double deg(double rad) {
  return rad * 180.0 / std::numbers::pi;
}
constexpr double rad(double deg) {
  return deg * std::numbers::pi / 180.0;
}

}  // namespace

Xyz spectral_to_xyz_on_grid(const Spectrum& spectrum, double start_nm, double step_nm,
                            bool emission_mode) {
  if (spectrum.empty())
    throw ColorimetryError("spectrum is empty");
  if (!std::isfinite(start_nm) || !std::isfinite(step_nm) || step_nm <= 0) {
    throw ColorimetryError("the grid needs a finite start and a positive step");
  }
  detail::check_finite(spectrum, "spectrum");
  Xyz sum{0, 0, 0};
  double ysum = 0;
  for (std::size_t i = 0; i < spectrum.size(); ++i) {
    const auto cmf = cmf_at(start_nm + step_nm * static_cast<double>(i));
    for (int c = 0; c < 3; ++c)
      sum[c] += spectrum[i] * cmf[c];
    ysum += cmf[1];
  }
  const double k = emission_mode ? K_M / 1000.0 * step_nm : 100.0 / ysum;
  return {sum[0] * k, sum[1] * k, sum[2] * k};
}

Xyz spectral_to_xyz(const Spectrum& spectrum, bool emission_mode) {
  detail::check_spectrum(spectrum, PIPELINE_SIZE, "spectrum");
  return spectral_to_xyz_on_grid(spectrum, PIPELINE_START_NM, PIPELINE_STEP_NM, emission_mode);
}

Xyz reflectance_to_xyz(const Spectrum& reflectance) {
  const ReflectanceWeights& rw = weights_for(reflectance);
  detail::check_finite(reflectance, "reflectance");
  Xyz xyz{0, 0, 0};
  for (std::size_t i = 0; i < reflectance.size(); ++i) {
    for (int c = 0; c < 3; ++c)
      xyz[c] += reflectance[i] * rw.w[i][c];
  }
  return xyz;
}

Lab reflectance_to_lab(const Spectrum& reflectance) {
  const Xyz xyz = reflectance_to_xyz(reflectance);
  return xyz_to_lab(xyz, weights_for(reflectance).white);
}

std::array<double, 2> xyz_to_xy(const Xyz& xyz) {
  const double sum = xyz[0] + xyz[1] + xyz[2];
  if (!std::isfinite(sum) || sum <= 0) {
    throw ColorimetryError("chromaticity needs X + Y + Z above 0");
  }
  return {xyz[0] / sum, xyz[1] / sum};
}

std::array<double, 2> xy_to_uv(double x, double y) {
  const double d = -2 * x + 12 * y + 3;
  if (!std::isfinite(d) || d == 0)
    throw ColorimetryError("xy has no u'v'");
  return {4 * x / d, 9 * y / d};
}

std::array<double, 2> xyz_to_uv1960(const Xyz& xyz) {
  const double d = xyz[0] + 15 * xyz[1] + 3 * xyz[2];
  if (!std::isfinite(d) || d <= 0)
    throw ColorimetryError("chromaticity needs X + 15Y + 3Z above 0");
  return {4 * xyz[0] / d, 6 * xyz[1] / d};
}

Lab xyz_to_lab(const Xyz& xyz, const Xyz& white) {
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(xyz[c]) || !std::isfinite(white[c]) || white[c] <= 0) {
      throw ColorimetryError("CIELAB needs finite XYZ and a white above 0");
    }
  }
  const double fx = lab_f(xyz[0] / white[0]);
  const double fy = lab_f(xyz[1] / white[1]);
  const double fz = lab_f(xyz[2] / white[2]);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// Sharma, Wu & Dalal, "The CIEDE2000 color-difference formula: implementation notes,
// supplementary test data, and mathematical observations", CRA 30(1), 2005.
double calculate_delta_e_2000(const Lab& lab1, const Lab& lab2) {
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(lab1[c]) || !std::isfinite(lab2[c])) {
      throw ColorimetryError("CIEDE2000 needs finite L*, a*, b*");
    }
  }
  const auto [l1, a1, b1] = lab1;
  const auto [l2, a2, b2] = lab2;
  const double c1 = std::hypot(a1, b1);
  const double c2 = std::hypot(a2, b2);
  const double cbar = (c1 + c2) / 2;
  const double cbar7 = std::pow(cbar, 7);
  const double g = 0.5 * (1 - std::sqrt(cbar7 / (cbar7 + std::pow(25.0, 7))));
  const double a1p = (1 + g) * a1;
  const double a2p = (1 + g) * a2;
  const double c1p = std::hypot(a1p, b1);
  const double c2p = std::hypot(a2p, b2);
  auto hue = [](double b, double ap) {
    if (b == 0 && ap == 0)
      return 0.0;
    double h = deg(std::atan2(b, ap));
    return h < 0 ? h + 360 : h;
  };
  const double h1p = hue(b1, a1p);
  const double h2p = hue(b2, a2p);

  const double dl = l2 - l1;
  const double dc = c2p - c1p;
  double dh = 0;
  if (c1p * c2p != 0) {
    dh = h2p - h1p;
    if (dh > 180)
      dh -= 360;
    else if (dh < -180)
      dh += 360;
  }
  const double dhh = 2 * std::sqrt(c1p * c2p) * std::sin(rad(dh / 2));

  const double lbar = (l1 + l2) / 2;
  const double cbarp = (c1p + c2p) / 2;
  double hbarp = h1p + h2p;
  if (c1p * c2p != 0) {
    if (std::abs(h1p - h2p) <= 180)
      hbarp /= 2;
    else if (h1p + h2p < 360)
      hbarp = (hbarp + 360) / 2;
    else
      hbarp = (hbarp - 360) / 2;
  }
  const double t = 1 - 0.17 * std::cos(rad(hbarp - 30)) + 0.24 * std::cos(rad(2 * hbarp)) +
                   0.32 * std::cos(rad(3 * hbarp + 6)) - 0.20 * std::cos(rad(4 * hbarp - 63));
  const double dtheta = 30 * std::exp(-std::pow((hbarp - 275) / 25, 2));
  const double cbarp7 = std::pow(cbarp, 7);
  const double rc = 2 * std::sqrt(cbarp7 / (cbarp7 + std::pow(25.0, 7)));
  const double l50 = (lbar - 50) * (lbar - 50);
  const double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50);
  const double sc = 1 + 0.045 * cbarp;
  const double sh = 1 + 0.015 * cbarp * t;
  const double rt = -std::sin(rad(2 * dtheta)) * rc;
  const double tl = dl / sl;
  const double tc = dc / sc;
  const double th = dhh / sh;
  return std::sqrt(tl * tl + tc * tc + th * th + rt * tc * th);
}

Spectrum resample_spd(const Spectrum& spectrum, double start_nm, double step_nm) {
  if (spectrum.empty())
    throw ColorimetryError("spectrum is empty");
  if (!std::isfinite(start_nm) || !std::isfinite(step_nm) || step_nm <= 0) {
    throw ColorimetryError("the grid needs a finite start and a positive step");
  }
  detail::check_finite(spectrum, "spectrum");
  const double last = static_cast<double>(spectrum.size() - 1);
  Spectrum out(PIPELINE_SIZE);
  for (int i = 0; i < PIPELINE_SIZE; ++i) {
    const double pos = (PIPELINE_START_NM + PIPELINE_STEP_NM * i - start_nm) / step_nm;
    if (pos <= 0) {
      out[i] = spectrum.front();
    } else if (pos >= last) {
      out[i] = spectrum.back();
    } else {
      const auto lo = static_cast<std::size_t>(std::floor(pos));
      const double frac = pos - static_cast<double>(lo);
      out[i] = frac == 0 ? spectrum[lo] : spectrum[lo] + frac * (spectrum[lo + 1] - spectrum[lo]);
    }
  }
  return out;
}

}  // namespace ov::colorimetry
