// The simulated MYIRO-1: ports, connection, events from the SDK's own thread, the key armed by
// a measure condition, the Wi-Fi link dropping, and the instrument's own colorimetry computed
// its own way (a coarser summation than the host's), so that the two differ slightly as they
// do on a real instrument.
#include "hosts/myiro1_host/simulated_myiro1.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/format.h"
#include "hosts/myiro1_host/myiro1_host.h"
#include "hosts/sim/faults.h"
#include "hosts/sim/screen_lab.h"
#include "hosts/sim/spectra.h"
#include "readings/readings.h"

namespace ov {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Shared by the failure handed to the base class and the throw in check_link, so that a lost
// instrument reads the same whichever of them reports it.
constexpr const char* NOT_CONNECTED_TEXT = "Device not connected";
// How often the SDK's thread looks at the scene while a measure condition is set.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(20);
// The call names a scene entry's "fail" member may use; each must match the string its method
// looks up. The radiance and irradiance spectra have no name of their own: both are fetched under
// "get_measure_data".
const std::vector<std::string> CALLS = {
    "get_device_port_list", "connect",         "set_shutdown_time", "get_device_info",
    "stop_measurement",     "set_calibration", "calibration",       "set_measure_condition",
    "start_measurement",    "get_measure_data"};
// The modes schedule() acts on. "never" has no branch there: it matches none of them, so that only
// the start event is queued.
const std::vector<std::string> EVENT_MODES = {"normal", "never", "late", "twice"};

// Puts a drawn fault into the words of EVENT_MODES, so that schedule() treats an injected fault
// and a scene's own setting alike.
const char* fault_events(sim::Fault fault) {
  switch (fault) {
    case sim::Fault::repeated:
      return "twice";
    case sim::Fault::late:
      return "late";
    case sim::Fault::timeout:
      return "never";
    default:
      return "normal";
  }
}

const std::map<int, std::string>& error_names() {
  static const std::map<int, std::string> names = {
      {0, "SUCCESS"},
      {FDX_CANT_USED, "CANT_USED"},
      {SIM_MYIRO1_NOT_CONNECTED, "NOT_CONNECTED"},
      {SIM_MYIRO1_NO_PORT, "NO_PORT"},
      {SIM_MYIRO1_NOT_CALIBRATED, "NOT_CALIBRATED"},
      {SIM_MYIRO1_NO_SCENE, "NO_SCENE"},
      {SIM_MYIRO1_LINK_LOST, "LINK_LOST"},
  };
  return names;
}

// The cast is needed because a sum with fractional seconds does not convert back to the clock's
// own time point; the fraction below one tick is cut off.
SteadyClock::time_point after(double seconds) {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// The pipeline spectrum on the instrument's 5 nm grid (360-730 nm): linear between the 10 nm
// values, fading to nothing below 380 nm.
std::vector<double> on_light_grid(const Spectrum& pipeline) {
  std::vector<double> out;
  for (const int nm : myiro1_light_grid()) {
    if (nm < PIPELINE_GRID.start_nm) {
      // A straight line from 0 at 355 nm to the full first value at 380 nm: 360 nm gives 5/25 =
      // 0.2 of it, 375 nm gives 0.8.
      out.push_back(pipeline.front() * (nm - 355) / 25.0);
      continue;
    }
    // 385 nm gives index 0 and rest 5, so the mean of the first two values. The grid's last point,
    // 730 nm, has rest 0 and is taken as it stands, so that no value beyond it is read.
    const int i = (nm - PIPELINE_GRID.start_nm) / PIPELINE_GRID.step_nm;
    const int rest = (nm - PIPELINE_GRID.start_nm) % PIPELINE_GRID.step_nm;
    out.push_back(rest == 0 ? pipeline[i] : (pipeline[i] + pipeline[i + 1]) / 2);
  }
  return out;
}

// The instrument's own summation: 20 nm bands, each held at its first value.
Spectrum coarse(const Spectrum& pipeline) {
  Spectrum out = pipeline;
  // Odd entries take the value before them: 390 nm repeats 380 nm, 410 nm repeats 400 nm. Only
  // even entries are read and they are never written, so a value does not spread past its band.
  for (std::size_t i = 1; i < out.size(); i += 2)
    out[i] = out[i - 1];
  return out;
}

}  // namespace

// Reads the MYIRO-1 part of a scene entry. The base class is given this function, and the methods
// below call it again on each fresh look, so a changed scene takes effect at the next call. A
// member left out keeps the default of SimMyiro1Entry.
SimMyiro1Entry read_sim_myiro1_entry(const Json& entry, const std::string& where) {
  SimMyiro1Entry own;
  const auto ports = entry.find("ports");
  if (ports != entry.end()) {
    if (!ports->is_array())
      sim::bad_member(where + ".ports", "must be a list of ports");
    // Set before the loop so that an empty list differs from a missing one: an empty list means no
    // ports at all, a missing one gives the default USB port in ports_of.
    own.ports.emplace();
    for (std::size_t i = 0; i < ports->size(); ++i) {
      const auto at = fmt::format("{}.ports[{}]", where, i);
      const auto& p = (*ports)[i];
      if (!p.is_object())
        sim::bad_member(at, "must be an object {name, serial, connection}");
      SimMyiro1Port port;
      // Default names count from 0 and default serials from 1: the first port is "MYIRO-1 port 0"
      // with serial "SIM-MY1-0001". connect() finds a port by its name, so the names should
      // differ.
      port.name = sim::text_member(p, "name", fmt::format("MYIRO-1 port {}", i), at);
      port.serial = sim::text_member(p, "serial", fmt::format("SIM-MY1-{:04}", i + 1), at);
      const auto connection = sim::text_member(p, "connection", "USB", at);
      if (connection != "USB" && connection != "WiFi")
        sim::bad_member(at + ".connection", "must be \"USB\" or \"WiFi\"");
      port.usb = connection == "USB";
      own.ports->push_back(port);
    }
  }
  own.events = sim::text_member(entry, "events", own.events, where);
  if (std::find(EVENT_MODES.begin(), EVENT_MODES.end(), own.events) == EVENT_MODES.end())
    sim::bad_member(where + ".events", "must be one of normal, never, late, twice");
  own.late_sec = sim::number_member(entry, "late_sec", own.late_sec, where, 0, 3600);
  own.wifi_drop = sim::flag_member(entry, "wifi_drop", own.wifi_drop, where);
  // Only the call names are checked here, so that a misspelt one is reported and does not simply
  // have no effect.
  const auto fail = entry.find("fail");
  if (fail != entry.end() && fail->is_object()) {
    for (const auto& [call, failure] : fail->items()) {
      if (std::find(CALLS.begin(), CALLS.end(), call) == CALLS.end()) {
        sim::bad_member(
            where + ".fail." + call,
            fmt::format("the simulated MYIRO-1 has no such call ({})", fmt::join(CALLS, ", ")));
      }
    }
  }
  return own;
}

// The thread starts inside the initializer list and uses the mutex, the queue and the flags at
// once, so the members it touches must be declared before thread_.
SimulatedMyiro1::SimulatedMyiro1(std::shared_ptr<sim::Simulation> simulation)
    : SimulatedInstrument(std::move(simulation), SIM_MYIRO1_NAME, read_sim_myiro1_entry,
                          sim::Failure{SIM_MYIRO1_NOT_CONNECTED, NOT_CONNECTED_TEXT}),
      thread_([this] { run(); }) {}

// The flag is set under the lock so that run() cannot miss it between its check and its sleep. The
// join comes after the lock is released, because run() needs the mutex to wake and leave. Events
// still queued may go undelivered, and a handler that is running is waited for.
SimulatedMyiro1::~SimulatedMyiro1() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// An instrument the scene calls disconnected has no ports, whatever its list says.
std::vector<SimMyiro1Port> SimulatedMyiro1::ports_of(const Sight& sight) const {
  if (!sight.entry.connected)
    return {};
  const auto own = read_sim_myiro1_entry(sight.entry.extra, where());
  if (own.ports)
    return *own.ports;
  return {
      {"MYIRO-1 (USB)", sight.entry.serial.empty() ? "SIM-MY1-0001" : sight.entry.serial, true}};
}

// The common gate of the calls that need a connection; the caller holds mutex_. The order decides
// the error: an unreadable scene first, then a missing connection, then a failure the scene sets
// for this call. The sight is returned so that the caller works from the same look at the scene
// that was checked.
auto SimulatedMyiro1::check_link(const std::string& call) -> Sight {
  auto sight = look();
  if (sight.problem)
    throw FdxError(SIM_MYIRO1_NO_SCENE, *sight.problem);
  // Comparing the loss count with the one stored by connect() catches an instrument that went away
  // and came back between two calls: it stays disconnected until connect() is called again.
  if (connected_ && (!sight.entry.connected || sight.lost != session_))
    connected_ = false;
  if (!connected_)
    throw FdxError(SIM_MYIRO1_NOT_CONNECTED, NOT_CONNECTED_TEXT);
  if (const auto failure = sight.entry.failure(call))
    throw FdxError(failure->code, failure->text);
  return sight;
}

void SimulatedMyiro1::register_event_handler(FdxEventHandler handler) {
  std::lock_guard guard(mutex_);
  handler_ = std::move(handler);
}

// run() copies the handler and calls it without the lock, so one call already under way may still
// reach the old handler after this returns. What the handler uses must outlive that.
void SimulatedMyiro1::unregister_event_handler() {
  std::lock_guard guard(mutex_);
  handler_ = nullptr;
}

std::string SimulatedMyiro1::get_sdk_version() {
  return "1.2.0 (simulated)";
}

// Does not use check_link, since ports are listed before any connection exists; the scene and the
// set failure are therefore checked here.
std::vector<FdxPort> SimulatedMyiro1::get_device_port_list() {
  std::lock_guard guard(mutex_);
  const auto sight = look();
  if (sight.problem)
    throw FdxError(SIM_MYIRO1_NO_SCENE, *sight.problem);
  if (const auto failure = sight.entry.failure("get_device_port_list"))
    throw FdxError(failure->code, failure->text);
  std::vector<FdxPort> ports;
  for (const auto& p : ports_of(sight)) {
    ports.push_back(
        {p.name, p.serial, static_cast<int>(p.usb ? FdxConnection::USB : FdxConnection::WIFI)});
  }
  return ports;
}

void SimulatedMyiro1::connect(const FdxPort& port) {
  std::lock_guard guard(mutex_);
  const auto sight = look();
  if (sight.problem)
    throw FdxError(SIM_MYIRO1_NO_SCENE, *sight.problem);
  if (const auto failure = sight.entry.failure("connect"))
    throw FdxError(failure->code, failure->text);
  const auto ports = ports_of(sight);
  // Only the name is compared; the serial and connection kind passed in are ignored, and the kind
  // is taken from the scene's own port.
  const auto it = std::find_if(ports.begin(), ports.end(),
                               [&](const SimMyiro1Port& p) { return p.name == port.name; });
  if (it == ports.end())
    throw FdxError(SIM_MYIRO1_NO_PORT, "no instrument answers on " + port.name);
  // A new session of the instrument has none of the old one's calibrations.
  if (sight.lost != session_)
    calibrated_.clear();
  connected_ = true;
  over_wifi_ = !it->usb;
  session_ = sight.lost;
  condition_.reset();
}

// Does not look at the scene, so it works with the instrument gone. Calibrations are kept for a
// reconnection in the same session, and queued events are still delivered.
void SimulatedMyiro1::disconnect() {
  std::lock_guard guard(mutex_);
  connected_ = false;
  condition_.reset();
}

void SimulatedMyiro1::set_shutdown_time(int /*minutes*/) {
  std::lock_guard guard(mutex_);
  check_link("set_shutdown_time");
}

FdxDeviceInfo SimulatedMyiro1::get_device_info() {
  std::lock_guard guard(mutex_);
  const auto sight = check_link("get_device_info");
  return {"MYIRO-1 (simulated)", sight.entry.serial.empty() ? "SIM-MY1-0001" : sight.entry.serial,
          "1.10.0000"};
}

// Frees the instrument for another set_measure_condition. The queue is left alone, so the final
// event of a measurement already started still arrives.
void SimulatedMyiro1::stop_measurement() {
  std::lock_guard guard(mutex_);
  check_link("stop_measurement");
  condition_.reset();
}

// The type is not kept: calibration() is given its own.
void SimulatedMyiro1::set_calibration(FdxCalibration /*type*/) {
  std::lock_guard guard(mutex_);
  check_link("set_calibration");
}

// Queues the events of one operation: the start at once, then what the mode allows. The caller
// holds mutex_. With `seconds` 0.5, a normal final event is due at 0.5 s, while a dropped link
// puts DISCONNECT at 0.25 s and no final event follows, whatever the mode.
void SimulatedMyiro1::schedule(const Sight& sight, int start, int complete, double seconds,
                               std::optional<FdxCalibration> calibrates, bool drops) {
  const auto own = read_sim_myiro1_entry(sight.entry.extra, where());
  // An injected fault turns a normal final event into a repeated, a late or a missing one.
  const std::string events =
      own.events == "normal" && faults()
          ? fault_events(
                faults()->draw(name(), "final_event",
                               {sim::Fault::repeated, sim::Fault::late, sim::Fault::timeout}))
          : own.events;
  pending_.push_back({SteadyClock::now(), start, 0, std::nullopt});
  if (drops) {
    pending_.push_back(
        {after(seconds / 2), static_cast<int>(FdxEvent::DISCONNECT), SIM_MYIRO1_LINK_LOST, {}});
  } else if (events == "normal") {
    pending_.push_back({after(seconds), complete, 0, calibrates});
  } else if (events == "twice") {
    pending_.push_back({after(seconds), complete, 0, calibrates});
    // The echo follows the first at once, as a double delivery does.
    pending_.push_back({after(seconds), complete, 0, calibrates});
  } else if (events == "late") {
    // Counted from now in place of the operation's normal length, not added to it.
    pending_.push_back({after(own.late_sec), complete, 0, calibrates});
  }
  // run() looks only at the front of the queue, so the earliest event must stand there.
  std::sort(pending_.begin(), pending_.end(),
            [](const Pending& a, const Pending& b) { return a.due < b.due; });
  wake_.notify_all();
}

// Takes twice the measuring time. The type counts as calibrated only when run() delivers the final
// event, so with "never" it stays uncalibrated.
void SimulatedMyiro1::calibration(FdxCalibration type) {
  std::lock_guard guard(mutex_);
  const auto sight = check_link("calibration");
  schedule(sight, static_cast<int>(FdxEvent::CALIB_START),
           static_cast<int>(FdxEvent::CALIB_COMPLETE), 2 * sight.entry.measure_sec, type, false);
}

// A measurement does not clear the condition, whether started by call or by key. A second call
// therefore answers CANT_USED until the condition is cleared, as stop_measurement does.
void SimulatedMyiro1::set_measure_condition(FdxMeasure type) {
  std::lock_guard guard(mutex_);
  const auto sight = check_link("set_measure_condition");
  // Already waiting for a measurement: the SDK must be stopped first.
  if (condition_.has_value())
    throw FdxError(FDX_CANT_USED, "the instrument is waiting for a measurement");
  condition_ = type;
  key_down_ = sight.entry.key;  // a key already held counts only once released
}

// Freezes the scene as the measurement starts, so that changes made while it runs do not reach its
// data. A condition must be set, and the capture before is replaced.
void SimulatedMyiro1::capture(const Sight& sight) {
  last_ = Capture{sight.scene, *condition_};
}

void SimulatedMyiro1::start_measurement() {
  std::lock_guard guard(mutex_);
  const auto sight = check_link("start_measurement");
  if (!condition_.has_value())
    throw FdxError(FDX_CANT_USED, "no measure condition set");
  // Each measure condition rests on a calibration of its own kind, so a white calibration does not
  // allow a radiance measurement.
  const auto needs = *condition_ == FdxMeasure::SPOT       ? FdxCalibration::WHITE
                     : *condition_ == FdxMeasure::RADIANCE ? FdxCalibration::RADIANCE
                                                           : FdxCalibration::IRRADIANCE;
  if (!calibrated_.contains(needs))
    throw FdxError(SIM_MYIRO1_NOT_CALIBRATED, "the instrument is not calibrated for this");
  const auto own = read_sim_myiro1_entry(sight.entry.extra, where());
  capture(sight);
  // Only a measurement started by this call over a Wi-Fi port can drop the link; one started by
  // the key passes false.
  schedule(sight, static_cast<int>(FdxEvent::MEASURE_START),
           static_cast<int>(FdxEvent::MEASURE_COMPLETE), sight.entry.measure_sec, std::nullopt,
           over_wifi_ && own.wifi_drop);
}

// The reference points into last_, which a key press can replace on the SDK's thread, so callers
// hold mutex_ for as long as they use it.
const SimulatedMyiro1::Capture& SimulatedMyiro1::last_capture() const {
  if (!last_.has_value())
    throw FdxError(FDX_CANT_USED, "no measurement taken");
  return *last_;
}

std::pair<std::vector<double>, int> SimulatedMyiro1::get_measure_data(
    FdxIlluminant illuminant, FdxData data, int count, FdxObserver /*observer*/,
    FdxObserverIlluminant /*white*/) {
  std::lock_guard guard(mutex_);
  check_link("get_measure_data");
  const auto& last = last_capture();
  const char* condition = illuminant == FdxIlluminant::M0   ? "M0"
                          : illuminant == FdxIlluminant::M1 ? "M1"
                                                            : "M2";
  // A kind of data that does not belong to the captured condition, such as LAB after a radiance
  // measurement, leaves this empty and is no error.
  std::vector<double> values;
  if (last.condition == FdxMeasure::SPOT) {
    const auto reflectance = sim::sample_reflectance(last.scene.sample, condition);
    if (data == FdxData::SPECTRAL) {
      values.assign(reflectance.begin(), reflectance.end());
    } else if (data == FdxData::LAB) {
      const auto lab = color().reflectance_to_lab(coarse(reflectance));
      values.assign(lab.begin(), lab.end());
    }
  } else if (last.condition == FdxMeasure::RADIANCE && data == FdxData::LVXY) {
    const auto xyz =
        color().spectral_to_xyz(coarse(sim::emission_radiance(simulation(), last.scene)), true);
    const auto xy = color().xyz_to_xy(xyz);
    // Luminance comes first, as the Y of XYZ, then the chromaticity x and y.
    values = {xyz[1], xy[0], xy[1]};
  } else if (last.condition == FdxMeasure::IRRADIANCE && data == FdxData::EVTDUV) {
    const auto xyz =
        color().spectral_to_xyz(coarse(sim::light_irradiance(color(), last.scene.light)), true);
    const auto cct = color().calculate_cct_duv(xyz);
    values = {xyz[1], cct[0], cct[1]};
  }
  // `count` is an upper limit: 2 cuts the three LVXY values to the first two, a negative count
  // gives none, and a larger one adds no padding.
  if (values.size() > static_cast<std::size_t>(std::max(count, 0)))
    values.resize(static_cast<std::size_t>(std::max(count, 0)));
  return {values, 0};
}

// Gives the spectrum without the coarse bands that get_measure_data sums over, so a colour
// computed from it differs slightly from the instrument's own. It is empty when the last capture
// was of another kind.
FdxSpectralData SimulatedMyiro1::get_radiance_data() {
  std::lock_guard guard(mutex_);
  check_link("get_measure_data");
  const auto& last = last_capture();
  if (last.condition != FdxMeasure::RADIANCE)
    return {};
  const auto& grid = myiro1_light_grid();
  return {on_light_grid(sim::emission_radiance(simulation(), last.scene)),
          std::vector<double>(grid.begin(), grid.end())};
}

FdxSpectralData SimulatedMyiro1::get_irradiance_data() {
  std::lock_guard guard(mutex_);
  check_link("get_measure_data");
  const auto& last = last_capture();
  if (last.condition != FdxMeasure::IRRADIANCE)
    return {};
  const auto& grid = myiro1_light_grid();
  return {on_light_grid(sim::light_irradiance(color(), last.scene.light)),
          std::vector<double>(grid.begin(), grid.end())};
}

// An unknown code gives an empty string, not an error.
std::string SimulatedMyiro1::error_name(int code) {
  const auto it = error_names().find(code);
  return it == error_names().end() ? std::string() : it->second;
}

// The SDK's thread: delivers the events that are due, and while a measure condition is set
// watches the scene for a press of the key and for the instrument going away.
void SimulatedMyiro1::run() {
  std::unique_lock lock(mutex_);
  auto next_watch = SteadyClock::now();
  while (!stopping_) {
    auto until = next_watch;
    if (!pending_.empty())
      until = std::min(until, pending_.front().due);
    // Sleeps until the next look at the scene or the first due event, whichever is sooner. A newly
    // queued start event is due at once and ends the wait early; the next pass then takes its
    // deadline from the new front of the queue.
    wake_.wait_until(lock, until, [this] {
      return stopping_ || (!pending_.empty() && pending_.front().due <= SteadyClock::now());
    });
    if (stopping_)
      break;
    while (!pending_.empty() && pending_.front().due <= SteadyClock::now()) {
      const auto event = pending_.front();
      pending_.pop_front();
      // The state changes before the handler is told, so a call made in answer to the event
      // already finds the instrument disconnected.
      if (event.event == static_cast<int>(FdxEvent::DISCONNECT)) {
        connected_ = false;
        condition_.reset();
      }
      // Credited before delivery, so a host that measures as soon as it sees the event is not
      // refused. A calibration whose link was lost meanwhile counts for nothing.
      if (event.calibrates && connected_)
        calibrated_.insert(*event.calibrates);
      // Copied, then called with the lock released: the handler may call back into this object,
      // which would deadlock on the held mutex, and another thread may replace handler_ meanwhile.
      auto handler = handler_;
      lock.unlock();
      if (handler)
        handler(event.event, 1, event.error);
      lock.lock();
    }
    // Woken for an event, not for a look at the scene.
    if (SteadyClock::now() < next_watch)
      continue;
    // Counted from now, so that a slow handler is not followed by a burst of overdue looks.
    next_watch = SteadyClock::now() + WATCH_PERIOD;
    if (!connected_ || !condition_.has_value())
      continue;
    const auto sight = look();
    // There is no caller here to tell; the next call that looks at the scene throws the problem.
    if (sight.problem)
      continue;
    // Reports a loss while the host only waits for the key and makes no call that would show it.
    if (!sight.entry.connected || sight.lost != session_) {
      connected_ = false;
      condition_.reset();
      pending_.push_back({SteadyClock::now(),
                          static_cast<int>(FdxEvent::DISCONNECT),
                          SIM_MYIRO1_NOT_CONNECTED,
                          {}});
      continue;
    }
    // Only the change from up to down counts, so a key held over many looks gives one measurement.
    // The state is stored even when the press is not used: one made while events are queued is
    // lost, not saved for later.
    const bool pressed = sight.entry.key && !key_down_;
    key_down_ = sight.entry.key;
    if (pressed && pending_.empty()) {
      capture(sight);
      schedule(sight, static_cast<int>(FdxEvent::MEASURE_START),
               static_cast<int>(FdxEvent::MEASURE_COMPLETE), sight.entry.measure_sec, std::nullopt,
               false);
    }
  }
}

// Each call of the factory makes a new instrument with its own thread and calibrations; all of
// them share the one simulation, which the factory keeps alive.
FdxSdkFactory simulated_myiro1_factory(std::shared_ptr<sim::Simulation> simulation) {
  return [simulation = std::move(simulation)]() {
    return std::make_unique<SimulatedMyiro1>(simulation);
  };
}

}  // namespace ov
