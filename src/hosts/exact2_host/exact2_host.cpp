// The eXact 2 host's commands: opening over USB, the one calibration of a session, readings on
// the SDK's grid, and the key found by polling the data-ready flag.
#include "hosts/exact2_host/exact2_host.h"

#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "hosts/common/fields.h"
#include "hosts/common/identity_host.h"
#include "platform/system.h"

namespace ov {

namespace {

// Turns JSON commands into blocking steps on the choreography and builds the replies from the
// outcomes it announces. Each step works the same way: clear its outcome fields in events_, call
// the do_ method, then read the fields, where an unset outcome counts as failure. An open device
// is needed to calibrate, and a calibration to measure; release ends both. Key readings take a
// second path: measure or listen prepares wait_, idle_tick polls the data-ready flag, and fire
// reads the stored reading and delivers it.
const std::vector<std::string> TYPES = name_list(EXACT2_ROW.types);
constexpr const char* NO_DEVICE = "no device open - send open first";
constexpr const char* REFLECTANCE_ONLY = "this instrument measures reflectance only";
constexpr const char* CALIBRATION_ON = "the instrument's white reference";

// The type a calibrate or measure command names, which must be `allowed`.
std::string checked_type(const Json& command, bool allow_all) {
  // A command without a type means reflectance. "all" passes only with allow_all, so calibrate
  // takes it and measure refuses it.
  const auto type = text_member(command, "type", "reflectance");
  if (type == "reflectance" || (allow_all && type == "all"))
    return type;
  throw unknown_type(type, TYPES, REFLECTANCE_ONLY);
}

}  // namespace

// ---- the events sink ----

void Exact2Events::connected(bool success, const std::string& serial_or_error) {
  // One string holds either the serial number or the error text, so connected_ok must be read
  // first: open puts the string in the device record or in its error accordingly.
  connected_ok = success;
  connected_info = serial_or_error;
}

void Exact2Events::disconnected(bool success) {
  if (success)
    connected_ok = false;
}

void Exact2Events::calibrated(bool success, const std::string& error_message) {
  calibrated_ok = success;
  calibrated_error = error_message;
}

// The data is kept on failure too, because build_reading takes the error text from it.
void Exact2Events::measured(bool success, const Exact2Measured& data_or_error) {
  measured_ok = success;
  measured_data = data_or_error;
}

void Exact2Events::error(const std::string& message, int sdk_error_code) {
  // A code of zero means there is none and leaves the message bare. Otherwise it is padded to four
  // hex digits: 0x211 gives "[0x0211] white reference not recognised".
  last_error = sdk_error_code != 0 ? fmt::format("[{:#06x}] {}", sdk_error_code, message) : message;
  log_->warn("SDK error: {}", last_error);
}

void Exact2Events::progress(const std::string& message) {
  progress_text = message;
  log_->debug("progress: {}", message);
}

// ---- the host ----

Exact2InstrumentHost::Exact2InstrumentHost(Exact2HostDeps deps)
    : binding_(std::move(deps.binding)),
      find_library_(std::move(deps.find_library)),
      color_factory_(std::move(deps.color)),
      send_(std::move(deps.send)),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(EXACT2_HOST_NAME)),
      events_(log_),
      wait_(send_),
      idle_(clock_, log_),
      connection_(log_, [this] { release(true); }) {}

// Members go in reverse order of declaration, so work_ is destroyed before the sdk_ it was bound
// to.
Exact2InstrumentHost::~Exact2InstrumentHost() = default;

void Exact2InstrumentHost::bind(SendFn send) {
  send_ = std::move(send);
}

HandlerTable Exact2InstrumentHost::handlers() {
  // The handlers capture this, so the table must not outlive the host. "head" gets the same answer
  // as "state", and measure returns its own HandlerResult because it may defer the answer.
  return {
      {"ping", [this](const Json& c) { return HandlerResult(ping(c)); }},
      {"hello", [this](const Json& c) { return HandlerResult(hello(c)); }},
      {"open", [this](const Json& c) { return HandlerResult(open(c)); }},
      {"state", [this](const Json& c) { return HandlerResult(state(c)); }},
      {"head", [this](const Json& c) { return HandlerResult(state(c)); }},
      {"calibrate", [this](const Json& c) { return HandlerResult(calibrate(c)); }},
      {"measure", [this](const Json& c) { return measure(c); }},
      {"listen", [this](const Json& c) { return HandlerResult(listen(c)); }},
      {"cancel", [this](const Json& c) { return HandlerResult(cancel(c)); }},
      {"close",
       [this](const Json& c) {
         close(c);
         return HandlerResult(Json::object());
       }},
  };
}

void Exact2InstrumentHost::require_open() const {
  if (!open_)
    throw SdkError(NO_DEVICE);
}

const Color& Exact2InstrumentHost::color() {
  // Loaded at the first reading and then kept, so the commands before it do not depend on the
  // colour data.
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

std::unique_ptr<EXact2SDK> Exact2InstrumentHost::make_sdk() {
  const auto library = find_library_ ? find_library_() : std::nullopt;
  return binding_.make_sdk(library);
}

std::string Exact2InstrumentHost::reason(const std::string& own) const {
  if (!own.empty())
    return own;
  // A step may fail with an empty text after reporting through error(). The simulated calibration
  // does so off its white reference, and the reason then comes from here.
  if (!events_.last_error.empty())
    return events_.last_error;
  return "no reason given";
}

std::optional<bool> Exact2InstrumentHost::calibrated_for(const std::string& type) {
  // The answer is false, not an empty optional, for another type, a closed device or a missing
  // calibration.
  return open_ && type == "reflectance" && calibrated_at_.has_value();
}

Json Exact2InstrumentHost::device_record() const {
  // Works on a copy: info_ stays as open filled it, while the calibration part is worked out
  // afresh for each reply.
  Json record = info_;
  record["calibration"] = {
      {"required", !calibrated_at_.has_value()},
      {"on", CALIBRATION_ON},
      {"calibrated_at", calibrated_at_.has_value() ? Json(*calibrated_at_) : Json()}};
  return record;
}

// ---- commands ----

Json Exact2InstrumentHost::ping(const Json& /*command*/) {
  return ping_record(EXACT2_ROW);
}

Json Exact2InstrumentHost::hello(const Json& /*command*/) {
  const auto library = find_library_ ? find_library_() : std::nullopt;
  Json reply = {{"host", EXACT2_HOST_NAME},
                {"version", EXACT2_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()},
                {"library", library.has_value() ? Json(path_text(*library)) : Json()}};
  // Owns an SDK loaded for this reply alone and drops it on return. With a device open it stays
  // empty and the session's SDK answers.
  std::unique_ptr<EXact2SDK> own;
  EXact2SDK* sdk = sdk_.get();
  if (sdk == nullptr) {
    try {
      own = binding_.make_sdk(library);
      sdk = own.get();
    } catch (const std::exception& e) {
      // A failed load is an answer here, not an error, so the caller still learns the host version
      // and the library path.
      reply["sdk"] = false;
      reply["connected"] = open_;
      reply["error_detail"] = fmt::format("cannot load the eXact 2 SDK: {}", e.what());
      return reply;
    }
  }
  reply["sdk"] = true;
  // The interface version is optional: if the call throws, the key is left out and the reply still
  // says the SDK loaded.
  try {
    reply["sdk_interface"] = sdk->get_interface_version();
  } catch (const std::exception& e) {
    log_->debug("no SDK interface version: {}", e.what());
  }
  const std::string staged{trim(env_setting(EXACT2_SDK_VERSION_ENV).value_or(""))};
  if (!staged.empty())
    reply["sdk_version_staged"] = staged;
  reply["connected"] = open_;
  return reply;
}

Json Exact2InstrumentHost::open(const Json& /*command*/) {
  if (open_)
    return {{"device", device_record()}, {"already_open", true}};

  sdk_ = make_sdk();
  work_ = binding_.make_choreography(*sdk_, events_, "USB");
  // Cleared so that the outcome of an earlier session cannot pass for this attempt's.
  events_.connected_ok.reset();
  events_.connected_info.clear();
  try {
    work_->do_connect();
  } catch (...) {
    // work_ was built on a reference to *sdk_, so it has to go first.
    work_.reset();
    sdk_.reset();
    throw;
  }
  // True only for an announced success; a step that returned without announcing anything is
  // refused as well.
  if (events_.connected_ok != true) {
    const auto why = reason(events_.connected_info);
    work_.reset();
    sdk_.reset();
    throw SdkError("cannot connect over USB: " + why);
  }
  open_ = true;
  idle_.record_activity();
  // The device is connected from here on, so a failure must go through release, which disconnects
  // it, instead of just dropping the two objects.
  try {
    std::vector<std::string> names;
    try {
      names = sdk_->get_spectral_set_names();
    } catch (const std::exception& e) {
      log_->debug("no spectral set names: {}", e.what());
    }
    // Unlike the names and the firmware, the grid has no fallback: readings are built on it, so a
    // throw here undoes the open.
    grid_.clear();
    const int count = sdk_->get_wavelength_count();
    for (int i = 0; i < count; ++i)
      grid_.push_back(sdk_->get_wavelength_value(i));
    std::string firmware;
    try {
      // The answer can carry stray blanks: the simulated SDK sends a leading space and a closing
      // newline.
      firmware = std::string(trim(sdk_->execute("Version Get")));
    } catch (const std::exception& e) {
      log_->debug("no firmware version: {}", e.what());
    }
    info_ = {{"product_name", "eXact 2"},
             {"serial_number", events_.connected_info},
             {"supplier", "X-Rite"},
             {"connection", "USB"},
             {"types", TYPES},
             {"m_conditions", names},
             {"wavelengths", grid_},
             {"firmware", firmware}};
  } catch (...) {
    release(false);
    throw;
  }
  log_->info("opened {}", info_.dump());
  return {{"device", device_record()}};
}

Json Exact2InstrumentHost::state(const Json& /*command*/) {
  // Needs no open device. After release, calibrated_at and listening are both null.
  const auto& listening = wait_.listen_type();
  return {{"connection", "USB"},
          {"calibrated_at", calibrated_at_.has_value() ? Json(*calibrated_at_) : Json()},
          {"calibration_on", CALIBRATION_ON},
          {"listening", listening.has_value() ? Json(*listening) : Json()},
          {"armed_for", wait_.measure_pending() ? Json("reflectance") : Json()}};
}

Json Exact2InstrumentHost::calibrate(const Json& command) {
  require_open();
  // Called for its check alone; the result is not needed, as "all" and "reflectance" both run the
  // one calibration.
  checked_type(command, true);
  idle_.record_activity();
  events_.calibrated_ok.reset();
  events_.calibrated_error.clear();
  work_->do_calibrate();
  if (events_.calibrated_ok != true) {
    const auto why = reason(events_.calibrated_error);
    const auto failure = fmt::format(
        "the calibration was refused: {} - is the instrument on its white reference?", why);
    // Takes the bare reason apart from the full message. If it returns, the device stays open and
    // the plain error below answers the command.
    connection_.throw_if_gone(why, failure);
    throw SdkError(failure);
  }
  // Set only after success, so a refused repeat leaves the earlier time standing.
  calibrated_at_ = clock_.now_iso();
  return {{"type", "reflectance"},
          {"calibrated_at", *calibrated_at_},
          {"next", "place the instrument on the sample"}};
}

HandlerResult Exact2InstrumentHost::measure(const Json& command) {
  require_open();
  const auto type = checked_type(command, false);
  if (!calibrated_at_.has_value())
    throw SdkError("calibrate first: no calibration in this session");
  idle_.record_activity();
  if (text_member(command, "trigger", "now") == "button") {
    const double timeout = number_member(command, "timeout").value_or(DEFAULT_BUTTON_TIMEOUT_SEC);
    // The deadline is an absolute monotonic time: a timeout of 30 at clock 100 ends at 130. The
    // command's id is kept for the answer that comes later.
    wait_.arm_measure(command.contains("id") ? command["id"] : Json(), type,
                      clock_.monotonic() + timeout);
    return DEFERRED;
  }
  return capture();
}

Json Exact2InstrumentHost::capture() {
  // Counted before the attempt, so a failed one uses up its number: if reading 4 fails, the next
  // is 5.
  ++counter_;
  const double start = clock_.monotonic();
  events_.measured_ok.reset();
  events_.measured_data.reset();
  work_->do_measure();
  return build_reading(start);
}

Json Exact2InstrumentHost::build_reading(double start) {
  // Looks only at events_, so both callers must clear the measured fields just before their step.
  if (events_.measured_ok != true) {
    const auto why =
        reason(events_.measured_data.has_value() ? events_.measured_data->error : std::string());
    const auto failure = "the measurement failed: " + why;
    connection_.throw_if_gone(why, failure);
    throw SdkError(failure);
  }
  // A success without spectra is refused too; names.front() below relies on at least one
  // condition.
  if (!events_.measured_data.has_value() || events_.measured_data->spectra.empty())
    throw SdkError("the instrument returned no spectral data");
  ConditionSpectra spectra;
  std::vector<std::string> names;
  for (const auto& [condition, values] : events_.measured_data->spectra) {
    spectra.emplace_back(condition, Spectrum(values.begin(), values.end()));
    names.push_back(condition);
  }
  Json record = reflectance_result(color(), spectra, grid_);
  record["serial_number"] = info_.value("serial_number", "");
  record = stamp_reading(std::move(record), counter_, start, clock_);
  const auto& lab = record["lab"][names.front()];
  log_->info("reflectance measured: L* {:.2f}  a* {:.2f}  b* {:.2f} ({})", lab[0].get<double>(),
             lab[1].get<double>(), lab[2].get<double>(), fmt::join(names, ", "));
  return record;
}

Json Exact2InstrumentHost::listen(const Json& command) {
  require_open();
  std::optional<std::string> type;
  // A missing or null type switches listening off. The type is checked before anything changes, so
  // a bad one leaves the current listening alone.
  const auto it = command.find("type");
  if (it != command.end() && !it->is_null()) {
    type = text_member(command, "type", "");
    if (*type != "reflectance")
      throw SdkError("unknown measurement type " + in_quotes(excerpt(*type)));
  }
  wait_.drop_listening();
  wait_.set_listen_type(type);
  return {{"listening", type.has_value() ? Json(*type) : Json()}};
}

Json Exact2InstrumentHost::cancel(const Json& /*command*/) {
  return {{"cancelled", wait_.cancel()}};
}

void Exact2InstrumentHost::close(const Json& /*record*/) {
  release(false);
}

void Exact2InstrumentHost::release(bool answer_wait) {
  if (answer_wait)
    wait_.close();
  else
    wait_.forget();
  wait_.set_listen_type(std::nullopt);
  // Stop comes before disconnect, each in its own try, so that a failing stop does not prevent the
  // disconnect and a failing disconnect does not prevent the clean-up. Without work_ both are
  // skipped, so a repeated release does no harm.
  if (work_) {
    try {
      work_->request_stop();
    } catch (const std::exception&) {
      // Nothing was running.
    }
    try {
      work_->do_disconnect();
    } catch (const std::exception& e) {
      log_->debug("disconnect failed: {}", e.what());
    }
  }
  work_.reset();
  sdk_.reset();
  open_ = false;
  // Each new session must calibrate again. counter_ is left alone, so reading numbers run on
  // across sessions.
  calibrated_at_.reset();
  grid_.clear();
}

// ---- the key and the idle release ----

bool Exact2InstrumentHost::data_ready(double now) {
  // A hair of slack, so that a clock that lands exactly on the interval reads the key.
  if (now - last_key_poll_ < EXACT2_KEY_POLL_SEC - 1e-6)
    return false;
  // Noted before the check, so a failing check also waits out the interval: after one at 10.0 the
  // next comes at 10.4.
  last_key_poll_ = now;
  // The sink only ever raises this flag, so it has to be lowered before asking.
  events_.data_is_ready = false;
  try {
    work_->do_check_data_ready();
  } catch (const std::exception& e) {
    // Only an instrument that is gone ends the wait; anything else is tried again later.
    if (says_not_connected(e.what()))
      throw;
    log_->debug("data-ready check failed: {}", e.what());
    return false;
  }
  return events_.data_is_ready;
}

void Exact2InstrumentHost::poll_key() {
  // One instant serves both the wait and the key interval.
  const double now = clock_.monotonic();
  const auto poll = wait_.poll(now, [&] { return data_ready(now); });
  if (poll.failure.has_value())
    connection_.release_if_gone(*poll.failure, "button poll failed: " + *poll.failure);
  if (poll.fired.has_value())
    fire(*poll.fired);
}

void Exact2InstrumentHost::fire(const Wait& wait) {
  auto result = fired_result([this] {
    ++counter_;
    const double start = clock_.monotonic();
    events_.measured_ok.reset();
    events_.measured_data.reset();
    // Fetches the reading the key press made; do_measure would take a new one.
    work_->do_read_button_data();
    return build_reading(start);
  });
  // Only a good reading counts as activity for the idle release. A failed free press is logged and
  // dropped, as no command waits for it, while a failed measure is delivered as its answer.
  if (result.value("ok", false)) {
    idle_.record_activity();
  } else if (wait.listening) {
    log_->info("a free press produced nothing: {}", result.value("error", ""));
    return;
  }
  wait_.deliver(wait, std::move(result));
}

void Exact2InstrumentHost::idle_tick() {
  if (open_) {
    wait_.arm_listening_if_due(open_, true);
    if (wait_.armed())
      poll_key();
  }
  // A pending measure holds off the idle release; listening alone does not.
  idle_.check(
      open_ && !wait_.measure_pending(), [this] { release(true); }, send_);
}

}  // namespace ov
