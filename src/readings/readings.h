// The reading records every spectral host returns from measure, the stamp, button events,
// and the white OMMI record and the ommi command built on them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "colorimetry/color.h"

namespace ov {

using Grid = std::vector<int>;
// Condition name -> spectrum, in the host's order.
using ConditionSpectra = std::vector<std::pair<std::string, Spectrum>>;

// The wavelengths of PIPELINE_GRID: 380, 390, ... 730 nm.
const Grid& pipeline_wavelengths();
double dark_floor(const std::string& type);

// An empty grid means the pipeline grid. Throws SdkError on a length mismatch.
Json reflectance_result(const Color& color, const ConditionSpectra& spectra, const Grid& grid = {});
Json light_result(const Color& color, const std::string& type, const Spectrum& spectrum,
                  const Grid& grid = {});
Spectrum pipeline_spectrum(const Color& color, const Spectrum& spectrum, const Grid& grid);
// Adds seq, sdk_call_sec and host_time; start is clock.monotonic() taken just before the
// instrument was asked to measure.
Json stamp_reading(Json record, long long seq, double start, const Clock& clock = system_clock());
Json button_event(const Json& reply);

// The white OMMI record, or null when it cannot be computed.
Json ommi_of(const Color& color, const Spectrum& pipeline_spectrum);
// The ommi command's reply members; throws SdkError.
Json ommi_reference(const Color& color, const Json& command);

// Rounds to n decimals, exact ties to even.
double round_to(double value, int decimals);

}  // namespace ov
