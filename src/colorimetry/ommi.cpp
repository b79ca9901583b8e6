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

// The average observer: the mean of the ten categorical observers' colour-matching functions.
// Matching a colour for it is what a visual white-point adjustment (or a calibration made for
// a modern standard observer) does; what the ten observers still see differently after that is
// the spread no adjustment removes.
const std::array<double, PIPELINE_SIZE * 3>& average_observer() {
  static const auto cmf = [] {
    std::array<double, PIPELINE_SIZE * 3> out{};
    for (int k = 0; k < tables::OBSERVER_COUNT; ++k) {
      for (int i = 0; i < PIPELINE_SIZE * 3; ++i) {
        out[i] += tables::CATEGORICAL_OBSERVERS_PIPELINE[k * PIPELINE_SIZE * 3 + i] /
                  tables::OBSERVER_COUNT;
      }
    }
    return out;
  }();
  return cmf;
}

Xyz average_sums(const Spectrum& spectrum) {
  const auto& cmf = average_observer();
  Xyz sum{0, 0, 0};
  for (int i = 0; i < PIPELINE_SIZE; ++i) {
    for (int c = 0; c < 3; ++c)
      sum[c] += spectrum[i] * cmf[i * 3 + c];
  }
  return sum;
}

using Sums = Xyz (*)(const Spectrum&);

// Spectrally broad lights: the Planckian radiator at a temperature times a smooth quadratic in
// wavelength, c0 + c1 t + c2 t^2 with t = (lambda - 555 nm) / 175 nm. The Planckian radiator
// runs smoothly through every temperature, so these references have no seam (unlike the CIE
// 13.3 reference, which switches to daylight at 5000 K).
struct BroadBasis {
  std::array<Spectrum, 3> terms;  // base * t^k

  explicit BroadBasis(const Spectrum& base) {
    for (auto& term : terms)
      term.resize(PIPELINE_SIZE);
    for (int i = 0; i < PIPELINE_SIZE; ++i) {
      const double t = (PIPELINE_START_NM + PIPELINE_STEP_NM * i - 555.0) / 175.0;
      terms[0][i] = base[i];
      terms[1][i] = base[i] * t;
      terms[2][i] = base[i] * t * t;
    }
  }

  // The broad light that `sums` sees as `target`.
  Spectrum match(const Xyz& target, Sums sums) const {
    Matrix m{};
    for (int k = 0; k < 3; ++k) {
      const Xyz col = sums(terms[k]);
      for (int r = 0; r < 3; ++r)
        m[r][k] = col[r];
    }
    const auto coef = solve(m, target);
    Spectrum out(PIPELINE_SIZE);
    for (int i = 0; i < PIPELINE_SIZE; ++i) {
      out[i] = coef[0] * terms[0][i] + coef[1] * terms[1][i] + coef[2] * terms[2][i];
      if (out[i] < 0) {
        throw ColorimetryError(
            "no spectrally broad light matches this colour (too far from white)");
      }
    }
    return out;
  }
};

// CIEDE2000 of a light against a white, from one observer's tristimulus values of both.
double delta_e_against(const Xyz& light, const Xyz& white) {
  return calculate_delta_e_2000(lab_of(light, white), lab_of(white, white));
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

// The bins lie midway between display technologies of the category table in
// docs/colorimetry.md: broad-band lights below 3, CRT below 6.75, ordinary LCDs (CCFL, white
// LED) below 9.25, wide-gamut narrow-band displays (KSF, quantum dot, OLED) below 12.5, and
// lasers above.
std::string ommi_category(double index) {
  if (!std::isfinite(index) || index < 0)
    throw ColorimetryError("OMMI must be a number >= 0");
  if (index < OMMI_LOW)
    return "negligible";
  if (index < OMMI_MODERATE)
    return "low";
  if (index < OMMI_HIGH)
    return "moderate";
  if (index < OMMI_VERY_HIGH)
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
  // The reference: a broad light the average observer sees as this one. Each observer's
  // difference from it is that observer's departure from the average.
  const BroadBasis basis(planckian_spectrum(calculate_cct_duv(sums)[0]));
  const Spectrum broad = basis.match(average_sums(spectrum), average_sums);
  const Spread spread = over_observers([&](int k) {
    return delta_e_against(detail::observer_sums(spectrum, k), detail::observer_sums(broad, k));
  });
  OmmiRecord rec;
  rec.index = spread.max;
  rec.max_delta_e = spread.max;
  rec.mean_delta_e = spread.mean;
  rec.n_observers = tables::OBSERVER_COUNT;
  // What the average observer sees between the light and its CIE 1931 match: the offset a
  // white-point adjustment removes, kept out of the index.
  const Spectrum broad_1931 = basis.match(sums, detail::pipeline_sums);
  rec.offset_delta_e = delta_e_against(average_sums(spectrum), average_sums(broad_1931));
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
  // The display is calibrated and its colours reproduced for the average observer, so that
  // what is left for each observer is its spread around the average, not the offset of the
  // CIE 1931 observer that calibrating for the average observer removes.
  Matrix m{};
  for (int k = 0; k < 3; ++k) {
    const Xyz col = average_sums(prim[k]);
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
  const auto white_drive = solve(m, average_sums(paper));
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
      OmmiPatch patch;
      patch.id = target.id;
      patch.lab = lab_of(detail::pipeline_sums(printed), detail::pipeline_sums(paper));
      auto drive = solve(m, average_sums(printed));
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
