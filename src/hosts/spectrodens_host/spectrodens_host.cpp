// The SpectroDens host: the library on this thread's run loop, the event queue its callback
// fills, the three-condition cycle behind one press, calibration completed from anywhere, and
// the re-initialise and bus test when no connection comes.
#include "hosts/spectrodens_host/spectrodens_host.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <type_traits>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "hosts/common/fields.h"
#include "hosts/common/identity_host.h"
#include "platform/process.h"
#include "platform/system.h"
#include "readings/readings.h"

namespace ov {

namespace {

const std::vector<std::string> TYPES = name_list(SPECTRODENS_ROW.types);
constexpr const char* NO_DEVICE = "no device open - send open first";
constexpr const char* REFLECTANCE_ONLY = "this instrument measures reflectance only";

const Grid& grid() {
  static const Grid wavelengths = [] {
    Grid g;
    for (int nm = 400; nm <= 700; nm += 10)
      g.push_back(nm);
    return g;
  }();
  return wavelengths;
}

std::string checked_type(const Json& command, bool allow_all) {
  const auto type = text_member(command, "type", "reflectance");
  if (type == "reflectance" || (allow_all && type == "all"))
    return type;
  throw unknown_type(type, TYPES, REFLECTANCE_ONLY);
}

int condition_number(const std::string& condition) {
  return condition.size() == 2 && condition[0] == 'M' ? condition[1] - '0' : 0;
}

std::string event_name(int event) {
  switch (event) {
    case DENS_ERROR:
      return "ERROR";
    case DENS_CONNECTED:
      return "CONNECTED";
    case DENS_DISCONNECTED:
      return "DISCONNECTED";
    case DENS_SAMPLE_READY:
      return "SAMPLE_READY";
    default:
      if (event >= DENS_CALIBRATION_DONE_FIRST && event <= DENS_CALIBRATION_DONE_LAST)
        return "CALIBRATION_DONE";
      return fmt::format("EVENT_{}", event);
  }
}

std::string machine_name() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#else
  return "unknown";
#endif
}

std::string yes_no(bool value) {
  return value ? "True" : "False";
}

// A call's result as the log shows it.
template <typename T>
std::string shown(const T& value) {
  if constexpr (std::is_same_v<T, bool>)
    return yes_no(value);
  else if constexpr (std::is_same_v<T, std::string>)
    return in_quotes(excerpt(value));
  else if constexpr (std::is_floating_point_v<T>)
    return fmt::format("{}", value);
  else if constexpr (std::is_integral_v<T>)
    return std::to_string(value);
  else
    return fmt::format("{} values", value.size());
}

std::string product_name(int device_type) {
  switch (device_type) {
    case 0:
      return "SpectroDens Basic";
    case 1:
      return "SpectroDens Advanced";
    case 2:
      return "SpectroDens Premium";
    default:
      return "SpectroDens";
  }
}

}  // namespace

SpectroDensHost::SpectroDensHost(SpectroDensHostDeps deps)
    : factory_(std::move(deps.library_factory)),
      usb_present_(std::move(deps.usb_present)),
      color_factory_(std::move(deps.color)),
      send_(std::move(deps.send)),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(SPECTRODENS_HOST_NAME)),
      request_(send_),
      idle_(clock_, log_) {}

SpectroDensHost::~SpectroDensHost() = default;

void SpectroDensHost::bind(SendFn send) {
  send_ = std::move(send);
#ifndef __APPLE__
  log_->warn(DENS_MACOS_ONLY);
#endif
}

HandlerTable SpectroDensHost::handlers() {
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

template <typename F>
auto SpectroDensHost::sdk(const char* name, const std::string& args, F&& f) {
  const double start = clock_.monotonic();
  const auto took = [&] { return (clock_.monotonic() - start) * 1000.0; };
  try {
    if constexpr (std::is_void_v<decltype(f(*library_))>) {
      f(*library_);
      log_->info("SDK {}{} -> None [{:.0f} ms]", name, args, took());
    } else {
      auto result = f(*library_);
      log_->info("SDK {}{} -> {} [{:.0f} ms]", name, args, shown(result), took());
      return result;
    }
  } catch (const std::exception& e) {
    log_->info("SDK {}{} raised {} [{:.0f} ms]", name, args, in_quotes(excerpt(e.what())), took());
    throw;
  }
}

void SpectroDensHost::require_open() const {
  if (!connected_)
    throw SdkError(NO_DEVICE);
}

const Color& SpectroDensHost::color() {
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

std::optional<bool> SpectroDensHost::calibrated_for(const std::string& type) {
  return connected_ && type == "reflectance" && calibrated_at_.has_value();
}

Json SpectroDensHost::calibration_record() const {
  return {{"required", !calibrated_at_.has_value()},
          {"on", "the white tile - press CAL on the instrument"},
          {"calibrated_at", calibrated_at_.has_value() ? Json(*calibrated_at_) : Json()}};
}

Json SpectroDensHost::device_record() const {
  Json record = info_;
  record["calibration"] = calibration_record();
  return record;
}

// ---- the library on this thread's run loop ----

void SpectroDensHost::load_library() {
  if (!library_)
    library_ = std::shared_ptr<SpectroDensLibrary>(factory_());
}

void SpectroDensHost::init_library() {
  queue_.clear();
  // The callback only queues: no library call is made from inside the run loop.
  sdk("densInit", "(callback, None)", [this](SpectroDensLibrary& lib) {
    lib.dens_init([this](int event) { queue_.push_back(event); });
  });
}

void SpectroDensHost::service(double slice) {
  if (!library_)
    return;
  library_->run_loop(slice);
  while (!queue_.empty() && library_) {
    const int event = queue_.front();
    queue_.pop_front();
    handle(event);
  }
}

bool SpectroDensHost::wait_for(double seconds, const std::function<bool()>& done) {
  const double end = clock_.monotonic() + seconds;
  while (clock_.monotonic() < end) {
    service(DENS_WAIT_SLICE_SEC);
    if (done())
      return true;
  }
  return done();
}

void SpectroDensHost::handle(int event) {
  log_->info("EVENT {} ({}) | connected={} armed={} cycle={} cal_wait={}", event_name(event), event,
             yes_no(connected_), yes_no(armed_),
             cycle_.has_value() ? quoted_list(cycle_->done) : std::string("None"),
             yes_no(calibration_wait_.has_value()));
  if (event == DENS_CONNECTED) {
    connected_ = true;
  } else if (event == DENS_DISCONNECTED) {
    if (connected_)
      lose("the instrument disconnected");
  } else if (event >= DENS_CALIBRATION_DONE_FIRST && event <= DENS_CALIBRATION_DONE_LAST) {
    calibrated_at_ = clock_.now_iso();
    if (calibration_wait_.has_value()) {
      calibration_wait_->ok = true;
    } else {
      log_->info("calibration completed on the instrument (CAL button)");
      if (send_)
        send_({{"event", "calibrated"}, {"calibrated_at", *calibrated_at_}});
    }
  } else if (event == DENS_ERROR) {
    on_error();
  } else if (event == DENS_SAMPLE_READY) {
    on_sample();
  }
}

void SpectroDensHost::on_error() {
  const auto text =
      sdk("last_error_text", "()", [](SpectroDensLibrary& lib) { return lib.last_error_text(); });
  log_->warn("SDK error: {}", text.empty() ? std::string("(no text)") : text);
  if (!library_->is_usb_stall(text))
    return;
  if (calibration_wait_.has_value() && !calibration_wait_->ok.has_value()) {
    calibration_wait_->ok = false;
    calibration_wait_->error = fmt::format("USB stall during calibration ({})", text);
  } else if (cycle_.has_value() && cycle_->idx > 0) {
    finish_cycle(cycle_->done.empty() ? std::string("USB stall after a sample that was left out")
                                      : "USB stall after " + cycle_->done.back());
  }
}

void SpectroDensHost::set_condition(const std::string& condition) {
  sdk("densSetMeasurementMode", fmt::format("({})", DENS_MODE_REMISSION),
      [](SpectroDensLibrary& lib) { return lib.dens_set_measurement_mode(DENS_MODE_REMISSION); });
  const int number = condition_number(condition);
  sdk("densSetMeasurementCondition", fmt::format("({})", number),
      [&](SpectroDensLibrary& lib) { return lib.dens_set_measurement_condition(number); });
}

void SpectroDensHost::arm() {
  set_condition(conditions_.front());
  const int mode = sdk("densMeasurementMode", "()",
                       [](SpectroDensLibrary& lib) { return lib.dens_measurement_mode(); });
  const int condition = sdk("densMeasurementCondition", "()", [](SpectroDensLibrary& lib) {
    return lib.dens_measurement_condition();
  });
  log_->info("ARMED {} | readback mode={} condition={}", fmt::join(conditions_, ";"), mode,
             condition);
  cycle_ = Cycle{};
  armed_ = true;
}

void SpectroDensHost::on_sample() {
  if (!cycle_.has_value()) {
    log_->info("a sample arrived with nothing armed - ignored");
    return;
  }
  const auto condition = conditions_.at(cycle_->idx);
  std::vector<double> values;
  try {
    values = library_->read_remission();
    log_->info("SDK densSampleRemission -> {} values{}", values.size(),
               values.empty()
                   ? std::string()
                   : fmt::format(" (first {:.4f}, last {:.4f})", values.front(), values.back()));
  } catch (const std::exception& e) {
    log_->warn("SDK densSampleRemission raised {}", in_quotes(excerpt(e.what())));
  }
  if (values.size() == static_cast<std::size_t>(DENS_VALUES)) {
    cycle_->spectra.emplace_back(condition, Spectrum(values.begin(), values.end()));
    cycle_->done.push_back(condition);
  } else {
    log_->info("sample for {} had {} values - left out", condition, values.size());
  }
  ++cycle_->idx;
  cycle_->next_at.reset();
  cycle_->deadline.reset();
  if (cycle_->idx >= conditions_.size()) {
    finish_cycle(std::nullopt);
    return;
  }
  const auto& next = conditions_[cycle_->idx];
  set_condition(next);
  cycle_->next_at = clock_.monotonic() + DENS_FILTER_SETTLE_SEC;
  log_->info("cycle: {} read, {} next in {:.1f} s", condition, next, DENS_FILTER_SETTLE_SEC);
}

void SpectroDensHost::advance_cycle() {
  if (!cycle_.has_value())
    return;
  const double now = clock_.monotonic();
  if (cycle_->next_at.has_value() && now >= *cycle_->next_at) {
    cycle_->next_at.reset();
    sdk("densStartSample", "()", [](SpectroDensLibrary& lib) { lib.dens_start_sample(); });
    cycle_->deadline = clock_.monotonic() + DENS_SAMPLE_WAIT_SEC;
  } else if (cycle_->deadline.has_value() && now > *cycle_->deadline) {
    const auto& condition = conditions_.at(cycle_->idx);
    log_->warn(
        "programmatic sample for {} not delivered in {:.0f} s (macOS 26 SDK) - delivering "
        "without it",
        condition, DENS_SAMPLE_WAIT_SEC);
    finish_cycle(condition + " not delivered by the instrument");
  }
}

void SpectroDensHost::finish_cycle(const std::optional<std::string>& note) {
  Cycle cycle = std::move(*cycle_);
  cycle_.reset();
  armed_ = false;
  const bool requested = request_.measure_pending();
  idle_.record_activity();
  if (cycle.spectra.empty()) {
    if (requested) {
      request_.finish({{"ok", false},
                       {"error", fmt::format("the instrument returned no data ({})",
                                             note.value_or("empty sample"))}});
    }
  } else {
    ++counter_;
    const double start = clock_.monotonic();
    std::vector<std::string> missing;
    for (const auto& condition : conditions_) {
      if (std::find(cycle.done.begin(), cycle.done.end(), condition) == cycle.done.end())
        missing.push_back(condition);
    }
    Json result = {{"ok", true}};
    try {
      Json record = reflectance_result(color(), cycle.spectra, grid());
      record["serial_number"] = info_.value("serial_number", "");
      if (!missing.empty()) {
        record["missing_conditions"] = missing;
        record["note"] = note.value_or("");
      }
      record = stamp_reading(std::move(record), counter_, start, clock_);
      const auto& lab = record["lab"][cycle.done.front()];
      log_->info(
          "reflectance measured: L* {:.2f}  a* {:.2f}  b* {:.2f} ({}){}", lab[0].get<double>(),
          lab[1].get<double>(), lab[2].get<double>(), fmt::join(cycle.done, ", "),
          missing.empty() ? std::string() : fmt::format(" - missing {}", fmt::join(missing, ", ")));
      for (const auto& [key, value] : record.items())
        result[key] = value;
    } catch (const std::exception& e) {
      result = {{"ok", false}, {"error", error_text(e)}};
    }
    if (requested) {
      request_.finish(std::move(result));
    } else if (send_) {
      result["type"] = listen_type_.value_or("reflectance");
      send_(button_event(result));
    }
  }
  if (listen_type_.has_value() && connected_)
    arm();
}

void SpectroDensHost::lose(const std::string& reason) {
  log_->warn("lost the instrument: {}", reason);
  // The pending request is answered first: closing forgets it without a word.
  request_.finish({{"ok", false}, {"error", "lost the instrument: " + reason}});
  release();
  if (send_)
    send_({{"event", "closed"}, {"reason", reason}});
}

// ---- closing ----

void SpectroDensHost::close_library() {
  if (!library_)
    return;
  try {
    // densClose can hang: it runs on a thread of its own that is abandoned after the wait.
    auto library = library_;
    std::promise<void> returned;
    auto done = returned.get_future();
    std::thread([library, returned = std::move(returned)]() mutable {
      try {
        library->dens_close();
      } catch (const std::exception&) {
        // Reported by the wait below as returned; nothing else to do on this thread.
      }
      returned.set_value();
    }).detach();
    const bool in_time = done.wait_for(std::chrono::duration<double>(DENS_CLOSE_WAIT_SEC)) ==
                         std::future_status::ready;
    log_->info("SDK densClose {}", in_time ? "returned" : "TIMED OUT - abandoned");
    clock_.sleep(DENS_CLOSE_PAUSE_SEC);
  } catch (const std::exception& e) {
    log_->debug("close failed: {}", e.what());
  }
}

void SpectroDensHost::release() {
  const bool had_library = library_ != nullptr;
  connected_ = false;
  cycle_.reset();
  armed_ = false;
  request_.forget();
  listen_type_.reset();
  calibrated_at_.reset();
  queue_.clear();
  if (had_library) {
    close_library();
    library_.reset();
  }
}

void SpectroDensHost::close(const Json& /*record*/) {
  release();
}

// ---- commands ----

Json SpectroDensHost::ping(const Json& /*command*/) {
  return ping_record(SPECTRODENS_ROW);
}

Json SpectroDensHost::hello(const Json& /*command*/) {
  const auto present = usb_present_();
  Json reply = {{"host", SPECTRODENS_HOST_NAME},
                {"version", SPECTRODENS_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()},
                {"machine", machine_name()},
                {"connected", connected_},
                {"usb_present", present.has_value() ? Json(*present) : Json()}};
  try {
    load_library();
    reply["sdk"] = true;
    reply["framework"] = path_text(library_->framework());
  } catch (const std::exception& e) {
    reply["sdk"] = false;
    reply["error_detail"] = e.what();
  }
  return reply;
}

Json SpectroDensHost::open(const Json& /*command*/) {
  if (connected_)
    return {{"device", device_record()}, {"already_open", true}};
  load_library();
  init_library();
  const auto connected = [this] { return connected_; };
  if (!wait_for(DENS_CONNECT_WAIT_SEC, connected)) {
    log_->warn("no CONNECT after {:.0f} s - close and init once more", DENS_CONNECT_WAIT_SEC);
    close_library();
    clock_.sleep(DENS_REINIT_PAUSE_SEC);
    init_library();
    wait_for(DENS_CONNECT_WAIT_SEC, connected);
  }
  if (!connected_) {
    const auto present = usb_present_();
    log_->warn("still no CONNECT; USB bus check: {}",
               present.has_value() ? yes_no(*present) : std::string("None"));
    release();
    if (present == true) {
      throw SdkError(
          "the SpectroDens is on USB but does not answer - switch it off and on again, then "
          "Connect");
    }
    throw SdkError("no SpectroDens found - check that it is switched on and on its USB cable");
  }
  const int hardware = sdk("densHardwareVersion", "()",
                           [](SpectroDensLibrary& lib) { return lib.dens_hardware_version(); });
  const int type =
      sdk("densDeviceType", "()", [](SpectroDensLibrary& lib) { return lib.dens_device_type(); });
  conditions_ =
      hardware >= 3 ? std::vector<std::string>{"M0", "M1", "M2"} : std::vector<std::string>{"M0"};
  const auto serial = utf8_with_replacement(sdk(
      "densSerialNumber", "()", [](SpectroDensLibrary& lib) { return lib.dens_serial_number(); }));
  const double firmware = sdk("densFirmwareVersion", "()",
                              [](SpectroDensLibrary& lib) { return lib.dens_firmware_version(); });
  info_ = {{"product_name", product_name(type)},
           {"serial_number", serial},
           {"hardware_version", hardware},
           {"firmware", fmt::format("{:.2f}", firmware)},
           {"supplier", "Techkon"},
           {"connection", "USB"},
           {"types", TYPES},
           {"m_conditions", conditions_},
           {"wavelengths", grid()},
           {"has_button", true},
           {"trigger", "the instrument measures when its button is pressed"}};
  idle_.record_activity();
  log_->info("opened {}", info_.dump());
  return {{"device", device_record()}};
}

Json SpectroDensHost::state(const Json& /*command*/) {
  return {{"connection", "USB"},
          {"calibration", calibration_record()},
          {"armed", armed_},
          {"listening", listen_type_.has_value() ? Json(*listen_type_) : Json()},
          {"cycle", cycle_.has_value() ? Json(cycle_->done) : Json()}};
}

void SpectroDensHost::rearm_after_calibration(bool quiet) {
  // The calibration took the instrument off the measuring condition: a pending measure and a
  // listening key are armed again, so that the operator's next press is read.
  if (!connected_ || (!listen_type_.has_value() && !request_.measure_pending()))
    return;
  try {
    arm();
  } catch (const std::exception& e) {
    log_->warn("cannot arm again after the calibration: {}", e.what());
    request_.finish({{"ok", false}, {"error", error_text(e)}});
    if (!quiet)
      throw;
  }
}

Json SpectroDensHost::calibrate(const Json& command) {
  require_open();
  checked_type(command, true);
  cycle_.reset();
  armed_ = false;
  log_->info("CAL-DIAG machine={} serial={} hw={} fw={} framework={}", machine_name(),
             info_.value("serial_number", ""), info_.value("hardware_version", 0),
             info_.value("firmware", ""), path_text(library_->framework()));
  calibration_wait_ = CalibrationWait{};
  std::optional<CalibrationWait> verdict;
  try {
    sdk("densSetWhiteReference", fmt::format("({})", DENS_WHITE_ABSOLUTE),
        [](SpectroDensLibrary& lib) { lib.dens_set_white_reference(DENS_WHITE_ABSOLUTE); });
    sdk("densStartCalibration", "()",
        [](SpectroDensLibrary& lib) { lib.dens_start_calibration(); });
    wait_for(DENS_CALIBRATION_WAIT_SEC,
             [this] { return !connected_ || calibration_wait_->ok.has_value(); });
    verdict = calibration_wait_;
  } catch (...) {
    calibration_wait_.reset();
    rearm_after_calibration(true);  // the calibration's own failure is the one to tell
    throw;
  }
  calibration_wait_.reset();
  if (!connected_)
    throw SdkError(NO_DEVICE);
  rearm_after_calibration(false);
  if (verdict->ok != true) {
    const auto cause = verdict->ok == false
                           ? verdict->error
                           : fmt::format("no answer in {:.0f} s", DENS_CALIBRATION_WAIT_SEC);
    throw SdkError(fmt::format(
        "the calibration did not complete: {} - place the instrument on the white tile and press "
        "CAL on the instrument, then try again",
        cause));
  }
  return {{"type", "reflectance"},
          {"calibrated_at", calibrated_at_.value_or("")},
          {"next", "place the instrument on the sample and press its button"}};
}

HandlerResult SpectroDensHost::measure(const Json& command) {
  require_open();
  const auto type = checked_type(command, false);
  if (!calibrated_at_.has_value())
    throw SdkError("calibrate first: no calibration in this session");
  if (request_.measure_pending())
    throw SdkError("a reading is already waiting for a press - cancel it first");
  idle_.record_activity();
  const double timeout = number_member(command, "timeout").value_or(DEFAULT_BUTTON_TIMEOUT_SEC);
  request_deadline_ = clock_.monotonic() + timeout;
  request_.arm_measure(command.contains("id") ? command["id"] : Json(), type, request_deadline_);
  if (!armed_)
    arm();
  return DEFERRED;
}

Json SpectroDensHost::listen(const Json& command) {
  require_open();
  std::optional<std::string> type;
  const auto it = command.find("type");
  if (it != command.end() && !it->is_null()) {
    type = text_member(command, "type", "");
    if (*type != "reflectance")
      throw SdkError("unknown measurement type " + in_quotes(excerpt(*type)));
  }
  listen_type_ = type;
  if (listen_type_.has_value() && calibrated_at_.has_value() && !armed_)
    arm();
  return {{"listening", listen_type_.has_value() ? Json(*listen_type_) : Json()},
          {"armed", armed_}};
}

Json SpectroDensHost::cancel(const Json& /*command*/) {
  // The armed cycle stays: a later press goes out as a button event.
  return {{"cancelled", request_.cancel()}};
}

// ---- the idle tick ----

void SpectroDensHost::idle_tick() {
  if (!library_)
    return;
  service(DENS_IDLE_SLICE_SEC);
  advance_cycle();
  if (request_.measure_pending() && clock_.monotonic() > request_deadline_ &&
      (!cycle_.has_value() || cycle_->idx == 0)) {
    request_.finish({{"ok", false}, {"error", DENS_NO_PRESS}});
  }
  const bool mid_cycle = cycle_.has_value() && cycle_->idx > 0;
  idle_.check(
      connected_ && !request_.measure_pending() && !mid_cycle, [this] { release(); }, send_);
}

}  // namespace ov
