// The reading records every spectral host returns from measure, the stamp, button events,
// and the white OMMI record and the ommi command built on them.
#include "readings/readings.h"

#include <spdlog/spdlog.h>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>

#include "base/errors.h"
#include "base/format.h"
#include "base/logging.h"
#include "colorimetry/colorimetry.h"

namespace ov {

namespace {

const char* const OMMI_NOTE =
    "computed on the 380-730 nm / 10 nm grid; for narrow-band primaries (KSF phosphor, lasers) "
    "an approximation";
const char* const OMMI_REFERENCE_SET =
    "OMMI Reference Colors (Varenko, proposal for the IEC TS 61966-13 revision)";

// Looked up on each use rather than kept, so a logger registered later under the same name
// is the one written to.
Logger logger() {
  return get_logger("host_common");
}

Json units(const std::string& type) {
  if (type == "reflectance") {
    return Json{{"spectrum", "reflectance factor"}, {"Y", "relative, 100 = perfect reflector"}};
  }
  if (type == "emission")
    return Json{{"spectrum", "mW/(nm sr m2)"}, {"Y", "cd/m2"}};
  return Json{{"spectrum", "mW/(nm m2)"}, {"Y", "lux"}};
}

Json rounded(const std::vector<double>& values, int decimals) {
  Json out = Json::array();
  for (double v : values)
    out.push_back(round_to(v, decimals));
  return out;
}

template <std::size_t N>
Json rounded(const std::array<double, N>& values, int decimals) {
  return rounded(std::vector<double>(values.begin(), values.end()), decimals);
}

template <std::size_t N>
Json plain(const std::array<double, N>& values) {
  Json out = Json::array();
  for (double v : values)
    out.push_back(v);
  return out;
}

const Grid& effective(const Grid& grid) {
  return grid.empty() ? pipeline_wavelengths() : grid;
}

// The step of a grid: the difference of its first two wavelengths, or 10 for one value.
int step_of(const Grid& grid) {
  return grid.size() > 1 ? grid[1] - grid[0] : 10;
}

void check_grid(const Grid& grid) {
  const int step = step_of(grid);
  bool even = step > 0;
  for (std::size_t i = 1; even && i < grid.size(); ++i)
    even = grid[i] - grid[i - 1] == step;
  if (!even) {
    throw SdkError("the wavelengths must rise in even steps (got a grid from " +
                   std::to_string(grid.front()) + " nm that does not)");
  }
}

std::string length_mismatch(const std::string& what, std::size_t values, std::size_t grid) {
  return fmt::format(
      "{} has {} values but the grid has {} - the host must pass the "
      "instrument's own wavelengths",
      what, values, grid);
}

double to_number(const Json& value, const std::string& where) {
  if (!value.is_number()) {
    throw RequestError(fmt::format("{} must hold numbers, not {}", where, excerpt_json(value)));
  }
  return value.get<double>();
}

std::vector<double> to_numbers(const Json& value, const std::string& where) {
  if (!value.is_array()) {
    throw RequestError(fmt::format("{} must be a list of numbers", where));
  }
  std::vector<double> out;
  out.reserve(value.size());
  for (const auto& v : value)
    out.push_back(to_number(v, where));
  return out;
}

// Runs a colorimetry call; a measurement the component refuses (a non-finite value from the
// instrument, say) fails the command as an SdkError with the component's message.
template <typename F>
auto component(F&& call) {
  try {
    return call();
  } catch (const colorimetry::ColorimetryError& e) {
    throw SdkError(e.what());
  }
}

// Ra, R9 and every Ri are numbers: a record with a NaN in it would reach the page as null.
bool all_finite(const CriRecord& cri) {
  if (!std::isfinite(cri.Ra) || !std::isfinite(cri.R9))
    return false;
  for (double r : cri.Ri) {
    if (!std::isfinite(r))
      return false;
  }
  return true;
}

bool empty_value(const Json& value) {
  return value.is_null() ||
         ((value.is_array() || value.is_object() || value.is_string()) && value.empty());
}

}  // namespace

const Grid& pipeline_wavelengths() {
  static const Grid grid = [] {
    Grid g;
    for (int i = 0; i < PIPELINE_GRID.size; ++i)
      g.push_back(PIPELINE_GRID.nm(i));
    return g;
  }();
  return grid;
}

double dark_floor(const std::string& type) {
  if (type == "emission")
    return 0.5;
  if (type == "ambient")
    return 1.0;
  throw RequestError(fmt::format("no dark floor for reading type '{}'", excerpt(type)));
}

double round_to(double value, int decimals) {
  if (!std::isfinite(value))
    return value;
  // Shortest exact decimal rounding: to_chars rounds the exact binary value, ties to even.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc())
    throw std::runtime_error("number too large to round");
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out == 0 ? 0.0 : out;
}

Json reflectance_result(const Color& color, const ConditionSpectra& spectra, const Grid& grid) {
  const Grid& g = effective(grid);
  Json spectra_out = Json::object(), lab_out = Json::object(), xyz_out = Json::object();
  for (const auto& entry : spectra) {
    const std::string& condition = entry.first;
    const Spectrum& spectrum = entry.second;
    if (spectrum.size() != g.size()) {
      throw SdkError(length_mismatch(condition, spectrum.size(), g.size()));
    }
    spectra_out[condition] = rounded(spectrum, 6);
    lab_out[condition] = rounded(component([&] { return color.reflectance_to_lab(spectrum); }), 3);
    xyz_out[condition] = rounded(component([&] { return color.reflectance_to_xyz(spectrum); }), 4);
  }
  Json rec = Json::object();
  rec["type"] = "reflectance";
  rec["wavelengths"] = g;
  rec["spectra"] = std::move(spectra_out);
  rec["lab"] = std::move(lab_out);
  rec["xyz"] = std::move(xyz_out);
  rec["illuminant"] = "D50";
  rec["observer"] = "2";
  rec["units"] = units("reflectance");
  return rec;
}

Spectrum pipeline_spectrum(const Color& color, const Spectrum& spectrum, const Grid& grid) {
  if (grid == pipeline_wavelengths())
    return spectrum;
  if (grid.empty())
    throw SdkError("a spectrum needs its wavelengths");
  if (spectrum.size() != grid.size()) {
    throw SdkError(length_mismatch("the spectrum", spectrum.size(), grid.size()));
  }
  check_grid(grid);
  return component([&] { return color.resample_spd(spectrum, grid.front(), step_of(grid)); });
}

Json light_result(const Color& color, const std::string& type, const Spectrum& spectrum,
                  const Grid& grid) {
  const double floor = dark_floor(type);
  const Grid& g = effective(grid);
  const bool native = g != pipeline_wavelengths();
  if (spectrum.size() != g.size())
    throw SdkError(length_mismatch(type, spectrum.size(), g.size()));
  const Spectrum working = pipeline_spectrum(color, spectrum, g);
  const Xyz xyz = component([&] { return color.spectral_to_xyz(working, true); });
  const double y = xyz[1];
  const bool dark = y < floor;

  Json rec = Json::object();
  rec["type"] = type;
  rec["wavelengths"] = g;
  rec["spectrum"] = rounded(spectrum, 6);
  rec["xyz"] = plain(xyz);
  rec["Y"] = y;
  rec["units"] = units(type);
  rec["dark"] = dark;
  if (native) {
    rec["resampled_for_maths"] = {
        {"from", {g.front(), g.back(), step_of(g)}},
        {"to", {PIPELINE_GRID.start_nm, PIPELINE_GRID.last_nm(), PIPELINE_GRID.step_nm}}};
  }
  if (y > 0 && !dark) {
    rec["xy"] = plain(color.xyz_to_xy(xyz));
    try {
      const auto cct = color.calculate_cct_duv(xyz);
      rec["cct"] = cct[0];
      rec["duv"] = cct[1];
    } catch (const std::exception& e) {
      // A colour far from white (a display primary) has no correlated colour temperature.
      logger()->info("no CCT for this reading\n{}", e.what());
      rec["cct"] = nullptr;
      rec["duv"] = nullptr;
    }
    if (type == "emission") {
      Json ommi = ommi_of(color, working);
      if (!ommi.is_null())
        rec["ommi"] = std::move(ommi);
    }
  } else {
    rec["xy"] = nullptr;
    rec["cct"] = nullptr;
    rec["duv"] = nullptr;
    rec["note"] = fmt::format("too dark for chromaticity (Y {:.3f} {})", y,
                              rec["units"]["Y"].get<std::string>());
  }
  if (type == "ambient") {
    rec["illuminance_lux"] = y;
    rec["cri"] = nullptr;
    if (!dark) {
      try {
        const CriRecord cri = color.calculate_cri(working);
        if (!all_finite(cri))
          throw SdkError("the colour rendering index came out as a non-finite value");
        rec["cri"] = {{"Ra", round_to(cri.Ra, 1)},
                      {"R9", round_to(cri.R9, 1)},
                      {"Ri", rounded(cri.Ri, 1)},
                      {"reference", cri.reference_type}};
      } catch (const std::exception& e) {
        logger()->warn("CRI not computed\n{}", e.what());
      }
    }
  }
  return rec;
}

Json stamp_reading(Json record, long long seq, double start, const Clock& clock) {
  const double now = clock.monotonic();
  record["seq"] = seq;
  record["sdk_call_sec"] = round_to(now - start, 4);
  record["host_time"] = round_to(now, 4);
  return record;
}

Json button_event(const Json& reply) {
  Json event = Json::object();
  for (const auto& [key, value] : reply.items()) {
    if (key != "id" && key != "cmd")
      event[key] = value;
  }
  event["event"] = "reading";
  event["trigger"] = "button";
  if (!reply.contains("ok"))
    event["ok"] = true;
  return event;
}

Json ommi_of(const Color& color, const Spectrum& spectrum) {
  OmmiRecord ommi;
  try {
    ommi = color.calculate_ommi(Spectrum(spectrum), PIPELINE_GRID.start_nm);
  } catch (const std::exception& e) {
    logger()->warn("OMMI not computed\n{}", e.what());
    return nullptr;
  }
  Json rec = Json::object();
  rec["index"] = round_to(ommi.index, 3);
  rec["category"] = ommi.category;
  rec["max_delta_e00"] = round_to(ommi.max_delta_e, 3);
  rec["mean_delta_e00"] = round_to(ommi.mean_delta_e, 3);
  rec["observers"] = ommi.n_observers;
  rec["recommendation"] = ommi.recommendation;
  rec["note"] = OMMI_NOTE;
  return rec;
}

Json ommi_reference(const Color& color, const Json& command) {
  Json spectra = command.contains("spectra") ? command["spectra"] : Json(nullptr);
  if (spectra.is_null())
    spectra = Json::object();
  if (!spectra.is_object())
    throw RequestError("spectra must be an object of named spectra");

  std::vector<std::string> missing;
  for (const char* name : {"R", "G", "B"}) {
    if (!spectra.contains(name) || empty_value(spectra[name]))
      missing.emplace_back(name);
  }
  if (!missing.empty()) {
    throw SdkError(
        fmt::format("ommi needs the R, G and B spectra; missing {}", fmt::join(missing, ", ")));
  }

  Grid grid = pipeline_wavelengths();
  if (command.contains("wavelengths") && !empty_value(command["wavelengths"])) {
    grid.clear();
    for (double nm : to_numbers(command["wavelengths"], "wavelengths")) {
      if (nm != std::floor(nm) || std::abs(nm) > 1e6) {
        throw RequestError("wavelengths must be whole numbers of nm");
      }
      grid.push_back(static_cast<int>(nm));
    }
  }

  const std::string wrong_length =
      fmt::format("each spectrum must have one value per wavelength ({} on 380-730 nm / 10 nm)",
                  PIPELINE_GRID.size);
  std::map<std::string, Spectrum> converted;
  for (const auto& [name, value] : spectra.items()) {
    if (empty_value(value))
      continue;
    const Spectrum raw = to_numbers(value, "spectra." + name);
    if (grid != pipeline_wavelengths() && raw.size() != grid.size())
      throw SdkError(wrong_length);
    Spectrum on_grid = pipeline_spectrum(color, raw, grid);
    if (on_grid.size() != static_cast<std::size_t>(PIPELINE_GRID.size))
      throw SdkError(wrong_length);
    converted[name] = std::move(on_grid);
  }

  const bool has_white = converted.count("W") > 0;
  Spectrum white(PIPELINE_GRID.size);
  if (has_white) {
    white = converted["W"];
  } else {
    for (int i = 0; i < PIPELINE_GRID.size; ++i) {
      white[i] = converted["R"][i] + converted["G"][i] + converted["B"][i];
    }
  }

  const OmmiReference ref = component([&] {
    return color.calculate_ommi_reference(converted["R"], converted["G"], converted["B"],
                                          color.ommi_reference_achromatic(),
                                          color.ommi_reference_chromatic());
  });

  auto half = [](const OmmiHalf& h) {
    return Json{
        {"index", h.index}, {"category", h.category}, {"mean", h.mean}, {"tracking", h.tracking}};
  };
  Json patches = Json::array();
  for (const auto& p : ref.patches) {
    patches.push_back(Json{{"id", p.id},
                           {"lab", plain(p.lab)},
                           {"ommi", p.ommi},
                           {"mean_delta_e00", p.mean_delta_e00},
                           {"tracking", p.tracking},
                           {"clipped", p.clipped}});
  }
  Json out = Json::object();
  out["white"] = ommi_of(color, white);
  out["white_from"] = has_white ? "W" : "R+G+B";
  out["achromatic"] = half(ref.achromatic);
  out["chromatic"] = half(ref.chromatic);
  out["patches"] = std::move(patches);
  out["clipped"] = ref.clipped;
  out["observers"] = ref.observers;
  out["reference_set"] = OMMI_REFERENCE_SET;
  out["note"] = OMMI_NOTE;
  return out;
}

}  // namespace ov
