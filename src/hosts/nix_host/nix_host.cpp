// The Nix host's commands and session rules.
#include "hosts/nix_host/nix_host.h"

#include <system_error>

#include "base/errors.h"
#include "base/format.h"
#include "hosts/common/fields.h"
#include "hosts/common/identity_host.h"
#include "readings/readings.h"

namespace ov {

namespace {

// Answers the page's JSON commands by driving one session on one Nix at a time. A successful open
// fills session_, device_ and port_; calibrate and measure insist on that session and reach it
// through on_port, which sorts a dead port from a refusal. The close command, the idle check and a
// lost port all end in release(), after which a new open is needed. The wired module and the
// colour tables are made on first use and then kept.
const std::vector<std::string> TYPES = name_list(NIX_ROW.types);
constexpr const char* NO_DEVICE = "no device open - send open first";
constexpr const char* ONLY_REFLECTANCE = "this instrument measures reflectance only";

}  // namespace

const Grid& nix_wavelengths() {
  // Built once, on the first call. Both ends are included, so (700 - 400) / 10 + 1 = 31 values,
  // which must stay equal to NIX_SPECTRUM_SIZE.
  static const Grid grid = [] {
    Grid g;
    for (int nm = 400; nm <= 700; nm += 10)
      g.push_back(nm);
    return g;
  }();
  return grid;
}

// Only a reference to the clock is kept, so a clock passed in must outlive the host. idle_ is
// built from clock_ and log_ and therefore has to stay declared after them.
NixHost::NixHost(NixHostDeps deps)
    : factory_(std::move(deps.wired)),
      color_factory_(std::move(deps.color)),
      send_(std::move(deps.send)),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(NIX_HOST_NAME)),
      idle_(clock_, log_) {}

NixHost::~NixHost() = default;

void NixHost::bind(SendFn send) {
  send_ = std::move(send);
}

// The handlers capture this, so the table must not be used after the host is gone. "head" gets the
// same answer as "state".
HandlerTable NixHost::handlers() {
  return {
      {"ping", [this](const Json& c) { return HandlerResult(ping(c)); }},
      {"hello", [this](const Json& c) { return HandlerResult(hello(c)); }},
      {"open", [this](const Json& c) { return HandlerResult(open(c)); }},
      {"state", [this](const Json& c) { return HandlerResult(state(c)); }},
      {"head", [this](const Json& c) { return HandlerResult(state(c)); }},
      {"calibrate", [this](const Json& c) { return HandlerResult(calibrate(c)); }},
      {"measure", [this](const Json& c) { return HandlerResult(measure(c)); }},
      {"listen", [this](const Json& c) { return HandlerResult(listen(c)); }},
      {"cancel", [this](const Json& c) { return HandlerResult(cancel(c)); }},
      {"close",
       [this](const Json& c) {
         close(c);
         return HandlerResult(Json::object());
       }},
  };
}

// If the factory throws, wired_ stays null and the next command that needs the module tries again.
NixWired& NixHost::wired() {
  if (!wired_)
    wired_ = factory_();
  return *wired_;
}

const Color& NixHost::color() {
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

void NixHost::require_session() const {
  if (!session_)
    throw SdkError(NO_DEVICE);
}

std::string NixHost::product_name() const {
  return device_.name.empty() ? std::string("Nix") : device_.name;
}

Json NixHost::calibration_record() const {
  // The session is checked as well as the tile code, because release() leaves device_ filled:
  // after a close the old tile code is still there and must not be reported.
  const bool tile = session_ && !device_.tile_code.empty();
  return {{"required", false},
          {"supported", tile},
          {"on", tile ? Json("the instrument's own reference tile " + device_.tile_code) : Json()},
          {"tile", tile ? Json(device_.tile_code) : Json()},
          {"calibrated_at", calibrated_at_ ? Json(*calibrated_at_) : Json()},
          {"kept_by_instrument", tile}};
}

Json NixHost::device_record() const {
  return {{"product_name", product_name()},
          {"serial_number", device_.serial},
          {"supplier", "Nix Sensor"},
          {"connection", "USB"},
          {"port", port_},
          {"hardware", device_.hardware},
          {"firmware", device_.firmware},
          {"types", TYPES},
          {"m_conditions", device_.modes},
          {"wavelengths", nix_wavelengths()},
          {"has_button", false},
          {"calibration", calibration_record()}};
}

// The order of the handlers matters: std::system_error is itself a std::exception, so caught
// second it would pass for a refusal and leave a dead session open. A refusal keeps the session,
// and its text fills the {} in `refused`.
template <typename F>
auto NixHost::on_port(F&& call, const char* refused) {
  try {
    return call(*session_);
  } catch (const std::system_error& e) {
    // The port itself failed: the cable is out. Answering from here on would wait on a dead
    // port, so the host's side closes first and the page hears of it before the reply.
    const std::string cause = e.what();
    log_->warn("lost the instrument: {}", cause);
    release();
    if (send_)
      send_({{"event", "closed"}, {"reason", NIX_UNPLUGGED}});
    throw SdkError(fmt::format("lost the instrument - is the USB cable in? ({})", cause));
  } catch (const std::exception& e) {
    throw SdkError(fmt::vformat(refused, fmt::make_format_args(e.what())));
  }
}

// Always holds a value: false without a session or for an unknown type.
std::optional<bool> NixHost::calibrated_for(const std::string& type) {
  return session_ != nullptr && is_known_type(type, TYPES);
}

// ---- commands ----

Json NixHost::ping(const Json& /*command*/) {
  return ping_record(NIX_ROW);
}

Json NixHost::hello(const Json& /*command*/) {
  Json reply = {{"host", NIX_HOST_NAME},
                {"version", NIX_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()},
                {"connection", "USB"}};
  std::optional<std::string> failure;
  Json ports = Json::array();
  // A failure to make the module or list the ports becomes part of the reply instead of an error.
  // An empty list without a failure still gives "sdk" true.
  try {
    ports = wired().find_ports();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  reply["ports"] = ports;
  reply["sdk"] = !failure.has_value();
  reply["connected"] = session_ != nullptr;
  if (failure)
    reply["error_detail"] = "cannot list serial ports: " + *failure;
  return reply;
}

// A second open returns the device already held and touches no port. With several instruments
// attached, the first port listed is taken.
Json NixHost::open(const Json& /*command*/) {
  if (session_)
    return {{"device", device_record()}, {"already_open", true}};
  const auto ports = wired().find_ports();
  if (ports.empty())
    throw SdkError("no Nix on USB - connect it with its cable (Bluetooth is not used)");
  const auto& port = ports.front();
  auto session = wired().session(port);
  try {
    device_ = session->open();
  } catch (const std::exception& e) {
    // A failure of this close is swallowed so that the caller gets the reason the open failed.
    try {
      session->close();
    } catch (const std::exception&) {
      // The port is released with the session.
    }
    throw SdkError(fmt::format("cannot open the Nix on {}: {}", port, e.what()));
  }
  // The session is stored only once it has opened, and before device_record(), whose calibration
  // part reads session_ and would otherwise report no tile.
  session_ = std::move(session);
  port_ = port;
  calibrated_at_.reset();
  idle_.record_activity();
  const auto record = device_record();
  log_->info("opened {}", record.dump());
  return {{"device", record}};
}

Json NixHost::state(const Json& /*command*/) {
  return {{"connection", "USB"},
          {"port", session_ ? Json(port_) : Json()},
          {"calibration", calibration_record()},
          {"listening", Json()}};
}

// Both "reflectance" and "all" run the same tile calibration, and the reply names "reflectance"
// for either.
Json NixHost::calibrate(const Json& command) {
  require_session();
  const auto type = text_member(command, "type", "reflectance");
  if (type != "reflectance" && type != "all")
    throw unknown_type(type, TYPES, ONLY_REFLECTANCE);
  if (device_.tile_code.empty()) {
    throw SdkError(fmt::format("{} has no user calibration - it measures as it is",
                               device_.name.empty() ? "this instrument" : device_.name));
  }
  idle_.record_activity();
  on_port([](NixSession& s) { s.calibrate(); }, "the calibration was refused: {}");
  // Reached only when the instrument accepted the calibration. A refusal keeps the earlier time; a
  // lost port has already cleared it in release().
  calibrated_at_ = clock_.now_iso();
  return {{"type", "reflectance"},
          {"calibrated_at", *calibrated_at_},
          {"tile", device_.tile_code},
          {"next", "place the instrument on the sample"}};
}

Json NixHost::measure(const Json& command) {
  require_session();
  const auto type = text_member(command, "type", "reflectance");
  if (type != "reflectance")
    throw unknown_type(type, TYPES, ONLY_REFLECTANCE);
  if (text_member(command, "trigger", "") == "button")
    throw SdkError("a Nix has no measuring button - measure from the page");
  idle_.record_activity();
  // Counted before the reading is taken, so a failed one uses up its number: if reading 3 fails,
  // the next good one is 4. Opening again does not restart the count.
  ++counter_;
  const double start = clock_.monotonic();
  const auto spectra =
      on_port([](NixSession& s) { return s.measure(); }, "the measurement failed: {}");
  Json record = reflectance_result(color(), spectra, nix_wavelengths());
  record["serial_number"] = device_.serial;
  record = stamp_reading(std::move(record), counter_, start, clock_);
  // The log shows the Lab values of the first condition only, followed by the names of all
  // conditions read.
  const auto& first = record["lab"][spectra.front().first];
  std::vector<std::string> names;
  for (const auto& [condition, spectrum] : spectra)
    names.push_back(condition);
  log_->info("reflectance measured: L* {:.2f}  a* {:.2f}  b* {:.2f} ({})", first[0].get<double>(),
             first[1].get<double>(), first[2].get<double>(), fmt::join(names, ", "));
  return record;
}

Json NixHost::listen(const Json& /*command*/) {
  require_session();
  return {{"listening", Json()}, {"has_button", false}};
}

// Nothing is ever left running to cancel, since measure returns only when its reading is done or
// has failed.
Json NixHost::cancel(const Json& /*command*/) {
  return {{"cancelled", false}};
}

void NixHost::close(const Json& /*record*/) {
  release();
}

// Does nothing without a session. The session is moved out first, so the host already counts as
// closed while the port is being released, and a failing close() cannot leave it half open.
void NixHost::release() {
  auto session = std::move(session_);
  session_.reset();
  calibrated_at_.reset();
  if (session) {
    try {
      session->close();
    } catch (const std::exception& e) {
      log_->debug("close failed: {}", e.what());
    }
  }
}

void NixHost::idle_tick() {
  idle_.check(
      session_ != nullptr, [this] { release(); }, send_);
}

}  // namespace ov
