// The eXact host's commands, its armed requests and listening, and the helper's losses.
#include "hosts/exact1_host/exact1_host.h"

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "hosts/common/fields.h"
#include "hosts/common/identity_host.h"
#include "platform/places.h"
#include "platform/system.h"
#include "readings/readings.h"

namespace ov {

namespace {

const std::vector<std::string> TYPES = name_list(EXACT1_ROW.types);
constexpr const char* NO_DEVICE = "no device open - send open first";
constexpr const char* ONLY_REFLECTANCE = "this instrument measures reflectance only";

}  // namespace

Exact1Host::Exact1Host(Exact1HostDeps deps)
    : find_helper_(deps.find_helper ? std::move(deps.find_helper)
                                    : [] { return find_exact1_helper(program_dir()); }),
      rosetta_(std::move(deps.rosetta)),
      limits_(deps.limits),
      color_factory_(std::move(deps.color)),
      send_(std::move(deps.send)),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(EXACT1_HOST_NAME)),
      delivery_(send_),
      idle_(clock_, log_) {}

Exact1Host::~Exact1Host() = default;

void Exact1Host::bind(SendFn send) {
  send_ = std::move(send);
}

HandlerTable Exact1Host::handlers() {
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

const Color& Exact1Host::color() {
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

void Exact1Host::require_client() const {
  if (!client_)
    throw SdkError(NO_DEVICE);
}

template <typename F>
auto Exact1Host::guarded(F&& call) {
  try {
    return call(*client_);
  } catch (const ExactHelperLost& e) {
    const std::string reason = e.what();
    loss(reason);
    throw SdkError("lost the instrument: " + reason);
  }
}

bool Exact1Host::instrument_calibrated() {
  return guarded([](OVeXactClient& c) { return c.calibrated(); });
}

std::optional<bool> Exact1Host::calibrated_for(const std::string& type) {
  if (!client_ || !is_known_type(type, TYPES))
    return false;
  try {
    return instrument_calibrated();
  } catch (const std::exception&) {
    return false;
  }
}

Json Exact1Host::calibration_record() {
  const bool valid = client_ && instrument_calibrated();
  Json minutes;
  if (client_)
    minutes = guarded([](OVeXactClient& c) { return c.calibration_minutes_left(); });
  return {{"required", !valid},
          {"on", "the instrument's white tile"},
          {"calibrated_at", calibrated_at_ ? Json(*calibrated_at_) : Json()},
          {"minutes_left", minutes}};
}

Json Exact1Host::device_record() {
  const auto value = [this](const char* key) {
    const auto it = identity_.find(key);
    return it == identity_.end() ? std::string() : it->second;
  };
  const auto model = value("ModelName");
  std::string product = "eXact";
  if (!model.empty())
    product += " " + (model.starts_with("eXact_") ? model.substr(6) : model);
  return {{"product_name", product},
          {"model", model},
          {"serial_number", value("SerialNumber")},
          {"firmware", value("Firmware")},
          {"supplier", "X-Rite"},
          {"connection", "USB"},
          {"types", TYPES},
          {"m_conditions", split_list(value("SpectralSetNames"), ';')},
          {"aperture", value("MeasurementArea")},
          {"calibration_standard", value("CalibrationStandard")},
          {"wavelengths", exact1_wavelengths()},
          {"has_button", true},
          {"trigger", "the instrument measures when it is pressed onto the sample"},
          {"calibration", calibration_record()}};
}

void Exact1Host::answer(const Request& request, Json result) {
  Wait wait;
  wait.id = request.id;
  wait.type = request.type;
  delivery_.deliver(wait, std::move(result));
}

// ---- commands ----

Json Exact1Host::ping(const Json& /*command*/) {
  return ping_record(EXACT1_ROW);
}

Json Exact1Host::hello(const Json& /*command*/) {
  const auto helper = find_helper_();
  Json rosetta;
  std::optional<std::string> failure;
  try {
    rosetta = rosetta_();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Json reply = {{"host", EXACT1_HOST_NAME},
                {"version", EXACT1_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()},
                {"helper", helper ? Json(path_text(*helper)) : Json()},
                {"connected", client_ != nullptr},
                {"rosetta", rosetta},
                {"sdk", helper.has_value() && rosetta != Json(false)}};
  if (failure)
    reply["error_detail"] = *failure;
  return reply;
}

Json Exact1Host::open(const Json& /*command*/) {
  if (client_)
    return {{"device", device_record()}, {"already_open", true}};
  const auto helper = find_helper_();
  if (!helper)
    throw SdkError("the eXact helper (OVeXact) is not installed beside this host");
  auto client = std::make_unique<OVeXactClient>(*helper, limits_);
  std::map<std::string, std::string> identity;
  try {
    client->start();
    identity = client->connect();
  } catch (const std::exception& e) {
    try {
      client->close();
    } catch (const std::exception&) {
      // Closing is best effort here; the failure that matters is the one above.
    }
    throw SdkError(e.what());
  }
  client_ = std::move(client);
  identity_ = std::move(identity);
  idle_.record_activity();
  const auto record = device_record();
  log_->info("opened {}", record.dump());
  return {{"device", record}};
}

Json Exact1Host::state(const Json& /*command*/) {
  const auto calibration = calibration_record();
  const bool armed = client_ && guarded([](OVeXactClient& c) { return c.armed(); });
  return {{"connection", "USB"},
          {"calibration", calibration},
          {"armed", armed},
          {"listening", listen_type_ ? Json(*listen_type_) : Json()}};
}

Json Exact1Host::calibrate(const Json& command) {
  require_client();
  const auto type = text_member(command, "type", "reflectance");
  if (type != "reflectance" && type != "all")
    throw unknown_type(type, TYPES, ONLY_REFLECTANCE);
  idle_.record_activity();
  guarded([](OVeXactClient& c) { c.calibrate(); });
  calibrated_at_ = clock_.now_iso();
  if (listen_type_)
    rearm_at_ = clock_.monotonic();
  return {{"type", "reflectance"},
          {"calibrated_at", *calibrated_at_},
          {"next", "place the instrument on the sample and press it down"}};
}

HandlerResult Exact1Host::measure(const Json& command) {
  require_client();
  const auto type = text_member(command, "type", "reflectance");
  if (type != "reflectance")
    throw unknown_type(type, TYPES, ONLY_REFLECTANCE);
  if (!instrument_calibrated())
    throw SdkError("calibrate first: the instrument reports no valid calibration");
  if (request_)
    throw SdkError("a reading is already waiting for a press - cancel it first");
  const double timeout = number_member(command, "timeout").value_or(EXACT1_PRESS_TIMEOUT_SEC);
  idle_.record_activity();
  // Armed first, stored after: a loss while arming fails this command, and only this reply
  // answers it.
  guarded([](OVeXactClient& c) { c.arm(); });
  request_ =
      Request{command.contains("id") ? command["id"] : Json(), type, clock_.monotonic() + timeout};
  return DEFERRED;
}

Json Exact1Host::listen(const Json& command) {
  require_client();
  std::optional<std::string> type;
  const auto it = command.find("type");
  if (it != command.end() && !it->is_null()) {
    type = text_member(command, "type", "");
    if (*type != "reflectance")
      throw SdkError("unknown measurement type " + in_quotes(*type));
  }
  listen_type_ = type;
  if (type && instrument_calibrated())
    guarded([](OVeXactClient& c) { c.arm(); });
  else if (!type && !request_)
    guarded([](OVeXactClient& c) { c.disarm(); });
  const bool armed = guarded([](OVeXactClient& c) { return c.armed(); });
  return {{"listening", type ? Json(*type) : Json()}, {"armed", armed}};
}

Json Exact1Host::cancel(const Json& /*command*/) {
  if (!request_)
    return {{"cancelled", false}};
  // The request stays in its slot while the instrument is disarmed: a loss found on the way
  // answers it.
  if (!listen_type_ && client_)
    guarded([](OVeXactClient& c) { c.disarm(); });
  const auto request = std::move(*request_);
  request_.reset();
  answer(request, {{"ok", false}, {"error", WAIT_CANCELLED}});
  return {{"cancelled", true}};
}

void Exact1Host::close(const Json& /*record*/) {
  // A measure still waiting is answered: its command must not go without a reply.
  if (request_) {
    const auto request = std::move(*request_);
    request_.reset();
    answer(request, {{"ok", false}, {"error", WAIT_DEVICE_CLOSED}});
  }
  release();
}

void Exact1Host::release() {
  auto client = std::move(client_);
  client_.reset();
  request_.reset();
  listen_type_.reset();
  rearm_at_.reset();
  calibrated_at_.reset();
  identity_.clear();
  if (client) {
    try {
      client->close();
    } catch (const std::exception& e) {
      log_->debug("close failed: {}", e.what());
    }
  }
}

void Exact1Host::loss(const std::string& reason) {
  log_->warn("lost the instrument: {}", reason);
  auto request = std::move(request_);
  request_.reset();
  release();
  if (request)
    answer(*request, {{"ok", false}, {"error", "lost the instrument: " + reason}});
  if (send_)
    send_({{"event", "closed"}, {"reason", reason}});
}

void Exact1Host::deliver(const ConditionSpectra& spectra) {
  idle_.record_activity();
  ++counter_;
  const double start = clock_.monotonic();
  auto request = std::move(request_);
  request_.reset();
  Json record;
  try {
    if (spectra.empty())
      throw SdkError("the instrument returned no spectral data");
    record = reflectance_result(color(), spectra, exact1_wavelengths());
    record["serial_number"] = identity_.contains("SerialNumber") ? identity_["SerialNumber"] : "";
    record = stamp_reading(std::move(record), counter_, start, clock_);
  } catch (const std::exception& e) {
    if (request)
      answer(*request, {{"ok", false}, {"error", e.what()}});
    else
      log_->info("a press produced nothing usable: {}", e.what());
    if (listen_type_)
      rearm_at_ = clock_.monotonic() + EXACT1_REARM_SEC;
    return;
  }
  const auto& first = record["lab"][spectra.front().first];
  std::vector<std::string> names;
  for (const auto& [condition, spectrum] : spectra)
    names.push_back(condition);
  log_->info("reflectance measured: L* {:.2f}  a* {:.2f}  b* {:.2f} ({})", first[0].get<double>(),
             first[1].get<double>(), first[2].get<double>(), fmt::join(names, ", "));
  Json result = {{"ok", true}};
  for (auto& [key, value] : record.items())
    result[key] = value;
  if (request) {
    answer(*request, std::move(result));
  } else {
    Wait wait;
    wait.type = listen_type_.value_or("reflectance");
    wait.listening = true;
    delivery_.deliver(wait, std::move(result));
  }
  if (listen_type_)
    rearm_at_ = clock_.monotonic() + EXACT1_REARM_SEC;
}

void Exact1Host::idle_tick() {
  if (!client_)
    return;
  try {
    tick();
  } catch (const ExactHelperLost& e) {
    loss(e.what());
  } catch (const std::exception& e) {
    log_->warn("idle tick failed: {}", e.what());
  }
}

void Exact1Host::tick() {
  const double now = clock_.monotonic();
  if (request_ && now > request_->deadline) {
    // The request stays in its slot while the instrument is disarmed: a loss found on the way
    // answers it. Any other failure to disarm does not keep it from its answer.
    if (!listen_type_) {
      try {
        client_->disarm();
      } catch (const ExactHelperLost&) {
        throw;
      } catch (const std::exception& e) {
        log_->warn("disarming after the timeout failed: {}", e.what());
      }
    }
    const auto request = std::move(*request_);
    request_.reset();
    answer(request, {{"ok", false}, {"error", EXACT1_NO_PRESS}});
  }
  if (rearm_at_ && now >= *rearm_at_) {
    rearm_at_.reset();
    if ((listen_type_ || request_) && client_->calibrated())
      client_->arm();
  }
  const bool armed = client_->armed();
  if (armed) {
    std::optional<ConditionSpectra> reading;
    try {
      reading = client_->poll();
    } catch (const std::exception& e) {
      loss(e.what());
      return;
    }
    if (reading)
      deliver(*reading);
    return;
  }
  idle_.check(
      true, [this] { release(); }, send_);
}

}  // namespace ov
