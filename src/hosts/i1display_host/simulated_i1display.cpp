// The simulated i1Display: a three-channel sensor reading the shared scene, display
// corrections made from the scene display's primaries, the diffuser, unplugging.
#include "hosts/i1display_host/simulated_i1display.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "hosts/i1display_host/i1display_host.h"
#include "hosts/sim/screen_lab.h"
#include "hosts/sim/spectra.h"

namespace ov {

namespace {

// Plays a colorimeter driver from a simulated scene: device calls look at the scene afresh, turn
// lost connections and scripted failures into SdkError, and compute readings by weighting a
// spectrum with three sensor channels and multiplying the raw signals by a 3x3 matrix. open() must
// come first, because it records the lost-session count that on_device() compares on later calls.
// apply_display_correction() merely sets a flag and a record; measure_emission_xyz() reads them to
// choose between the fitted matrix and one made for the display in the scene.
constexpr const char* PRODUCT = "i1Display Pro Plus (simulated)";
constexpr const char* DEFAULT_SERIAL = "SIM-I1D3-0001";
constexpr const char* FIRMWARE = "sim-2.28";
constexpr const char* NOT_CONNECTED_TEXT = "i1d3: device not connected";
// The calls a scene can script a failure for (its entry's "fail").
const std::vector<std::string> CALLS = {"enumerate",
                                        "open",
                                        "apply_display_correction",
                                        "get_diffuser_position",
                                        "is_ambient_mode",
                                        "measure_emission_xyz",
                                        "measure_ambient_xyz",
                                        "close"};
// How far each filter channel sits from the CIE function it imitates, in nanometres.
constexpr std::array<double, 3> FILTER_SHIFT_NM{5.0, -4.0, 4.0};

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  // The braces zero the matrix, which the += below relies on.
  Matrix3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        m[i][j] += a[i][k] * b[k][j];
  return m;
}

Xyz times(const Matrix3& m, const Xyz& v) {
  Xyz out{};
  for (int i = 0; i < 3; ++i)
    out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return out;
}

// Adjugate divided by the determinant, so the index pairs in each numerator are transposed on
// purpose.
Matrix3 inverse(const Matrix3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Catches an effectively zero determinant, as when two primaries give the same raw signals; the
  // runtime_error becomes an SdkError in measure_emission_xyz().
  if (std::abs(det) < 1e-300)
    throw std::runtime_error("singular sensor matrix");
  Matrix3 r{};
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

// The matrix whose columns are the vectors.
Matrix3 columns(const std::array<Xyz, 3>& v) {
  // The indices swap: vector j fills column j, so that multiplying by (1, 0, 0) gives back v[0].
  Matrix3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      m[i][j] = v[j][i];
  return m;
}

// Text of a member of any JSON type: missing or null gives an empty string, a string its bare
// text, and a number such as 27 the text "27".
std::string display_text(const Json& display, const char* key) {
  const auto it = display.find(key);
  if (it == display.end() || it->is_null())
    return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

SimI1DisplayEntry read_sim_i1display_entry(const Json& entry, const std::string& where) {
  SimI1DisplayEntry own;
  // Left unset when the member is missing, so that position() can tell "not given" from a given 0
  // and fall back to the head.
  if (entry.contains("diffuser_position")) {
    own.diffuser_position = sim::number_member(entry, "diffuser_position", 0, where, -1000, 1000);
  }
  own.corrections = sim::flag_member(entry, "corrections", own.corrections, where);
  const auto fail = entry.find("fail");
  if (fail != entry.end() && fail->is_object()) {
    // A misspelt call name would otherwise sit in the scene and never fire, so unknown names are
    // reported with the list of valid ones.
    for (const auto& [call, failure] : fail->items()) {
      if (std::find(CALLS.begin(), CALLS.end(), call) == CALLS.end()) {
        sim::bad_member(
            where + ".fail." + call,
            fmt::format("the simulated i1Display has no such call ({})", fmt::join(CALLS, ", ")));
      }
    }
  }
  return own;
}

// ---- the sensor ----

I1DisplaySensor::I1DisplaySensor(const Color& color) : color_(color) {
  // The colour-matching functions on the grid, as the colorimetry weights a unit at each
  // wavelength.
  std::array<Spectrum, 3> cmf;
  for (auto& f : cmf)
    f.assign(PIPELINE_GRID.size, 0.0);
  for (int i = 0; i < PIPELINE_GRID.size; ++i) {
    // A spectrum that is 1 at one grid point and 0 elsewhere brings out the weight the conversion
    // gives that wavelength; doing so for every point recovers the three functions.
    Spectrum unit(PIPELINE_GRID.size, 0.0);
    unit[i] = 1.0;
    const Xyz w = color.spectral_to_xyz(unit, true);
    for (int k = 0; k < 3; ++k)
      cmf[k][i] = w[k];
  }
  const double step = PIPELINE_GRID.nm(1) - PIPELINE_GRID.nm(0);
  for (int k = 0; k < 3; ++k) {
    channels_[k].assign(PIPELINE_GRID.size, 0.0);
    for (int i = 0; i < PIPELINE_GRID.size; ++i) {
      // Resamples the function at a shifted place. If the step were 10 nm, a shift of 5 would give
      // at = i + 0.5, the mean of two neighbours, and a shift of -4 would give at = i - 0.4, which
      // is 0.4 of point i - 1 plus 0.6 of point i.
      const double at = i + FILTER_SHIFT_NM[k] / step;
      // floor, not a plain cast: for at = -0.4 a cast would give 0 and a negative t, while floor
      // gives -1 and t = 0.6.
      const int below = static_cast<int>(std::floor(at));
      const double t = at - below;
      // Points beyond either end of the grid count as zero, so the shift cannot read outside the
      // array.
      const auto value = [&](int j) { return j >= 0 && j < PIPELINE_GRID.size ? cmf[k][j] : 0.0; };
      channels_[k][i] = (1 - t) * value(below) + t * value(below + 1);
    }
  }
  // Least squares over broad-band light: XYZ = M raw.
  std::vector<Spectrum> broad;
  // Both ends are included: 16 radiators from 2500 to 10000 K, and the flat spectrum below makes
  // 17 samples for the fit.
  for (double kelvin = 2500; kelvin <= 10000; kelvin += 500)
    broad.push_back(sim::planck(kelvin));
  broad.emplace_back(PIPELINE_GRID.size, 1.0);
  Matrix3 xr{};
  Matrix3 rr{};
  for (const auto& s : broad) {
    const Xyz x = color.spectral_to_xyz(s, true);
    // raw() reads channels_, so the channels must be filled before the fit starts.
    const Xyz r = raw(s);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // Sums for the normal equations: xr collects x times r transposed, rr collects r times r
        // transposed, and the best M is xr times the inverse of rr.
        xr[i][j] += x[i] * r[j];
        rr[i][j] += r[i] * r[j];
      }
    }
  }
  generic_ = multiply(xr, inverse(rr));
}

Xyz I1DisplaySensor::raw(const Spectrum& spectrum) const {
  Xyz r{};
  // A shorter spectrum counts as zero past its end, and points beyond the grid are ignored.
  const std::size_t n = std::min(spectrum.size(), static_cast<std::size_t>(PIPELINE_GRID.size));
  for (int k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < n; ++i)
      r[k] += channels_[k][i] * spectrum[i];
  return r;
}

Matrix3 I1DisplaySensor::corrected_for(const sim::DisplayModel& display) const {
  if (display.spectrum) {
    // One fixed spectrum: scale each output so that it reads right.
    const Xyz truth = color_.spectral_to_xyz(*display.spectrum, true);
    const Xyz read = times(generic_, raw(*display.spectrum));
    Matrix3 m = generic_;
    for (int i = 0; i < 3; ++i) {
      // With a truth of 95 and a reading of 100 the whole row is multiplied by 0.95, which scales
      // that output alone. A reading of zero or below keeps the row as it is, avoiding a division
      // by zero.
      const double scale = read[i] > 0 ? truth[i] / read[i] : 1.0;
      for (int j = 0; j < 3; ++j)
        m[i][j] *= scale;
    }
    return m;
  }
  std::array<Xyz, 3> truth;
  std::array<Xyz, 3> read;
  for (int p = 0; p < 3; ++p) {
    // A copy of the display showing one primary at full drive. Black is set to zero so that its
    // light is not counted again in each of the three primaries.
    sim::DisplayModel primary = display;
    primary.rgb = {0.0, 0.0, 0.0};
    primary.rgb[p] = 1.0;
    primary.black_luminance = 0.0;
    const Spectrum s = sim::display_radiance(color_, primary);
    truth[p] = color_.spectral_to_xyz(s, true);
    read[p] = raw(s);
  }
  // Solves M * read = truth for the three primaries at once. Both steps are linear, so a sum of
  // the primaries' light also reads right. Primaries with dependent raw signals make inverse()
  // throw.
  return multiply(columns(truth), inverse(columns(read)));
}

// ---- the driver ----

SimulatedI1Display::SimulatedI1Display(std::shared_ptr<sim::Simulation> simulation)
    : SimulatedInstrument(std::move(simulation), SIM_I1DISPLAY_NAME, read_sim_i1display_entry,
                          sim::Failure{1, NOT_CONNECTED_TEXT}),
      correction_(generic_correction()) {}

// Built on first use, since the constructor runs the whole fit, and then kept for the life of the
// driver.
const I1DisplaySensor& SimulatedI1Display::sensor() {
  if (!sensor_)
    sensor_ = std::make_unique<I1DisplaySensor>(color());
  return *sensor_;
}

Spectrum SimulatedI1Display::emission(const sim::Scene& scene) {
  return sim::emission_radiance(simulation(), scene);
}

std::vector<I1DisplayListing> SimulatedI1Display::enumerate() {
  const auto sight = look();
  if (sight.problem)
    throw SdkError(*sight.problem);
  // Tested before the connection, so a scripted failure shows even when the instrument is
  // unplugged. Without one, an unplugged instrument is an empty list and not an error.
  if (const auto failure = sight.entry.failure("enumerate"))
    throw SdkError(failure->text);
  if (!sight.entry.connected)
    return {};
  return {{0, PRODUCT, sight.entry.serial.empty() ? DEFAULT_SERIAL : sight.entry.serial, FIRMWARE}};
}

void SimulatedI1Display::open(const Json& request) {
  const auto sight = look();
  if (sight.problem)
    throw SdkError(*sight.problem);
  // Compared as JSON: a missing index counts as 0, while the text "0" differs from the number and
  // is refused.
  const auto index = request.value("index", Json(0));
  if (!sight.entry.connected || index != Json(0))
    throw SdkError(fmt::format("i1d3: no instrument at index {}", index.dump()));
  if (const auto failure = sight.entry.failure("open"))
    throw SdkError(failure->text);
  // Reached only after every check has passed, so a failed open leaves the earlier state
  // untouched. A successful one drops any display correction.
  opened_session_ = sight.lost;
  correction_ = generic_correction();
  display_corrected_ = false;
}

// The gate for calls that need the instrument. A scripted failure is tested last, so an unusable
// scene or a lost connection is reported in preference to it.
SimulatedI1Display::Sight SimulatedI1Display::on_device(const std::string& call) {
  if (!opened_session_)
    throw SdkError("i1d3: no instrument open");
  auto sight = look();
  if (sight.problem)
    throw SdkError(*sight.problem);
  if (!sight.entry.connected)
    throw SdkError(NOT_CONNECTED_TEXT);
  // Replugged since the open: this session is gone.
  if (sight.lost != *opened_session_)
    throw SdkError(std::string(NOT_CONNECTED_TEXT) + " (unplugged since it was opened)");
  if (const auto failure = sight.entry.failure(call))
    throw SdkError(failure->text);
  return sight;
}

std::optional<std::string> SimulatedI1Display::product_name() {
  if (!opened_session_)
    return std::nullopt;
  // Answered from the session alone, without a look at the scene, so it still works after the
  // instrument is unplugged.
  return PRODUCT;
}

std::optional<std::string> SimulatedI1Display::serial_number() {
  if (!opened_session_)
    return std::nullopt;
  const auto sight = look();
  return sight.entry.serial.empty() ? DEFAULT_SERIAL : sight.entry.serial;
}

std::optional<std::string> SimulatedI1Display::firmware() {
  if (!opened_session_)
    return std::nullopt;
  return FIRMWARE;
}

std::optional<Json> SimulatedI1Display::apply_display_correction(const Json& display) {
  const auto sight = on_device("apply_display_correction");
  // Returns before touching any state, so a correction set earlier stays in force.
  if (!read_sim_i1display_entry(sight.entry.extra, where()).corrections)
    return std::nullopt;
  // Anything but an object, null included, goes back to the generic matrix.
  if (!display.is_object()) {
    correction_ = generic_correction();
    display_corrected_ = false;
  } else {
    // The trim covers a missing half: no manufacturer and the model "X" would otherwise give " X".
    correction_ = {{"kind", "EDR"},
                   {"display", std::string(trim(display_text(display, "manufacturer") + " " +
                                                display_text(display, "model")))},
                   {"product_code", display.value("product_code", Json())},
                   {"sample", "primaries of the screen in front of the instrument"}};
    // No matrix is computed here; it is made at each emission reading from the display then in the
    // scene.
    display_corrected_ = true;
  }
  return correction_;
}

int SimulatedI1Display::position(const Sight& sight) const {
  const auto own = read_sim_i1display_entry(sight.entry.extra, where());
  // An explicit position wins over the head. The cast drops the fraction, so 0.7 reports 0.
  if (own.diffuser_position)
    return static_cast<int>(*own.diffuser_position);
  return sight.entry.head == "diffuser" ? DIFFUSER_OVER : DIFFUSER_AWAY;
}

int SimulatedI1Display::get_diffuser_position() {
  return position(on_device("get_diffuser_position"));
}

bool SimulatedI1Display::is_ambient_mode() {
  return position(on_device("is_ambient_mode")) == DIFFUSER_OVER;
}

I1DisplayReading SimulatedI1Display::reading(const Sight& sight, const Spectrum& light,
                                             const Matrix3& matrix) {
  // Spends the measuring time on the injected clock. The scene was taken before this wait, so a
  // change during it does not reach the reading.
  clock().sleep(sight.entry.measure_sec);
  I1DisplayReading r;
  r.xyz = times(matrix, sensor().raw(light));
  // Chromaticity needs a positive sum: XYZ of 20, 30, 50 gives x = 0.2 and y = 0.3, while a dark
  // reading leaves xy unassigned.
  const double sum = r.xyz[0] + r.xyz[1] + r.xyz[2];
  if (sum > 0)
    r.xy = std::array<double, 2>{r.xyz[0] / sum, r.xyz[1] / sum};
  r.Y = r.xyz[1];
  r.integration_time_sec = sight.entry.measure_sec;
  const int at = position(sight);
  r.diffuser_position = at;
  r.is_ambient = at == DIFFUSER_OVER;
  r.serial_number = sight.entry.serial.empty() ? DEFAULT_SERIAL : sight.entry.serial;
  return r;
}

I1DisplayReading SimulatedI1Display::measure_emission_xyz() {
  const auto sight = on_device("measure_emission_xyz");
  try {
    const auto& s = sensor();
    auto r = reading(sight, emission(sight.scene),
                     display_corrected_ ? s.corrected_for(sight.scene.display) : s.generic());
    r.correction = correction_;
    return r;
  } catch (const std::runtime_error& e) {
    // A HostError keeps its own type and text; other runtime errors, such as a singular matrix,
    // are wrapped as a driver failure.
    if (dynamic_cast<const HostError*>(&e) != nullptr)
      throw;
    throw SdkError(std::string("i1d3: measurement failed: ") + e.what());
  }
}

I1DisplayReading SimulatedI1Display::measure_ambient_xyz() {
  const auto sight = on_device("measure_ambient_xyz");
  // Through the diffuser the sensor takes in the room light; the driver scales it to lux.
  return reading(sight, sim::light_irradiance(color(), sight.scene.light), sensor().generic());
}

void SimulatedI1Display::close() {
  if (!opened_session_)
    return;
  // Cleared before the scripted failure can throw, so the session is over even when close() fails,
  // and a second close() returns quietly.
  opened_session_.reset();
  const auto sight = look();
  if (!sight.problem) {
    if (const auto failure = sight.entry.failure("close"))
      throw SdkError(failure->text);
  }
}

I1DisplayDriverFactory simulated_i1display_factory(std::shared_ptr<sim::Simulation> simulation) {
  // Each call makes a new driver with its own session and correction, while all of them share one
  // simulation.
  return [simulation = std::move(simulation)]() {
    return std::make_unique<SimulatedI1Display>(simulation);
  };
}

}  // namespace ov
