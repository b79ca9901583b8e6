/*
 * Turns instrument readings held as JSON into XYZ, luminance and chromaticity, and measures colour
 * differences through the one component patch_color() holds. An xyz member that is not three
 * numbers throws PatchError, while an unusable xy only gives an empty optional. That emptiness
 * passes through delta_uv() and ends as a JSON null in json_of().
 */
#include "display_patch/color_math.h"

#include <cmath>
#include <memory>

#include "base/errors.h"
#include "base/format.h"

namespace ov {

const Color& patch_color() {
  // The static is initialised once even when threads arrive together; if load_color() throws, the
  // next call tries again.
  static const std::shared_ptr<const Color> color = load_color();
  return *color;
}

Xyz reading_xyz(const Json& reading) {
  const Json& xyz = reading.at("xyz");
  Xyz out{};
  if (!xyz.is_array() || xyz.size() != 3)
    throw PatchError("the instrument gave no emission reading");
  for (std::size_t i = 0; i < 3; ++i) {
    if (!xyz[i].is_number())
      throw PatchError("the instrument gave no emission reading");
    out[i] = xyz[i].get<double>();
  }
  return out;
}

double reading_y(const Json& reading) {
  const auto it = reading.find("Y");
  if (it != reading.end() && it->is_number())
    return it->get<double>();
  return reading_xyz(reading)[1];
}

std::optional<Xy> reading_xy(const Json& reading) {
  const auto it = reading.find("xy");
  if (it == reading.end() || !it->is_array() || it->size() < 2 || !(*it)[0].is_number() ||
      !(*it)[1].is_number())
    return std::nullopt;
  return Xy{(*it)[0].get<double>(), (*it)[1].get<double>()};
}

std::optional<double> delta_uv(const std::optional<Xy>& a, const std::optional<Xy>& b) {
  if (!a || !b)
    return std::nullopt;
  const Color& color = patch_color();
  const auto ua = color.xy_to_uv((*a)[0], (*a)[1]);
  const auto ub = color.xy_to_uv((*b)[0], (*b)[1]);
  const double d = std::hypot(ua[0] - ub[0], ua[1] - ub[1]);
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

std::optional<double> delta_e00(const Xyz& a, const Xyz& b, const Xyz& white) {
  // Written as !(c > 0) so that NaN is refused along with zero and negative values.
  for (const double c : white)
    if (!(c > 0))
      return std::nullopt;
  const Color& color = patch_color();
  const double de =
      color.calculate_delta_e_2000(color.xyz_to_lab(a, white), color.xyz_to_lab(b, white));
  return std::isfinite(de) ? std::optional<double>(de) : std::nullopt;
}

Json json_of(const std::optional<double>& value) {
  return value ? Json(*value) : Json();
}

Json json_of(const std::optional<Xy>& xy) {
  return xy ? Json::array({(*xy)[0], (*xy)[1]}) : Json();
}

std::string level_key(double level) {
  // Six significant digits are kept, so levels that differ only beyond them share a key.
  return fmt::format("{:g}", level);
}

}  // namespace ov
