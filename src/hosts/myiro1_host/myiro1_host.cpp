// The MYIRO-1 host's commands, event waits and key; the waits, the idle release and the
// calibration book come from the host kit.
#include "hosts/myiro1_host/myiro1_host.h"

#include <algorithm>
#include <chrono>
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

// Turns an SDK that reports by events into commands that answer with results. The SDK's thread
// posts events into a shared event box; the host's thread takes the final ones out, blocking
// inside calibrate and an immediate measure, or polling from idle_tick while a key press is
// awaited. The box must be told which operation to expect before the SDK is asked to start it, or
// its final event is ignored. A binding lives from open to release, which close, a lost link and
// the idle check all lead to, and calibrations last no longer than that.
const std::vector<std::string> TYPES = name_list(MYIRO1_ROW.types);

constexpr const char* NO_DEVICE = "no device open - send open first";
constexpr const char* NOT_FOUND =
    "no MYIRO-1 found - is it on and plugged in (or on the same network)?";
constexpr const char* PRODUCT = "MYIRO-1";

// A type other than reflectance or emission falls through to IRRADIANCE, here and in condition_of,
// so callers pass only names that were checked against TYPES.
FdxCalibration calibration_of(const std::string& type) {
  if (type == "reflectance")
    return FdxCalibration::WHITE;
  return type == "emission" ? FdxCalibration::RADIANCE : FdxCalibration::IRRADIANCE;
}

FdxMeasure condition_of(const std::string& type) {
  if (type == "reflectance")
    return FdxMeasure::SPOT;
  return type == "emission" ? FdxMeasure::RADIANCE : FdxMeasure::IRRADIANCE;
}

const char* calibration_name(FdxCalibration type) {
  switch (type) {
    case FdxCalibration::WHITE:
      return "WHITE";
    case FdxCalibration::RADIANCE:
      return "RADIANCE";
    case FdxCalibration::IRRADIANCE:
      return "IRRADIANCE";
  }
  return "?";
}

std::string connection_of(const FdxPort& port) {
  return port.state == static_cast<int>(FdxConnection::USB) ? "USB" : "WiFi";
}

}  // namespace

bool is_terminal(int event) {
  // FdxEvent is based on int, so casting a code it does not list is well defined and ends in the
  // default branch: such an event counts as progress and cannot end a wait.
  switch (static_cast<FdxEvent>(event)) {
    case FdxEvent::CALIB_COMPLETE:
    case FdxEvent::CALIB_FAILED:
    case FdxEvent::MEASURE_COMPLETE:
    case FdxEvent::MEASURE_FAILED:
    case FdxEvent::NO_RESPONSE:
    case FdxEvent::DISCONNECT:
      return true;
    default:
      return false;
  }
}

std::string fdx_event_name(int event) {
  // There is no default label, so compilers that check enum switches can point out an event added
  // without a name. A code outside the enumeration leaves the switch and gives the empty string.
  switch (static_cast<FdxEvent>(event)) {
    case FdxEvent::CALIB_START:
      return "CALIB_START";
    case FdxEvent::CALIB_COMPLETE:
      return "CALIB_COMPLETE";
    case FdxEvent::CALIB_FAILED:
      return "CALIB_FAILED";
    case FdxEvent::MEASURE_START:
      return "MEASURE_START";
    case FdxEvent::MEASURE_COMPLETE:
      return "MEASURE_COMPLETE";
    case FdxEvent::MEASURE_FAILED:
      return "MEASURE_FAILED";
    case FdxEvent::NO_RESPONSE:
      return "NO_RESPONSE";
    case FdxEvent::DISCONNECT:
      return "DISCONNECT";
  }
  return {};
}

std::string myiro1_fitted(const std::string& type) {
  if (type == "reflectance")
    return "nothing - the aperture on the sample";
  if (type == "emission")
    return "nothing - the aperture against the screen";
  return "the ambient diffuser";
}

const std::vector<int>& myiro1_light_grid() {
  static const std::vector<int> grid = [] {
    std::vector<int> g;
    // Both ends are included, which makes 75 wavelengths. read_result falls back on them when the
    // SDK sends values without wavelengths.
    for (int nm = 360; nm <= 730; nm += 5)
      g.push_back(nm);
    return g;
  }();
  return grid;
}

// ---- the event box ----

namespace {

// The operation an event starts or ends; NONE for the link's own events.
FdxEventBox::Operation operation_of(int event) {
  switch (static_cast<FdxEvent>(event)) {
    case FdxEvent::CALIB_START:
    case FdxEvent::CALIB_COMPLETE:
    case FdxEvent::CALIB_FAILED:
      return FdxEventBox::Operation::CALIBRATION;
    case FdxEvent::MEASURE_START:
    case FdxEvent::MEASURE_COMPLETE:
    case FdxEvent::MEASURE_FAILED:
      return FdxEventBox::Operation::MEASUREMENT;
    // NO_RESPONSE and DISCONNECT end up here together with unknown codes; post tells them apart
    // with is_terminal.
    default:
      return FdxEventBox::Operation::NONE;
  }
}

bool is_start(int event) {
  return event == static_cast<int>(FdxEvent::CALIB_START) ||
         event == static_cast<int>(FdxEvent::MEASURE_START);
}

}  // namespace

// Runs on the SDK's thread. A calibration or measurement end is taken only if that operation is
// expected and its start was seen since expect; this keeps a late end of an abandoned operation
// from passing for the new one. A link event ends whatever is expected, started or not. After
// expect(MEASUREMENT), a MEASURE_COMPLETE with no MEASURE_START before it is ignored, while a
// DISCONNECT is taken.
FdxEventBox::Posted FdxEventBox::post(int event, int error) {
  const auto operation = operation_of(event);
  Posted posted = Posted::PROGRESS;
  {
    std::lock_guard guard(mutex_);
    // Kept for ignored and progress events too; calibrate takes the error it reports from here.
    last_ = {event, error};
    if (is_start(event)) {
      if (operation == expected_)
        started_ = true;
    } else if (is_terminal(event)) {
      const bool ends_it = expected_ != Operation::NONE &&
                           (operation == Operation::NONE || (operation == expected_ && started_));
      posted = ends_it ? Posted::TAKEN : Posted::IGNORED;
      // expected_ stays set, so a further start and end, such as a second key press, is taken as
      // well and replaces an outcome nobody has read yet.
      if (ends_it) {
        terminal_ = {event, error};
        flag_ = true;
        started_ = false;  // one final event per start
      }
    }
  }
  // Notified after the lock is released, so the woken thread does not run straight into it. No
  // wakeup is lost, because flag_ was set under the lock and the waiter tests it there.
  if (posted == Posted::TAKEN)
    changed_.notify_all();
  return posted;
}

// Leaves nothing expected: until the next expect, final events are ignored, and an outcome not yet
// taken is dropped.
void FdxEventBox::clear() {
  std::lock_guard guard(mutex_);
  flag_ = false;
  expected_ = Operation::NONE;
  started_ = false;
}

// Call this before the SDK call that starts the operation. Events come on another thread and may
// arrive before that call returns; a start posted before expect would be forgotten, and the
// matching end then ignored.
void FdxEventBox::expect(Operation operation) {
  std::lock_guard guard(mutex_);
  flag_ = false;
  expected_ = operation;
  started_ = false;
}

std::optional<FdxEventBox::Outcome> FdxEventBox::take(double seconds) {
  std::unique_lock lock(mutex_);
  // With 0 seconds this is a plain poll, as check_armed uses it. The predicate keeps a spurious
  // wakeup from ending the wait early.
  if (!flag_ && seconds > 0) {
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_; });
  }
  if (!flag_)
    return std::nullopt;
  // Lowering the flag hands each outcome out once.
  flag_ = false;
  return terminal_;
}

FdxEventBox::Outcome FdxEventBox::last() const {
  std::lock_guard guard(mutex_);
  return last_;
}

// ---- the host ----

Myiro1Host::Myiro1Host(Myiro1HostDeps deps)
    : factory_(std::move(deps.sdk_factory)),
      color_factory_(std::move(deps.color)),
      send_(std::move(deps.send)),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(MYIRO1_HOST_NAME)),
      flag_wait_sec_(deps.flag_wait_sec),
      calibrations_(clock_),
      wait_(send_),
      events_(std::make_shared<FdxEventBox>()),
      idle_(clock_, log_),
      connection_(log_, [this] { release(); }) {}

Myiro1Host::~Myiro1Host() {
  // The SDK's thread must not call into a host that is gone.
  if (sdk_) {
    // An exception leaving a destructor would end the program, so it is swallowed here.
    try {
      sdk_->unregister_event_handler();
    } catch (const std::exception&) {
      // Nothing is left to tell.
    }
  }
}

void Myiro1Host::bind(SendFn send) {
  send_ = std::move(send);
}

HandlerTable Myiro1Host::handlers() {
  // One handler answers all three names, since this instrument has no accessory sensor to tell a
  // head or a knob apart. Only measure returns its HandlerResult unwrapped, because it may defer
  // its answer.
  const auto state_handler = [this](const Json& c) { return HandlerResult(state(c)); };
  return {
      {"ping", [this](const Json& c) { return HandlerResult(ping(c)); }},
      {"hello", [this](const Json& c) { return HandlerResult(hello(c)); }},
      {"open", [this](const Json& c) { return HandlerResult(open(c)); }},
      {"state", state_handler},
      {"head", state_handler},
      {"knob", state_handler},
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

void Myiro1Host::require_open() const {
  if (!open_)
    throw SdkError(NO_DEVICE);
}

const Color& Myiro1Host::color() {
  // Made on first use and then kept, so commands that compute no colour never wait for the
  // factory.
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

// Both ways out throw, so nothing after a call to this runs. connection_ was given release() as
// its callback, so once an error is found to mean a lost instrument, sdk_ may be null and callers
// must not touch it again.
void Myiro1Host::sdk_failed(const std::exception& error) {
  connection_.throw_if_gone(error.what(), error.what());
  throw SdkError(error.what());
}

std::string Myiro1Host::event_name(int event) const {
  const auto name = fdx_event_name(event);
  return name.empty() ? std::to_string(event) : name;
}

// Falls back to the number when there is no binding, when the lookup throws or when the SDK has no
// name for the code, so that a message always carries something.
std::string Myiro1Host::error_name(int code) const {
  std::string name;
  if (sdk_) {
    try {
      name = sdk_->error_name(code);
    } catch (const std::exception&) {
      name.clear();
    }
  }
  return name.empty() ? std::to_string(code) : name;
}

// ---- events ----

std::optional<FdxEventBox::Outcome> Myiro1Host::wait_slice() {
  const double before = clock_.monotonic();
  if (auto outcome = events_->take(flag_wait_sec_))
    return outcome;
  // A clock that stood still during the wait, such as one that moves only when it is slept on, has
  // to be pushed forward here, or the deadline in wait_for_event would never be reached.
  if (clock_.monotonic() == before)
    clock_.sleep(EVENT_SLICE_SEC);
  return std::nullopt;
}

FdxEventBox::Outcome Myiro1Host::wait_for_event(const std::string& what, double timeout) {
  const double deadline = clock_.monotonic() + timeout;
  for (;;) {
    // Looked at before the deadline, so an outcome that arrives in the last slice still counts.
    if (const auto outcome = wait_slice())
      return *outcome;
    pump_(0.01);
    if (clock_.monotonic() >= deadline) {
      events_->clear();  // given up: its end, should it come, ends nothing
      throw SdkError(fmt::format("{} timed out after {:.0f} s", what, timeout));
    }
  }
}

// For places where having nothing to stop is normal, so a refusal is only logged. sdk_ must be
// set.
void Myiro1Host::stop_quietly() {
  try {
    sdk_->stop_measurement();
  } catch (const std::exception& e) {
    log_->debug("stop_measurement: {}", e.what());
  }
}

void Myiro1Host::arm_condition(const std::string& type, bool forced) {
  // An immediate reading may reuse the condition that is already set. Waits for the key pass
  // forced, because setting the condition is what arms the key and it has to be done again for
  // each wait.
  if (!forced && armed_condition_ == type)
    return;
  // Forgotten before the attempt, so that after a failure halfway the next call arms again instead
  // of trusting a condition that may not be set.
  armed_condition_.reset();
  stop_quietly();
  try {
    // The inner handler deals only with CANT_USED and tries once more. Its rethrow, a second
    // refusal and exceptions of other kinds all reach the outer handler, so each failure goes
    // through sdk_failed.
    try {
      sdk_->set_measure_condition(condition_of(type));
    } catch (const FdxError& e) {
      if (e.code() != FDX_CANT_USED)
        throw;
      log_->info("set_measure_condition: CANT_USED - stop, wait 0.3 s, once more");
      stop_quietly();
      clock_.sleep(CANT_USED_PAUSE_SEC);
      sdk_->set_measure_condition(condition_of(type));
    }
  } catch (const std::exception& e) {
    sdk_failed(e);
  }
  armed_condition_ = type;
}

void Myiro1Host::drop_listening() {
  // Touches only a listening arm; a measure command that waits for the key keeps its wait and its
  // condition.
  if (!wait_.listening())
    return;
  wait_.drop_listening();
  if (sdk_) {
    try {
      sdk_->stop_measurement();
    } catch (const std::exception& e) {
      log_->debug("stop on dropping the listen arm failed: {}", e.what());
    }
  }
  // The stop has disarmed the key, so the condition must be set anew next time, and a press
  // already under way must not be taken for the next operation's result.
  armed_condition_.reset();
  events_->clear();
}

// ---- records ----

Json Myiro1Host::calibrated_types() const {
  return calibrations_.calibrated(TYPES);
}

Json Myiro1Host::measure_fitted() const {
  Json fitted = Json::object();
  for (const auto& type : TYPES)
    fitted[type] = myiro1_fitted(type);
  return fitted;
}

std::optional<bool> Myiro1Host::calibrated_for(const std::string& type) {
  return open_ && calibrations_.has(type);
}

Json Myiro1Host::device_record() const {
  // Works on a copy of info_, so the calibration part is built fresh for each answer and cannot go
  // stale in the stored record.
  Json record = info_;
  record["calibration"] = {{"required", true},
                           {"fitted", CALIBRATION_FITTED},
                           {"calibrated", calibrated_types()},
                           {"measure_fitted", measure_fitted()}};
  return record;
}

Json Myiro1Host::device_colorimetry(const std::string& type) {
  // The instrument's own figures are an extra to a spectrum that has already been read, so a
  // failure becomes an "error" member instead of costing the reading. Fewer than three values give
  // an empty object.
  try {
    const bool emission = type == "emission";
    const auto values =
        sdk_->get_measure_data(FdxIlluminant::M0, emission ? FdxData::LVXY : FdxData::EVTDUV, 3,
                               FdxObserver::TWO_DEGREE, FdxObserverIlluminant::D50)
            .first;
    if (values.size() < 3)
      return Json::object();
    if (emission) {
      return {{"luminance_cd_m2", values[0]},
              {"x", values[1]},
              {"y", values[2]},
              {"source", "FDX LVXY"}};
    }
    return {{"illuminance_lux", values[0]},
            {"cct", values[1]},
            {"duv", values[2]},
            {"source", "FDX EVTDUV"}};
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

std::string Myiro1Host::incomplete(const std::string& type,
                                   const FdxEventBox::Outcome& outcome) const {
  return fmt::format("the {} measurement did not complete: the SDK ended on {}, error {}", type,
                     event_name(outcome.event), error_name(outcome.error));
}

Json Myiro1Host::read_result(const std::string& type, const FdxEventBox::Outcome& outcome,
                             long long seq, double start) {
  // Any other final event, whether a failure, no response or a disconnect, throws before the SDK
  // is asked for data, which would not belong to this measurement.
  if (outcome.event != static_cast<int>(FdxEvent::MEASURE_COMPLETE))
    throw SdkError(incomplete(type, outcome));
  Json record;
  try {
    if (type == "reflectance") {
      ConditionSpectra spectra;
      Json lab = Json::object();
      for (const auto& [illuminant, name] :
           {std::pair{FdxIlluminant::M0, "M0"}, std::pair{FdxIlluminant::M1, "M1"},
            std::pair{FdxIlluminant::M2, "M2"}}) {
        auto values = sdk_->get_measure_data(illuminant, FdxData::SPECTRAL, 36,
                                             FdxObserver::TWO_DEGREE, FdxObserverIlluminant::D50)
                          .first;
        // A condition without values is left out; only when M0, M1 and M2 are all empty does the
        // reading fail.
        if (values.empty())
          continue;
        spectra.emplace_back(name, Spectrum(values.begin(), values.end()));
        const auto own = sdk_->get_measure_data(illuminant, FdxData::LAB, 3,
                                                FdxObserver::TWO_DEGREE, FdxObserverIlluminant::D50)
                             .first;
        if (own.size() >= 3)
          lab[name] = {round_to(own[0], 3), round_to(own[1], 3), round_to(own[2], 3)};
      }
      if (spectra.empty())
        throw SdkError("the instrument returned no spectral data");
      record = reflectance_result(color(), spectra);
      record["device"] = {{"lab", lab}, {"illuminant", "D50"}, {"observer", "2"}};
    } else {
      const auto data =
          type == "emission" ? sdk_->get_radiance_data() : sdk_->get_irradiance_data();
      if (data.values.empty())
        throw SdkError("the instrument returned no spectral data");
      Grid grid;
      if (data.wavelengths.empty()) {
        // Takes as many wavelengths from the start of the grid as there are values: 40 values are
        // placed at 360 to 555 nm.
        const auto& fallback = myiro1_light_grid();
        grid.assign(fallback.begin(), fallback.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             fallback.size(), data.values.size())));
      } else {
        // Grid holds whole nanometres, so a reported 379.6 becomes 380.
        for (const double nm : data.wavelengths)
          grid.push_back(static_cast<int>(std::lround(nm)));
      }
      record = light_result(color(), type, Spectrum(data.values.begin(), data.values.end()), grid);
      record["device"] = device_colorimetry(type);
    }
  } catch (const HostError&) {
    throw;
  } catch (const std::exception& e) {
    sdk_failed(e);
  }
  record["serial_number"] = info_.value("serial_number", "");
  record["fitted"] = myiro1_fitted(type);
  return stamp_reading(std::move(record), seq, start, clock_);
}

// ---- commands ----

Json Myiro1Host::ping(const Json& /*command*/) {
  return ping_record(MYIRO1_ROW);
}

Json Myiro1Host::hello(const Json& /*command*/) {
  Json reply = {{"host", MYIRO1_HOST_NAME},
                {"version", MYIRO1_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()},
                {"sdk", false},
                {"devices", Json::array()}};
  // Owns the temporary binding made while nothing is open; it goes away when hello returns. With
  // an instrument open, the live binding is asked instead and no second one is made.
  std::unique_ptr<FdxSdk> fresh;
  FdxSdk* sdk = sdk_.get();
  if (!open_) {
    try {
      fresh = factory_();
    } catch (const std::exception& e) {
      reply["error_detail"] = fmt::format("cannot load the FDX SDK: {}", e.what());
      return reply;
    }
    sdk = fresh.get();
  }
  reply["sdk"] = true;
  // From here a failure only shortens the reply: without a version the field is missing, and
  // without a port list the reason goes into error_detail.
  try {
    reply["sdk_version"] = sdk->get_sdk_version();
  } catch (const std::exception& e) {
    log_->debug("get_sdk_version: {}", e.what());
  }
  try {
    const auto ports = sdk->get_device_port_list();
    for (std::size_t i = 0; i < ports.size(); ++i) {
      reply["devices"].push_back({{"index", i},
                                  {"name", ports[i].name},
                                  {"serial_number", ports[i].serial_no},
                                  {"connection", connection_of(ports[i])}});
    }
  } catch (const std::exception& e) {
    reply["error_detail"] = fmt::format("cannot list devices: {}", e.what());
  }
  return reply;
}

Json Myiro1Host::open(const Json& command) {
  idle_.record_activity();
  // A second open leaves the session and its calibrations alone.
  if (open_)
    return {{"device", device_record()}, {"already_open", true}};
  const double index = whole_member(command, "index", 0);

  // Stays local until the connection stands, so a failed open leaves the host closed as it was.
  auto sdk = factory_();
  // The handler outlives neither the box nor the binding: the box is shared, and the binding
  // unregisters it before it is let go.
  FdxSdk* raw = sdk.get();
  sdk->register_event_handler([box = events_, log = log_, raw](int event, int count, int error) {
    // Posted before the name lookup and the logging, so a waiting command is not held up by them
    // and a failing lookup cannot lose the event.
    const auto posted = box->post(event, error);
    const auto event_text = fdx_event_name(event);
    std::string error_text;
    try {
      error_text = raw->error_name(error);
    } catch (const std::exception&) {
      error_text.clear();
    }
    const auto shown = event_text.empty() ? std::to_string(event) : event_text;
    log->log(posted == FdxEventBox::Posted::PROGRESS ? spdlog::level::debug : spdlog::level::info,
             "SDK event {} (error {}, count {})", shown,
             error_text.empty() ? std::to_string(error) : error_text, count);
    if (posted == FdxEventBox::Posted::IGNORED)
      log->info("SDK event {} ignored: it ends no operation started since the host began to wait",
                shown);
  });
  // Each failing step up to and including connect calls this before it throws, because leaving
  // open destroys the binding.
  const auto let_go = [&] {
    try {
      sdk->unregister_event_handler();
    } catch (const std::exception& e) {
      log_->debug("unregister_event_handler on a failed open: {}", e.what());
    }
  };

  std::vector<FdxPort> ports;
  try {
    ports = sdk->get_device_port_list();
  } catch (const std::exception& e) {
    let_go();
    throw SdkError(fmt::format("cannot list devices: {}", e.what()));
  }
  if (ports.empty()) {
    let_go();
    throw SdkError(NOT_FOUND);
  }
  // A USB port wins over the requested index: with a Wi-Fi port at 0 and a USB port at 1, index 0
  // still opens the USB one. The index decides only when no port is USB.
  const FdxPort* port = nullptr;
  for (const auto& p : ports) {
    if (p.state == static_cast<int>(FdxConnection::USB)) {
      port = &p;
      break;
    }
  }
  if (port == nullptr) {
    // Compared as a double before the conversion, so a negative or too large index falls back to
    // the first port and is never cast.
    port = index >= 0 && index < static_cast<double>(ports.size())
               ? &ports[static_cast<std::size_t>(index)]
               : &ports.front();
  }
  try {
    sdk->connect(*port);
  } catch (const std::exception& e) {
    let_go();
    throw SdkError(fmt::format("cannot connect to {}: {}", port->name, e.what()));
  }

  // The host counts as open from here on, and the remaining SDK calls only refine the record:
  // their failures are logged and do not undo the connection.
  sdk_ = std::move(sdk);
  open_ = true;
  // A new session starts without calibrations, with no known condition and without events left
  // from connecting.
  calibrations_.clear();
  armed_condition_.reset();
  events_->clear();
  try {
    sdk_->set_shutdown_time(0);
  } catch (const std::exception& e) {
    log_->debug("could not disable auto-shutdown: {}", e.what());
  }
  // The port's own serial number stands in when the device gives none or cannot be asked.
  FdxDeviceInfo device{PRODUCT, port->serial_no, ""};
  try {
    device = sdk_->get_device_info();
    if (device.name.empty())
      device.name = PRODUCT;
    if (device.serial_no.empty())
      device.serial_no = port->serial_no;
  } catch (const std::exception& e) {
    log_->debug("get_device_info: {}", e.what());
    device = {PRODUCT, port->serial_no, ""};
  }
  info_ = {{"product_name", device.name},
           {"serial_number", device.serial_no},
           {"firmware", device.firmware_version},
           {"connection", connection_of(*port)},
           {"types", TYPES},
           {"m_conditions", {"M0", "M1", "M2"}},
           {"has_accessory_sensor", false}};
  log_->info("opened {}", info_.dump());
  return {{"device", device_record()}};
}

Json Myiro1Host::state(const Json& /*command*/) {
  // Answers from the host's memory without an SDK call, so it works while closed. info_ outlives
  // release, which is why the connection is shown only while open.
  return {{"accessory_sensor", false},
          {"calibration_fitted", CALIBRATION_FITTED},
          {"measure_fitted", measure_fitted()},
          {"calibrated", calibrated_types()},
          {"armed_for", armed_condition_.has_value() ? Json(*armed_condition_) : Json()},
          {"connection", open_ ? info_["connection"] : Json()}};
}

Json Myiro1Host::calibrate(const Json& command) {
  require_open();
  idle_.record_activity();
  drop_listening();
  const auto type = text_member(command, "type", "reflectance");
  // With "all" the types run one after another under the same cap. The first failure ends the
  // command, but the types stamped before it stay calibrated.
  const std::vector<std::string> types =
      type == "all" ? TYPES : std::vector<std::string>{known_type(type, TYPES)};
  std::vector<std::string> done;
  std::string at;
  for (const auto& t : types) {
    const auto calibration = calibration_of(t);
    stop_quietly();
    // After a calibration the instrument can no longer be assumed to wait in its measuring
    // condition, so the next measurement sets it again.
    armed_condition_.reset();
    try {
      // Only an announcement; whether the calibration can start is decided by the calibration call
      // below, so a refusal here is merely logged.
      sdk_->set_calibration(calibration);
    } catch (const std::exception& e) {
      log_->debug("set_calibration({}): {}", calibration_name(calibration), e.what());
    }
    events_->expect(FdxEventBox::Operation::CALIBRATION);
    try {
      sdk_->calibration(calibration);
    } catch (const std::exception& e) {
      connection_.throw_if_gone(e.what(), e.what());
      throw SdkError(fmt::format("cannot start the {} calibration: {} - is the calibration cap on?",
                                 t, e.what()));
    }
    const auto outcome = wait_for_event("the " + t + " calibration", CALIBRATION_WAIT_SEC);
    if (outcome.event != static_cast<int>(FdxEvent::CALIB_COMPLETE)) {
      // Worded before the release, because error_name asks the binding, which release destroys.
      const auto failure =
          fmt::format("the {} calibration failed ({}) - is the calibration cap on?", t,
                      error_name(events_->last().error));
      if (outcome.event == static_cast<int>(FdxEvent::DISCONNECT))
        release();
      throw SdkError(failure);
    }
    // With several types, the reply's calibrated_at is the stamp of the last one.
    at = calibrations_.stamp(t);
    done.push_back(t);
  }
  return {{"type", type},
          {"types", done},
          {"calibrated", calibrated_types()},
          {"calibrated_at", at},
          {"next", "take the cap off; then fit " + myiro1_fitted(done.back())}};
}

HandlerResult Myiro1Host::measure(const Json& command) {
  require_open();
  idle_.record_activity();
  drop_listening();
  const auto type = known_type(text_member(command, "type", "emission"), TYPES);
  // Set before the calibration check, so even a refused measure changes the type the host listens
  // for.
  wait_.set_listen_type(type);
  if (!calibrations_.has(type))
    throw SdkError("calibrate first: no " + type + " calibration in this session");
  const bool button = text_member(command, "trigger", "now") == "button";
  // Refused before anything is armed: the pending wait keeps its condition.
  if (button && wait_.measure_pending())
    throw SdkError(WAIT_PENDING);
  // Waiting begins before the key is armed, so that a press at once is not lost.
  events_->expect(FdxEventBox::Operation::MEASUREMENT);
  arm_condition(type, button);
  if (button) {
    const double timeout = number_member(command, "timeout").value_or(DEFAULT_BUTTON_TIMEOUT_SEC);
    // The reading's number is taken when the press is read; its time runs from now.
    wait_start_ = clock_.monotonic();
    last_wait_log_ = wait_start_;
    wait_.arm_measure(command.contains("id") ? command["id"] : Json(), type, wait_start_ + timeout);
    // The command gets its answer later, from check_armed when the key is pressed or the deadline
    // passes.
    return DEFERRED;
  }
  // Taken before the start, so a measurement that fails still uses up its number and readings may
  // skip one.
  const long long seq = ++counter_;
  const double start = clock_.monotonic();
  try {
    try {
      sdk_->start_measurement();
    } catch (const std::exception& e) {
      sdk_failed(e);
    }
    const auto outcome = wait_for_event("the " + type + " measurement", MEASUREMENT_WAIT_SEC);
    if (outcome.event == static_cast<int>(FdxEvent::DISCONNECT)) {
      // The link is gone: the instrument must be connected again, which only open does.
      const auto failure = incomplete(type, outcome);
      release();
      throw SdkError(failure);
    }
    auto reading = read_result(type, outcome, seq, start);
    rearm_pending_wait();
    return reading;
  } catch (...) {
    // A key wait that this reading pushed aside is set up again on failure too. After a release
    // open_ is false and the call does nothing.
    rearm_pending_wait();
    throw;
  }
}

void Myiro1Host::rearm_pending_wait() {
  const Wait* wait = wait_.current();
  if (!open_ || wait == nullptr || wait->listening)
    return;
  // The reading taken at once may have given up its own wait: the press is waited for again.
  events_->expect(FdxEventBox::Operation::MEASUREMENT);
  // If a key wait for emission was interrupted by an immediate emission reading, the condition
  // still fits and expecting the event is enough. After a reflectance reading it has to be set
  // back.
  if (armed_condition_ == wait->type)
    return;
  try {
    arm_condition(wait->type, true);
  } catch (const std::exception& e) {
    log_->warn("cannot arm the device key for {}: {}", wait->type, e.what());
    // The waiting command is answered with the error at once rather than at its deadline. Nothing
    // is thrown, so the reading just taken still reaches its own caller.
    wait_.finish(
        {{"ok", false}, {"error", fmt::format("cannot arm the device key: {}", e.what())}});
  }
}

Json Myiro1Host::cancel(const Json& /*command*/) {
  return {{"cancelled", wait_.cancel()}};
}

Json Myiro1Host::listen(const Json& command) {
  std::optional<std::string> type;
  const auto it = command.find("type");
  if (it != command.end() && !it->is_null())
    type = known_type(text_member(command, "type", ""), TYPES);
  // Drops the old arm first, since it may be set for another type. The new one is not armed here
  // but by arm_listening at the next idle tick; a missing or null type ends listening.
  drop_listening();
  wait_.set_listen_type(type);
  return {{"listening", type.has_value() ? Json(*type) : Json()},
          {"live", type.has_value() && open_ && calibrations_.has(*type)}};
}

Json Myiro1Host::ommi(const Json& command) {
  return ommi_reference(color(), command);
}

void Myiro1Host::close(const Json& /*record*/) {
  release();
}

// May be called in any state: without a binding it only resets the fields. With one, the waits end
// first, then the measurement is stopped, the handler unregistered and the link closed before the
// binding is destroyed. The handler has to go before the binding, since it holds a plain pointer
// to it.
void Myiro1Host::release() {
  drop_listening();
  wait_.close();
  if (sdk_) {
    // Each step catches its own failure, so a dead link that refuses the stop does not keep the
    // later steps from running.
    const auto step = [this](const char* name, auto&& call) {
      try {
        call();
      } catch (const std::exception& e) {
        log_->debug("{} on close failed: {}", name, e.what());
      }
    };
    step("stop_measurement", [this] { sdk_->stop_measurement(); });
    step("unregister_event_handler", [this] { sdk_->unregister_event_handler(); });
    step("disconnect", [this] { sdk_->disconnect(); });
    sdk_.reset();
  }
  open_ = false;
  armed_condition_.reset();
  calibrations_.clear();
}

// ---- the key and the idle release ----

void Myiro1Host::arm_listening() {
  const auto& type = wait_.listen_type();
  // Tried on each idle tick. Since a press empties the wait's slot, this is also how listening
  // resumes after a reading, and how it begins once the type has been calibrated.
  if (!open_ || wait_.armed() || !type.has_value() || !calibrations_.has(*type))
    return;
  // A copy, because resetting the listen type in the handler below would end the string that type
  // refers to.
  const std::string t = *type;
  events_->expect(FdxEventBox::Operation::MEASUREMENT);
  try {
    arm_condition(t, true);
  } catch (const std::exception& e) {
    // Listening is given up here; otherwise every idle tick would try again and send the same
    // error.
    wait_.set_listen_type(std::nullopt);
    log_->warn("cannot arm the device key for {}: {}", t, e.what());
    if (send_) {
      send_(button_event({{"ok", false},
                          {"type", t},
                          {"error", fmt::format("cannot arm the device key: {}", e.what())}}));
    }
    return;
  }
  wait_start_ = clock_.monotonic();
  wait_.arm_listening_if_due(true);
}

void Myiro1Host::check_armed() {
  const Wait* wait = wait_.current();
  if (wait == nullptr)
    return;
  // Polled before the deadline is looked at, so a press that has already ended wins over a timeout
  // in the same tick.
  const auto outcome = events_->take(0);
  if (!outcome.has_value()) {
    // Listening has no deadline and goes on until it is dropped.
    if (wait->listening || !wait->deadline.has_value())
      return;
    const double now = clock_.monotonic();
    if (now > *wait->deadline) {
      wait_.finish({{"ok", false}, {"error", WAIT_TIMED_OUT}});
    } else if (now - last_wait_log_ >= 1.0) {
      // Keeps the countdown to about one log line a second, however often the tick runs.
      last_wait_log_ = now;
      log_->info("waiting for the device key: {:.0f} s left", *wait->deadline - now);
    }
    return;
  }
  // The wait leaves its slot before the read: a read that finds the instrument gone releases
  // it, and the failure must still reach whoever waits.
  const Wait fired = *wait_.take();
  const long long seq = ++counter_;
  auto result = fired_result([&] { return read_result(fired.type, *outcome, seq, wait_start_); });
  idle_.record_activity();
  // Delivered before any release. On a disconnect read_result throws without touching the SDK, so
  // the waiting side gets that failure first and the instrument is let go afterwards.
  wait_.deliver(fired, std::move(result));
  // The link is gone: the instrument must be connected again, which only open does.
  if (outcome->event == static_cast<int>(FdxEvent::DISCONNECT) && open_) {
    log_->info("the SDK reports the instrument disconnected - releasing the instrument");
    release();
  }
}

void Myiro1Host::idle_tick() {
  pump_(0.01);
  arm_listening();
  check_armed();
  // A measure command waiting for the key holds off the idle release; mere listening does not.
  // Once released, the calibrations are gone, so listening stays off until the type is calibrated
  // again.
  idle_.check(
      open_ && !wait_.measure_pending(), [this] { release(); }, send_);
}

}  // namespace ov
