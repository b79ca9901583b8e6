// Observer metameric mismatch index: how differently ten categorical observers see a light
// (or a display's reproduction of reference colours) that matches for the CIE 1931 observer.
#include <algorithm>
#include <cmath>

#include "colorimetry/colorimetry.h"
#include "colorimetry/internal.h"
#include "colorimetry/tables.h"

namespace ov::colorimetry {

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// Solves m * x = y (Cramer's rule); throws on a singular matrix.
std::array<double, 3> solve(const Matrix& m, const Xyz& y) {
  auto det3 = [](const Matrix& a) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double det = det3(m);
  double scale = 0;
  for (const auto& row : m) {
    for (double v : row)
      scale = std::max(scale, std::abs(v));
  }
  if (!std::isfinite(det) || std::abs(det) <= 1e-12 * scale * scale * scale) {
    throw ColorimetryError("the three spectra are not independent colours");
  }
  std::array<double, 3> x{};
  for (int c = 0; c < 3; ++c) {
    Matrix mc = m;
    for (int r = 0; r < 3; ++r)
      mc[r][c] = y[r];
    x[c] = det3(mc) / det;
  }
  return x;
}

Lab lab_of(const Xyz& xyz, const Xyz& white) {
  return xyz_to_lab(xyz, white);
}

// A spectrally broad light of the same CIE 1931 colour as `xyz`: the CIE 13.3 reference
// illuminant at its correlated colour temperature times a smooth quadratic in wavelength,
// whose three coefficients make the 1931 tristimulus values equal.
Spectrum broad_metamer(const Xyz& sums) {
  const double cct = calculate_cct_duv(sums)[0];
  const Spectrum ref = reference_illuminant(cct).spectrum;
  std::array<Spectrum, 3> basis;
  Matrix m{};
  for (int k = 0; k < 3; ++k) {
    basis[k].resize(PIPELINE_SIZE);
    for (int i = 0; i < PIPELINE_SIZE; ++i) {
      const double t = (PIPELINE_START_NM + PIPELINE_STEP_NM * i - 555.0) / 175.0;
      basis[k][i] = ref[i] * std::pow(t, k);
    }
    const Xyz col = detail::pipeline_sums(basis[k]);
    for (int r = 0; r < 3; ++r)
      m[r][k] = col[r];
  }
  const auto coef = solve(m, sums);
  Spectrum out(PIPELINE_SIZE);
  for (int i = 0; i < PIPELINE_SIZE; ++i) {
    out[i] = coef[0] * basis[0][i] + coef[1] * basis[1][i] + coef[2] * basis[2][i];
    if (out[i] < 0) {
      throw ColorimetryError("no spectrally broad light matches this colour (too far from white)");
    }
  }
  return out;
}

struct Spread {
  double max = 0, mean = 0;
};

template <typename F>
Spread over_observers(F delta) {
  Spread s;
  for (int k = 0; k < tables::OBSERVER_COUNT; ++k) {
    const double d = delta(k);
    s.max = std::max(s.max, d);
    s.mean += d / tables::OBSERVER_COUNT;
  }
  return s;
}

Spectrum scaled(const Spectrum& s, double k) {
  Spectrum out(s);
  for (double& v : out)
    v *= k;
  return out;
}

OmmiHalf half_of(const std::vector<OmmiPatch>& patches, std::size_t first, std::size_t count) {
  OmmiHalf h;
  if (count == 0)
    return h;
  for (std::size_t i = first; i < first + count; ++i) {
    h.index = std::max(h.index, patches[i].ommi);
    h.mean += patches[i].ommi / count;
    h.tracking += patches[i].tracking / count;
  }
  h.category = ommi_category(h.index);
  return h;
}

}  // namespace

// The index is the worst of ten observers chosen to span the population, so the bins are
// wider than the visibility thresholds of one observer.
std::string ommi_category(double index) {
  if (!std::isfinite(index) || index < 0)
    throw ColorimetryError("OMMI must be a number >= 0");
  if (index < 1.0)
    return "negligible";
  if (index < 3.0)
    return "low";
  if (index < 6.0)
    return "moderate";
  if (index < 10.0)
    return "high";
  return "very high";
}

std::string ommi_recommendation(const std::string& category) {
  if (category == "negligible") {
    return "Observers agree; no observer correction is needed.";
  }
  if (category == "low") {
    return "Small observer differences; fine for colour-critical work.";
  }
  if (category == "moderate") {
    return "Some observers see a visible difference; confirm critical matches with a second "
           "viewer or against a physical sample.";
  }
  if (category == "high") {
    return "Observers disagree visibly; do not rely on this display alone when matching prints "
           "or physical samples.";
  }
  if (category == "very high") {
    return "Observers disagree strongly, as with narrow-band primaries; match colours against a "
           "physical sample, or use a display with broader primaries for soft proofing.";
  }
  throw ColorimetryError("unknown OMMI category '" + category + "'");
}

OmmiRecord calculate_ommi(const Spectrum& spectrum, int wavelength_start) {
  if (wavelength_start != PIPELINE_START_NM) {
    throw ColorimetryError("OMMI is computed on the 380-730 nm / 10 nm grid; start " +
                           std::to_string(wavelength_start) + " nm is not supported");
  }
  detail::check_spectrum(spectrum, PIPELINE_SIZE, "spectrum");
  const Xyz sums = detail::pipeline_sums(spectrum);
  if (!(sums[1] > 0))
    throw ColorimetryError("the light has no luminance");
  const Spectrum broad = broad_metamer(sums);
  const Spread spread = over_observers([&](int k) {
    const Xyz white = detail::observer_sums(broad, k);
    return calculate_delta_e_2000(lab_of(detail::observer_sums(spectrum, k), white),
                                  lab_of(white, white));
  });
  OmmiRecord rec;
  rec.index = spread.max;
  rec.max_delta_e = spread.max;
  rec.mean_delta_e = spread.mean;
  rec.n_observers = tables::OBSERVER_COUNT;
  rec.category = ommi_category(rec.index);
  rec.recommendation = ommi_recommendation(rec.category);
  return rec;
}

OmmiReference calculate_ommi_reference(const Spectrum& r, const Spectrum& g, const Spectrum& b,
                                       const std::vector<OmmiTarget>& achromatic,
                                       const std::vector<OmmiTarget>& chromatic) {
  detail::check_spectrum(r, PIPELINE_SIZE, "R");
  detail::check_spectrum(g, PIPELINE_SIZE, "G");
  detail::check_spectrum(b, PIPELINE_SIZE, "B");
  for (const auto* set : {&achromatic, &chromatic}) {
    for (const auto& t : *set)
      detail::check_spectrum(t.reflectance, PIPELINE_SIZE, t.id.c_str());
  }
  // The display: primaries scaled so that their sum has Y = 100 (CIE 1931).
  Spectrum white_rgb(PIPELINE_SIZE);
  for (int i = 0; i < PIPELINE_SIZE; ++i)
    white_rgb[i] = r[i] + g[i] + b[i];
  const double wy = detail::pipeline_sums(white_rgb)[1];
  if (!(wy > 0))
    throw ColorimetryError("the display white has no luminance");
  const std::array<Spectrum, 3> prim{scaled(r, 100 / wy), scaled(g, 100 / wy), scaled(b, 100 / wy)};
  Matrix m{};
  for (int k = 0; k < 3; ++k) {
    const Xyz col = detail::pipeline_sums(prim[k]);
    for (int row = 0; row < 3; ++row)
      m[row][k] = col[row];
  }
  auto display = [&](const std::array<double, 3>& rgb) {
    Spectrum out(PIPELINE_SIZE);
    for (int i = 0; i < PIPELINE_SIZE; ++i) {
      out[i] = rgb[0] * prim[0][i] + rgb[1] * prim[1][i] + rgb[2] * prim[2][i];
    }
    return out;
  };

  // Print: the targets under D65; the display balanced to D65 at the brightest white it can
  // show, so the perfect reflector maps to drive values whose largest is 1.
  Spectrum paper(tables::D65_PIPELINE, tables::D65_PIPELINE + PIPELINE_SIZE);
  paper = scaled(paper, 100 / detail::pipeline_sums(paper)[1]);
  const Xyz paper_xyz = detail::pipeline_sums(paper);
  const auto white_drive = solve(m, paper_xyz);
  const double top = std::max({white_drive[0], white_drive[1], white_drive[2]});
  if (std::min({white_drive[0], white_drive[1], white_drive[2]}) <= 0) {
    throw ColorimetryError("the display cannot show a D65 white with these primaries");
  }
  const double s = 1 / top;
  paper = scaled(paper, s);
  std::array<double, 3> white_scaled{};
  for (int c = 0; c < 3; ++c)
    white_scaled[c] = white_drive[c] * s;
  const Spectrum display_white = display(white_scaled);

  std::array<Xyz, tables::OBSERVER_COUNT> paper_k, display_white_k;
  for (int k = 0; k < tables::OBSERVER_COUNT; ++k) {
    paper_k[k] = detail::observer_sums(paper, k);
    display_white_k[k] = detail::observer_sums(display_white, k);
  }

  OmmiReference out;
  out.observers = tables::OBSERVER_COUNT;
  Spectrum printed(PIPELINE_SIZE);
  for (const auto* set : {&achromatic, &chromatic}) {
    for (const auto& target : *set) {
      for (int i = 0; i < PIPELINE_SIZE; ++i)
        printed[i] = paper[i] * target.reflectance[i];
      const Xyz aim = detail::pipeline_sums(printed);
      OmmiPatch patch;
      patch.id = target.id;
      patch.lab = lab_of(aim, detail::pipeline_sums(paper));
      auto drive = solve(m, aim);
      for (double& d : drive) {
        if (d < -1e-9 || d > 1 + 1e-9)
          patch.clipped = true;
        d = std::clamp(d, 0.0, 1.0);
      }
      const Spectrum shown = display(drive);
      std::array<Xyz, tables::OBSERVER_COUNT> shown_k, printed_k;
      for (int k = 0; k < tables::OBSERVER_COUNT; ++k) {
        shown_k[k] = detail::observer_sums(shown, k);
        printed_k[k] = detail::observer_sums(printed, k);
      }
      const Spread seen = over_observers([&](int k) {
        return calculate_delta_e_2000(lab_of(shown_k[k], paper_k[k]),
                                      lab_of(printed_k[k], paper_k[k]));
      });
      const Spread tracked = over_observers([&](int k) {
        return calculate_delta_e_2000(lab_of(shown_k[k], display_white_k[k]),
                                      lab_of(printed_k[k], paper_k[k]));
      });
      patch.ommi = seen.max;
      patch.mean_delta_e00 = seen.mean;
      patch.tracking = tracked.max;
      out.clipped += patch.clipped ? 1 : 0;
      out.patches.push_back(std::move(patch));
    }
  }
  out.achromatic = half_of(out.patches, 0, achromatic.size());
  out.chromatic = half_of(out.patches, achromatic.size(), chromatic.size());
  return out;
}

namespace {

std::vector<OmmiTarget> make_achromatic() {
  // Neutral greys with flat reflectance at L* 95, 80, 65, 50, 35 and 20 (D65, CIE 1931): paper
  // white to a dense print black.
  std::vector<OmmiTarget> out;
  for (int l : {95, 80, 65, 50, 35, 20}) {
    const double fy = (l + 16) / 116.0;
    const double y = fy * fy * fy;
    out.push_back({"N" + std::to_string(l), Spectrum(PIPELINE_SIZE, y)});
  }
  return out;
}

std::vector<OmmiTarget> make_chromatic() {
  // CIE 13.3 test colour samples: the eight moderate Munsell colours and the skin tone.
  std::vector<OmmiTarget> out;
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 13}) {
    const double* row = &tables::TCS_PIPELINE[(n - 1) * PIPELINE_SIZE];
    out.push_back(
        {(n < 10 ? "TCS0" : "TCS") + std::to_string(n), Spectrum(row, row + PIPELINE_SIZE)});
  }
  return out;
}

}  // namespace

const std::vector<OmmiTarget>& ommi_reference_achromatic() {
  static const std::vector<OmmiTarget> set = make_achromatic();
  return set;
}

const std::vector<OmmiTarget>& ommi_reference_chromatic() {
  static const std::vector<OmmiTarget> set = make_chromatic();
  return set;
}

}  // namespace ov::colorimetry
