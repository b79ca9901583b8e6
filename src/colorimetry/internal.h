// Helpers shared by the colorimetry sources: input checks and pipeline-grid weights.
#pragma once

#include <string>

#include "colorimetry/colorimetry.h"

namespace ov::colorimetry::detail {

// Throws unless the spectrum has `size` values, all finite.
void check_spectrum(const Spectrum& spectrum, std::size_t size, const char* what);
// Throws unless every value is finite.
void check_finite(const Spectrum& spectrum, const char* what);
// CIE 1931 xbar, ybar, zbar at a pipeline wavelength index.
const double* cmf_at_pipeline(int index);
// The plain sums of spectrum * cmf over the pipeline grid (no step, no scale).
Xyz pipeline_sums(const Spectrum& spectrum);
// The plain sums against a categorical observer (0..9).
Xyz observer_sums(const Spectrum& spectrum, int observer);

}  // namespace ov::colorimetry::detail
