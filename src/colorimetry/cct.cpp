// Correlated colour temperature and Duv by a search on the Planckian locus in CIE 1960 u, v,
// the CIE 13.3 reference illuminants (Planckian and CIE daylight).
#include <cmath>
#include <cstdio>
#include <string>

#include "colorimetry/colorimetry.h"
#include "colorimetry/internal.h"
#include "colorimetry/tables.h"

namespace ov::colorimetry {

namespace {

// Relative spectral radiance of the Planckian radiator; lambda in nm. mired = 1e6 / T; at
// mired 0 (infinite temperature) the limit shape lambda^-4 is used.
double planck(double nm, double mired) {
  const double lambda = nm * 1e-9;
  if (mired == 0)
    return std::pow(nm / 560.0, -4.0);
  const double x = C2 * mired * 1e-6 / lambda;
  // Scaled by mired so that the values stay finite as mired goes to 0.
  return std::pow(nm / 560.0, -5.0) * (mired * 1e-6) / std::expm1(x) * 1e-7;
}

std::array<double, 2> planck_uv_at_mired(double mired) {
  Xyz sum{0, 0, 0};
  for (int nm = tables::CMF_FIRST_NM; nm <= tables::CMF_LAST_NM; ++nm) {
    const double p = planck(nm, mired);
    const double* cmf = &tables::CMF_1931_1NM[(nm - tables::CMF_FIRST_NM) * 3];
    for (int c = 0; c < 3; ++c)
      sum[c] += p * cmf[c];
  }
  return xyz_to_uv1960(sum);
}

// The locus at every MIRED_STEP mired from 0 to MIRED_MAX (T from 400 K upward), with the
// slopes of a cubic Hermite interpolation (central differences). The nodes are exact; the
// interpolation between them is far below 1e-8 in u and v. The table reaches below MIN_CCT_K so
// that a light just under the limit is found where it lies and refused, not pinned to an end.
constexpr double MIRED_STEP = 0.5;
constexpr double MIRED_MAX = 2500;
constexpr int NODES = static_cast<int>(MIRED_MAX / MIRED_STEP) + 1;

struct Locus {
  std::vector<double> u, v, du, dv;  // du, dv per node step
  Locus() : u(NODES), v(NODES), du(NODES), dv(NODES) {
    for (int j = 0; j < NODES; ++j) {
      const auto uv = planck_uv_at_mired(j * MIRED_STEP);
      u[j] = uv[0];
      v[j] = uv[1];
    }
    for (int j = 0; j < NODES; ++j) {
      const int a = j == 0 ? 0 : j - 1;
      const int b = j == NODES - 1 ? j : j + 1;
      du[j] = (u[b] - u[a]) / (b - a);
      dv[j] = (v[b] - v[a]) / (b - a);
    }
  }
  // Position along the locus in node units -> u, v and the tangent (per node step).
  void at(double t, double& pu, double& pv, double& tu, double& tv) const {
    int j = static_cast<int>(std::floor(t));
    if (j >= NODES - 1)
      j = NODES - 2;
    if (j < 0)
      j = 0;
    const double s = t - j;
    const double h00 = (1 + 2 * s) * (1 - s) * (1 - s), h10 = s * (1 - s) * (1 - s);
    const double h01 = s * s * (3 - 2 * s), h11 = s * s * (s - 1);
    pu = h00 * u[j] + h10 * du[j] + h01 * u[j + 1] + h11 * du[j + 1];
    pv = h00 * v[j] + h10 * dv[j] + h01 * v[j + 1] + h11 * dv[j + 1];
    const double d00 = 6 * s * s - 6 * s, d10 = 3 * s * s - 4 * s + 1;
    const double d01 = -6 * s * s + 6 * s, d11 = 3 * s * s - 2 * s;
    tu = d00 * u[j] + d10 * du[j] + d01 * u[j + 1] + d11 * du[j + 1];
    tv = d00 * v[j] + d10 * dv[j] + d01 * v[j + 1] + d11 * dv[j + 1];
  }
};

const Locus& locus() {
  static const Locus table;
  return table;
}

std::string below_minimum(double cct) {
  char text[160];
  std::snprintf(text, sizeof text,
                "correlated colour temperature %.1f K is below %.0f K: a deep red light, not a "
                "white",
                cct, MIN_CCT_K);
  return text;
}

}  // namespace

std::array<double, 2> planckian_uv(double cct) {
  if (!std::isfinite(cct) || cct <= 0)
    throw ColorimetryError("temperature must be above 0 K");
  return planck_uv_at_mired(1e6 / cct);
}

std::array<double, 2> calculate_cct_duv(const Xyz& xyz) {
  const std::array<double, 2> uv = xyz_to_uv1960(xyz);
  const double u = uv[0], v = uv[1];
  const Locus& l = locus();
  auto dist2 = [&](int j) { return (l.u[j] - u) * (l.u[j] - u) + (l.v[j] - v) * (l.v[j] - v); };
  // Coarse scan, then every node around the best coarse one.
  constexpr int COARSE = 20;
  int best = 0;
  for (int j = 0; j < NODES; j += COARSE) {
    if (dist2(j) < dist2(best))
      best = j;
  }
  const int lo = std::max(0, best - COARSE), hi = std::min(NODES - 1, best + COARSE);
  for (int j = lo; j <= hi; ++j) {
    if (dist2(j) < dist2(best))
      best = j;
  }
  if (best == 0 || best == NODES - 1) {
    throw ColorimetryError(
        "chromaticity is too far from the Planckian locus for a correlated "
        "colour temperature");
  }
  // Golden-section search for the nearest point on the interpolated locus.
  double a = best - 1, b = best + 1;
  auto f = [&](double t) {
    double pu, pv, tu, tv;
    l.at(t, pu, pv, tu, tv);
    return (pu - u) * (pu - u) + (pv - v) * (pv - v);
  };
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = b - g * (b - a), d = a + g * (b - a);
  double fc = f(c), fd = f(d);
  for (int i = 0; i < 60 && b - a > 1e-12; ++i) {
    if (fc < fd) {
      b = d, d = c, fd = fc, c = b - g * (b - a), fc = f(c);
    } else {
      a = c, c = d, fc = fd, d = a + g * (b - a), fd = f(d);
    }
  }
  const double t = (a + b) / 2;
  double pu, pv, tu, tv;
  l.at(t, pu, pv, tu, tv);
  const double mired = t * MIRED_STEP;
  if (mired > 1e6 / MIN_CCT_K) {
    throw ColorimetryError(below_minimum(1e6 / mired));
  }
  // Along increasing mired the locus runs towards red; a point to its left lies above it.
  const double cross = tu * (v - pv) - tv * (u - pu);
  const double duv = std::copysign(std::hypot(u - pu, v - pv), cross);
  return {1e6 / mired, duv};
}

Spectrum planckian_spectrum(double cct) {
  if (!std::isfinite(cct) || cct <= 0)
    throw ColorimetryError("temperature must be above 0 K");
  Spectrum out(PIPELINE_SIZE);
  for (int i = 0; i < PIPELINE_SIZE; ++i)
    out[i] = planck(PIPELINE_START_NM + PIPELINE_STEP_NM * i, 1e6 / cct);
  return out;
}

ReferenceIlluminant reference_illuminant(double cct) {
  if (!std::isfinite(cct) || cct <= 0)
    throw ColorimetryError("temperature must be above 0 K");
  ReferenceIlluminant ref;
  ref.spectrum.resize(PIPELINE_SIZE);
  if (cct < 5000) {
    ref.type = "planckian";
    ref.spectrum = planckian_spectrum(cct);
    return ref;
  }
  if (cct > 25000) {
    throw ColorimetryError("CIE daylight is defined up to 25000 K; the light is bluer");
  }
  // CIE 15:2004 3.1: chromaticity of daylight at the correlated colour temperature.
  const double t = cct, t2 = t * t, t3 = t2 * t;
  const double xd = t <= 7000 ? -4.6070e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063
                              : -2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.237040;
  const double yd = -3.000 * xd * xd + 2.870 * xd - 0.275;
  const double m = 0.0241 + 0.2562 * xd - 0.7341 * yd;
  const double m1 = (-1.3515 - 1.7703 * xd + 5.9114 * yd) / m;
  const double m2 = (0.0300 - 31.4424 * xd + 30.0717 * yd) / m;
  ref.type = "daylight";
  for (int i = 0; i < PIPELINE_SIZE; ++i) {
    const double* s = &tables::DAYLIGHT_S012_PIPELINE[i * 3];
    ref.spectrum[i] = s[0] + m1 * s[1] + m2 * s[2];
  }
  return ref;
}

}  // namespace ov::colorimetry
