// What the i1Display host needs of an i1Display driver binding: exactly these operations, in
// the order the host uses them. Failures are thrown (an SdkError carrying the driver's text);
// the host passes measurement failures on as they come.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ov {

// One attached instrument as the driver lists it; any member may be missing.
struct I1DisplayListing {
  std::optional<long long> index;
  std::optional<std::string> product_name;
  std::optional<std::string> serial_number;
  std::optional<std::string> firmware_version;
};

// One reading as the driver returns it, corrected with the correction in force (emission) or
// scaled to lux (ambient). The optional members are what a driver may leave out.
struct I1DisplayReading {
  std::array<double, 3> xyz{};
  std::optional<std::array<double, 2>> xy;  // none when the light is too dark for a chromaticity
  double Y = 0;
  std::optional<double> integration_time_sec;
  std::optional<bool> is_ambient;
  std::optional<double> diffuser_position;
  std::optional<std::string> serial_number;
  Json correction;  // the correction this reading was made with; null or empty when not given
};

// The diffuser positions get_diffuser_position reports.
inline constexpr int DIFFUSER_AWAY = 0;  // away from the lens: a display reading
inline constexpr int DIFFUSER_OVER = 1;  // over the lens: an ambient reading

class I1DisplayDriver {
 public:
  virtual ~I1DisplayDriver() = default;

  virtual std::vector<I1DisplayListing> enumerate() = 0;
  // Opens the instrument `request` names: {"index": n}.
  virtual void open(const Json& request) = 0;
  // Read after open; nothing when the driver does not know.
  virtual std::optional<std::string> product_name() = 0;
  virtual std::optional<std::string> serial_number() = 0;
  virtual std::optional<std::string> firmware() = 0;
  // Loads the spectral correction for `display` (a display entry, or null for none) and
  // answers the correction record now in force; nothing when this driver has no display
  // corrections at all.
  virtual std::optional<Json> apply_display_correction(const Json& display) = 0;
  virtual int get_diffuser_position() = 0;
  virtual bool is_ambient_mode() = 0;
  virtual I1DisplayReading measure_emission_xyz() = 0;
  virtual I1DisplayReading measure_ambient_xyz() = 0;
  virtual void close() = 0;
};

// Makes a fresh, unopened driver; throws when there is no driver to make (no SDK).
using I1DisplayDriverFactory = std::function<std::unique_ptr<I1DisplayDriver>()>;

}  // namespace ov
