// The i1Studio host's commands, knob checks and key; the waits, the idle release and the
// calibration book come from the host kit.
#include "hosts/i1studio_host/i1studio_host.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "hosts/common/fields.h"
#include "hosts/common/identity_host.h"
#include "readings/readings.h"

namespace ov {

namespace {

const std::vector<std::string> TYPES = name_list(I1STUDIO_ROW.types);

constexpr const char* NO_DEVICE = "no device open - send open first";
constexpr const char* NOT_FOUND =
    "no i1Studio found - is it plugged in, is another program holding it?";
constexpr const char* PRODUCT = "ColorChecker Studio";
constexpr const char* SUPPLIER = "Calibrite";

// The SDK's text with runs of white space made single blanks.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : trim(text)) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      blank = true;
      continue;
    }
    if (blank)
      out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

bool unreadable(const std::string& position) {
  return position.empty() || position == "unknown" || position == "Unknown";
}

}  // namespace

std::string i1studio_mode(const std::string& type) {
  if (type == "reflectance")
    return "SingleReflectance";
  if (type == "emission")
    return "SingleEmission";
  return "SingleAmbientLight";
}

std::string i1studio_measure_position(const std::string& type) {
  return type == "ambient" ? KNOB_AMBIENT : KNOB_MEASURING;
}

std::string knob_words(const std::string& position) {
  if (position == KNOB_CALIBRATION)
    return "the calibration position";
  if (position == KNOB_MEASURING)
    return "the measuring position (sensor down on the sample or against the screen)";
  if (position == KNOB_AMBIENT)
    return "the ambient position (diffuser up)";
  if (position == KNOB_PROJECTOR)
    return "the projector position";
  return "an unknown position";
}

I1StudioHost::I1StudioHost(I1StudioHostDeps deps)
    : factory_(std::move(deps.binding_factory)),
      color_factory_(std::move(deps.color)),
      send_(std::move(deps.send)),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(I1STUDIO_HOST_NAME)),
      calibrations_(clock_),
      wait_(send_),
      idle_(clock_, log_),
      connection_(log_, [this] { release(); }) {}

I1StudioHost::~I1StudioHost() = default;

void I1StudioHost::bind(SendFn send) {
  send_ = std::move(send);
}

HandlerTable I1StudioHost::handlers() {
  return {
      {"ping", [this](const Json& c) { return HandlerResult(ping(c)); }},
      {"hello", [this](const Json& c) { return HandlerResult(hello(c)); }},
      {"open", [this](const Json& c) { return HandlerResult(open(c)); }},
      {"knob", [this](const Json& c) { return HandlerResult(knob(c)); }},
      {"head", [this](const Json& c) { return HandlerResult(knob(c)); }},
      {"calibrate", [this](const Json& c) { return HandlerResult(calibrate(c)); }},
      {"measure", [this](const Json& c) { return measure(c); }},
      {"cancel", [this](const Json& c) { return HandlerResult(cancel(c)); }},
      {"listen", [this](const Json& c) { return HandlerResult(listen(c)); }},
      {"close",
       [this](const Json& c) {
         close(c);
         return HandlerResult(Json::object());
       }},
      {"ommi", [this](const Json& c) { return HandlerResult(ommi(c)); }},
  };
}

template <typename F>
auto I1StudioHost::call(F&& f) {
  std::lock_guard guard(binding_->lock());
  return f(*binding_);
}

void I1StudioHost::require_open() const {
  if (!open_)
    throw SdkError(NO_DEVICE);
}

const Color& I1StudioHost::color() {
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

void I1StudioHost::check(int code, const std::string& step) {
  if (code != 0)
    fail(code, step, sdk_error_text());
}

std::string I1StudioHost::sdk_error_text() {
  try {
    return collapse_blanks(call([](I1StudioSdk& sdk) { return sdk.last_error(); }));
  } catch (const std::exception&) {
    return {};
  }
}

void I1StudioHost::fail(int code, const std::string& step, const std::string& text) {
  connection_.throw_if_gone(text, fmt::format("{} failed ({}): {}", step, code, text));
  throw SdkError(fmt::format("{} failed ({}): {}", step, code,
                             text.empty() ? "no detail from the SDK" : text));
}

// ---- the knob ----

std::string I1StudioHost::read_knob() {
  if (!open_)
    return "unknown";
  try {
    auto position = call([](I1StudioSdk& sdk) { return sdk.sensor_position(); });
    return position.empty() ? "Unknown" : position;
  } catch (const std::exception& e) {
    log_->debug("knob read failed: {}", e.what());
    return "Unknown";
  }
}

void I1StudioHost::require_knob(const std::string& wanted, const std::string& purpose) {
  const auto position = read_knob();
  if (position == wanted || unreadable(position))
    return;
  throw SdkError(fmt::format("turn the wheel to {} for {} - it is on {}", knob_words(wanted),
                             purpose, in_quotes(position)));
}

Json I1StudioHost::seconds_option(const char* key) {
  if (!open_)
    return nullptr;
  std::string text;
  try {
    text = std::string(trim(call([&](I1StudioSdk& sdk) { return sdk.opt(key); })));
  } catch (const std::exception&) {
    return nullptr;
  }
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end || !std::isfinite(value) || value < 0)
    return nullptr;
  return static_cast<long long>(std::trunc(value));
}

// ---- records ----

Json I1StudioHost::calibrated_types() const {
  return calibrations_.calibrated(TYPES);
}

Json I1StudioHost::measure_positions() const {
  Json positions = Json::object();
  for (const auto& type : TYPES)
    positions[type] = i1studio_measure_position(type);
  return positions;
}

std::optional<bool> I1StudioHost::calibrated_for(const std::string& type) {
  return open_ && calibrations_.has(type);
}

Json I1StudioHost::device_record() {
  Json record = info_;
  record["knob"] = read_knob();
  record["calibration"] = {{"required", true},
                           {"position", KNOB_CALIBRATION},
                           {"calibrated", calibrated_types()},
                           {"measure_positions", measure_positions()}};
  return record;
}

// ---- commands ----

Json I1StudioHost::ping(const Json& /*command*/) {
  return ping_record(I1STUDIO_ROW);
}

Json I1StudioHost::hello(const Json& /*command*/) {
  Json reply = {{"host", I1STUDIO_HOST_NAME},
                {"version", I1STUDIO_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()}};
  // While open, the binding in use answers: a second one would be the same SDK.
  std::unique_ptr<I1StudioSdk> fresh;
  I1StudioSdk* sdk = binding_.get();
  if (!open_) {
    try {
      fresh = factory_();
    } catch (const std::exception& e) {
      reply["sdk"] = false;
      reply["devices"] = Json::array();
      reply["error_detail"] = e.what();
      return reply;
    }
    sdk = fresh.get();
  }
  std::lock_guard guard(sdk->lock());
  const bool connected = sdk->is_connected();
  reply["sdk"] = true;
  reply["devices"] = Json::array();
  if (connected) {
    reply["devices"].push_back({{"index", 0},
                                {"serial_number", sdk->opt("SerialNumber")},
                                {"supplier", SUPPLIER},
                                {"sdk_supplier", sdk->opt("Supplier")}});
  }
  reply["sdk_version"] = sdk->opt("SDKVersion");
  reply["connected"] = connected;
  if (fresh) {
    try {
      fresh->reset_all();
    } catch (const std::exception& e) {
      log_->info("reset after hello failed: {}", e.what());
    }
  }
  return reply;
}

Json I1StudioHost::open(const Json& /*command*/) {
  idle_.record_activity();
  if (open_)
    return {{"device", device_record()}, {"already_open", true}};
  auto binding = factory_();
  bool connected = false;
  {
    std::lock_guard guard(binding->lock());
    connected = binding->is_connected();
  }
  if (!connected)
    throw SdkError(NOT_FOUND);
  binding_ = std::move(binding);
  open_ = true;
  calibrations_.clear();
  const auto opt = [this](const char* key) {
    return call([&](I1StudioSdk& sdk) { return sdk.opt(key); });
  };
  available_modes_.clear();
  for (const auto& mode : split_list(opt("AvailableMeasurementModes"), ';')) {
    if (!mode.empty())
      available_modes_.push_back(mode);
  }
  info_ = {{"product_name", PRODUCT},
           {"serial_number", opt("SerialNumber")},
           {"supplier", SUPPLIER},
           {"sdk_supplier", opt("Supplier")},
           {"sdk_version", opt("SDKVersion")},
           {"measurement_modes", available_modes_},
           {"types", TYPES},
           {"m_conditions", {"M2"}},
           {"has_knob", true}};
  log_->info("opened {}", info_.dump());
  return {{"device", device_record()}};
}

Json I1StudioHost::knob(const Json& /*command*/) {
  const auto position = read_knob();
  return {{"knob", position},
          {"means", knob_words(position)},
          {"calibration_position", KNOB_CALIBRATION},
          {"measure_positions", measure_positions()},
          {"calibrated", calibrated_types()},
          {"calibration_age_sec", seconds_option("TimeSinceLastCalibration")},
          {"calibration_expires_in_sec", seconds_option("TimeUntilCalibrationExpire")}};
}

Json I1StudioHost::calibrate(const Json& command) {
  require_open();
  idle_.record_activity();
  wait_.drop_listening();
  const auto type = text_member(command, "type", "reflectance");
  const std::vector<std::string> types =
      type == "all" ? TYPES : std::vector<std::string>{known_type(type, TYPES)};
  require_knob(KNOB_CALIBRATION, "calibration");
  log_->info("calibrating {} with the wheel on {}", type, read_knob());
  std::vector<std::string> done;
  std::string at;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto& t = types[i];
    require_knob(KNOB_CALIBRATION, "the " + t + " calibration");
    const int code =
        call([&](I1StudioSdk& sdk) { return sdk.calibrate_in_mode(i1studio_mode(t)); });
    if (code != 0) {
      // The SDK's text first: reading the wheel for the description is an SDK call too.
      const auto text = sdk_error_text();
      fail(code,
           fmt::format(
               "Calibrate ({}, {} of {}; the wheel reads {}, {} done)", t, i + 1, types.size(),
               in_quotes(read_knob()),
               done.empty() ? std::string("none") : fmt::format("{}", fmt::join(done, ", "))),
           text);
    }
    at = calibrations_.stamp(t);
    done.push_back(t);
  }
  return {{"type", type},
          {"types", done},
          {"calibrated", calibrated_types()},
          {"calibrated_at", at},
          {"next", "turn the wheel to " + knob_words(i1studio_measure_position(done.back()))},
          {"expires_in_sec", seconds_option("TimeUntilCalibrationExpire")}};
}

HandlerResult I1StudioHost::measure(const Json& command) {
  require_open();
  idle_.record_activity();
  wait_.drop_listening();
  const auto type = known_type(text_member(command, "type", "emission"), TYPES);
  wait_.set_listen_type(type);
  if (!calibrations_.has(type))
    throw SdkError("calibrate first: no " + type + " calibration in this session");
  require_knob(i1studio_measure_position(type), "a " + type + " measurement");
  if (text_member(command, "trigger", "now") == "button") {
    if (wait_.measure_pending())
      throw SdkError(WAIT_PENDING);
    const double timeout = number_member(command, "timeout").value_or(DEFAULT_BUTTON_TIMEOUT_SEC);
    wait_.arm_measure(command.contains("id") ? command["id"] : Json(), type,
                      clock_.monotonic() + timeout);
    return DEFERRED;
  }
  return capture(type);
}

Json I1StudioHost::capture(const std::string& type) {
  const auto mode = i1studio_mode(type);
  ++counter_;
  const double start = clock_.monotonic();
  check(call([&](I1StudioSdk& sdk) { return sdk.trigger_in_mode(mode); }),
        "TriggerMeasurement (" + type + ")");
  if (call([](I1StudioSdk& sdk) { return sdk.n_samples(); }) < 1)
    throw SdkError("the instrument captured nothing");
  I1StudioSpectrum buffer{};
  check(call([&](I1StudioSdk& sdk) { return sdk.get_spectrum(0, buffer); }),
        "GetSpectrum (" + type + ")");
  const Spectrum spectrum(buffer.begin(), buffer.end());
  Json record = type == "reflectance" ? reflectance_result(color(), {{"M2", spectrum}})
                                      : light_result(color(), type, spectrum);
  record["mode"] = mode;
  record["knob"] = read_knob();
  record["serial_number"] = info_.value("serial_number", "");
  std::string summary;
  if (type == "reflectance") {
    const auto& lab = record["lab"]["M2"];
    summary = fmt::format("L* {:.2f}  a* {:.2f}  b* {:.2f}", lab[0].get<double>(),
                          lab[1].get<double>(), lab[2].get<double>());
  } else {
    const auto unit = split_list(record["units"]["Y"].get<std::string>(), ' ');
    summary = fmt::format("Y {:.3f} {}", record["Y"].get<double>(),
                          unit.empty() ? std::string() : unit.front());
    if (record["cct"].is_number())
      summary += fmt::format("  {:.0f} K", std::nearbyint(record["cct"].get<double>()));
  }
  log_->info("{} measured (wheel {}): {}", type, record["knob"].get<std::string>(), summary);
  return stamp_reading(std::move(record), counter_, start, clock_);
}

Json I1StudioHost::cancel(const Json& /*command*/) {
  return {{"cancelled", wait_.cancel()}};
}

Json I1StudioHost::listen(const Json& command) {
  std::optional<std::string> type;
  const auto it = command.find("type");
  if (it != command.end() && !it->is_null())
    type = known_type(text_member(command, "type", ""), TYPES);
  wait_.drop_listening();
  wait_.set_listen_type(type);
  return {{"listening", type.has_value() ? Json(*type) : Json()}};
}

Json I1StudioHost::ommi(const Json& command) {
  return ommi_reference(color(), command);
}

void I1StudioHost::close(const Json& /*record*/) {
  release();
}

void I1StudioHost::release() {
  wait_.close();
  if (binding_) {
    try {
      call([](I1StudioSdk& sdk) { sdk.reset_all(); });
    } catch (const std::exception& e) {
      log_->info("reset on close failed: {}", e.what());
    }
    binding_.reset();
  }
  open_ = false;
  calibrations_.clear();
}

// ---- the key and the idle release ----

void I1StudioHost::poll_button() {
  const auto poll = wait_.poll(clock_.monotonic(), [this] {
    return call([](I1StudioSdk& sdk) { return sdk.button_status(); }) == I1STUDIO_KEY_PRESSED;
  });
  // The key read is often the first to find the instrument unplugged.
  if (poll.failure.has_value())
    connection_.release_if_gone(*poll.failure, "button poll failed: " + *poll.failure);
  if (poll.fired.has_value())
    fire(*poll.fired);
}

void I1StudioHost::fire(const Wait& wait) {
  auto result = fired_result([&] {
    // A measure wait passed these checks when it was armed.
    if (wait.listening) {
      if (!calibrations_.has(wait.type))
        throw SdkError("calibrate first: no " + wait.type + " calibration in this session");
      require_knob(i1studio_measure_position(wait.type), "a " + wait.type + " measurement");
    }
    return capture(wait.type);
  });
  idle_.record_activity();
  wait_.deliver(wait, std::move(result));
}

void I1StudioHost::idle_tick() {
  pump_(0.01);
  wait_.arm_listening_if_due(open_);
  if (wait_.armed() && open_)
    poll_button();
  idle_.check(
      open_ && !wait_.measure_pending(), [this] { release(); }, send_);
}

}  // namespace ov
