// CIE 13.3-1995 colour rendering index: von Kries adaptation in CIE 1960 UCS and colour
// differences in CIE 1964 U*V*W*, on the pipeline grid with the 14 test colour samples.
#include <cmath>

#include "colorimetry/colorimetry.h"
#include "colorimetry/internal.h"
#include "colorimetry/tables.h"

namespace ov::colorimetry {

namespace {

struct Ucs {
  double u, v, y;  // CIE 1960 u, v and Y with the light scaled to Y = 100
};

// The light itself and the 14 samples under it.
std::array<Ucs, tables::TCS_COUNT + 1> under(const Spectrum& light) {
  const Xyz white = detail::pipeline_sums(light);
  if (!(white[1] > 0))
    throw ColorimetryError("the light has no luminance");
  const double k = 100.0 / white[1];
  std::array<Ucs, tables::TCS_COUNT + 1> out;
  auto put = [&](const Xyz& s, Ucs& o) {
    const Xyz xyz{s[0] * k, s[1] * k, s[2] * k};
    const auto uv = xyz_to_uv1960(xyz);
    o = {uv[0], uv[1], xyz[1]};
  };
  put(white, out[0]);
  Spectrum reflected(PIPELINE_SIZE);
  for (int s = 0; s < tables::TCS_COUNT; ++s) {
    for (int i = 0; i < PIPELINE_SIZE; ++i) {
      reflected[i] = light[i] * tables::TCS_PIPELINE[s * PIPELINE_SIZE + i];
    }
    put(detail::pipeline_sums(reflected), out[s + 1]);
  }
  return out;
}

double c_of(const Ucs& p) {
  return (4 - p.u - 10 * p.v) / p.v;
}
double d_of(const Ucs& p) {
  return (1.708 * p.v + 0.404 - 1.481 * p.u) / p.v;
}

}  // namespace

CriRecord calculate_cri(const Spectrum& spectrum) {
  detail::check_spectrum(spectrum, PIPELINE_SIZE, "spectrum");
  const Xyz xyz = spectral_to_xyz(spectrum, true);
  const double cct = calculate_cct_duv(xyz)[0];
  const ReferenceIlluminant ref = reference_illuminant(cct);

  const auto test = under(spectrum);
  const auto refs = under(ref.spectrum);
  const double ck = c_of(test[0]), dk = d_of(test[0]);
  const double cr = c_of(refs[0]), dr = d_of(refs[0]);
  // Adapted chromaticity of a colour seen under the test light (CIE 13.3 eq. 5).
  auto adapt = [&](const Ucs& p) {
    const double c = cr / ck * c_of(p), d = dr / dk * d_of(p);
    const double den = 16.518 + 1.481 * c - d;
    return Ucs{(10.872 + 0.404 * c - 4 * d) / den, 5.520 / den, p.y};
  };
  const Ucs white_t = adapt(test[0]);
  const Ucs white_r = refs[0];
  auto uvw = [](const Ucs& p, const Ucs& white) {
    const double w = 25 * std::cbrt(p.y) - 17;
    return std::array<double, 3>{13 * w * (p.u - white.u), 13 * w * (p.v - white.v), w};
  };

  CriRecord rec;
  rec.reference_type = ref.type;
  rec.Ri.resize(tables::TCS_COUNT);
  double sum8 = 0;
  for (int s = 1; s <= tables::TCS_COUNT; ++s) {
    const auto a = uvw(adapt(test[s]), white_t);
    const auto b = uvw(refs[s], white_r);
    const double de = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                (a[2] - b[2]) * (a[2] - b[2]));
    rec.Ri[s - 1] = 100 - 4.6 * de;
    if (s <= 8)
      sum8 += rec.Ri[s - 1];
  }
  rec.Ra = sum8 / 8;
  rec.R9 = rec.Ri[8];
  // A light without short-wave content (Z = 0, a deep red line) has no von Kries coefficients:
  // the adaptation divides by zero and the indices are not numbers.
  for (double r : rec.Ri) {
    if (!std::isfinite(r)) {
      throw ColorimetryError(
          "the colour rendering index is not defined for this light (its chromatic "
          "adaptation is singular)");
    }
  }
  return rec;
}

}  // namespace ov::colorimetry
