// The i1Pro host's commands, device state, head checks, button waits and idle release.
#include "hosts/i1pro_host/i1pro_host.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/errors.h"
#include "hosts/common/identity_host.h"
#include "readings/readings.h"

namespace ov {

namespace {

const std::vector<std::string> TYPES = name_list(I1PRO_ROW.types);

const std::map<std::string, std::vector<std::string>>& type_modes() {
  static const std::map<std::string, std::vector<std::string>> modes = {
      {"reflectance", {"DualReflectanceSpot", "ReflectanceSpot"}},
      {"emission", {"EmissionSpot"}},
      {"ambient", {"AmbientLightSpot"}},
  };
  return modes;
}

constexpr const char* NO_DEVICE = "no device open - send open first";
constexpr const char* NOT_CONNECTED =
    "the instrument is no longer connected - plug it in and press Connect; its calibration is "
    "lost";
constexpr const char* NOT_FOUND =
    "no i1Pro found - is it plugged in, is another program holding it?";

bool is_type(const std::string& type) {
  return std::find(TYPES.begin(), TYPES.end(), type) != TYPES.end();
}

// A text in quoted form, as operator messages show values.
std::string repr(const std::string& text) {
  return "'" + text + "'";
}

SdkError unknown_type(const std::string& type) {
  return SdkError("unknown measurement type " + repr(type) + " (reflectance, emission, ambient)");
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Splits at ";", trims, drops empty items.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(';', start), text.size());
    auto item = trim(text.substr(start, end - start));
    if (!item.empty())
      items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

std::vector<std::string> head_tokens(const std::string& head) {
  auto tokens = split_list(head);
  std::erase(tokens, "None");
  return tokens;
}

bool has_token(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

bool contains_not_connected(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("not connected") != std::string::npos;
}

// A member as text: strings as they are, other values as JSON; absent or null gives `fallback`.
std::string text_member(const Json& command, const char* key, const std::string& fallback) {
  const auto it = command.find(key);
  if (it == command.end() || it->is_null())
    return fallback;
  if (it->is_string())
    return it->get<std::string>();
  return it->dump();
}

// A member read leniently as a number: a JSON number or a text that reads as one.
std::optional<double> number_member(const Json& command, const char* key) {
  const auto it = command.find(key);
  if (it == command.end() || it->is_null())
    return std::nullopt;
  if (it->is_number())
    return it->get<double>();
  if (it->is_string()) {
    const auto text = trim(it->get<std::string>());
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
      return value;
  }
  throw RequestError(fmt::format("{} must be a number, not {}", key, it->dump()));
}

}  // namespace

I1ProHost::I1ProHost(I1ProHostDeps deps)
    : factory_(std::move(deps.binding_factory)),
      color_factory_(std::move(deps.color)),
      send_(std::move(deps.send)),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(I1PRO_HOST_NAME)) {
  last_activity_ = clock_.monotonic();
}

I1ProHost::~I1ProHost() = default;

void I1ProHost::bind(SendFn send) {
  send_ = std::move(send);
}

HandlerTable I1ProHost::handlers() {
  return {
      {"ping", [this](const Json& c) { return HandlerResult(ping(c)); }},
      {"hello", [this](const Json& c) { return HandlerResult(hello(c)); }},
      {"open", [this](const Json& c) { return HandlerResult(open(c)); }},
      {"head", [this](const Json& c) { return HandlerResult(head(c)); }},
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
auto I1ProHost::call(F&& f) {
  std::lock_guard guard(binding_->lock());
  return f(*binding_);
}

void I1ProHost::require_open() const {
  if (!open_)
    throw SdkError(NO_DEVICE);
}

void I1ProHost::record_activity() {
  last_activity_ = clock_.monotonic();
}

const Color& I1ProHost::color() {
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

void I1ProHost::check(int code, const std::string& step) {
  if (code == 0)
    return;
  std::string text;
  try {
    text = call([](I1ProSdk& sdk) { return sdk.last_error_text(); });
  } catch (const std::exception&) {
    text.clear();
  }
  if (contains_not_connected(text)) {
    log_->info("{} failed ({}): {} - releasing the instrument", step, code, text);
    release();
    throw SdkError(NOT_CONNECTED);
  }
  throw SdkError(fmt::format("{} failed ({}): {}", step, code,
                             text.empty() ? "no detail from the SDK" : text));
}

// ---- head sensor ----

std::string I1ProHost::read_head(double max_age) {
  if (!open_ || !info_.value("has_head_sensor", false))
    return "unknown";
  const double now = clock_.monotonic();
  if (max_age > 0 && !head_value_.empty() && now - head_read_at_ < max_age)
    return head_value_;
  const auto read = [this] {
    return call([this](I1ProSdk& sdk) { return sdk.opt(device_, "DeviceHeadSensorKey"); });
  };
  std::string answer = read();
  for (int retry = 0; retry < 2 && answer.empty(); ++retry) {
    clock_.sleep(HEAD_RETRY_PAUSE_SEC);
    answer = read();
  }
  if (answer.empty())
    answer = "None";
  head_value_ = answer;
  head_read_at_ = now;
  const auto tokens = head_tokens(answer);
  if (!tokens.empty() && !has_token(tokens, "Ambient"))
    off_tile_seen_ = true;
  return answer;
}

std::optional<bool> I1ProHost::diffuser_from(const std::string& head) const {
  if (head == "unknown")
    return std::nullopt;
  if (!has_token(head_tokens(head), "Ambient"))
    return false;
  if (off_tile_seen_)
    return true;
  return std::nullopt;
}

void I1ProHost::check_head_for_calibration() {
  const auto head = read_head(0);
  if (head == "unknown")
    return;
  const auto tokens = head_tokens(head);
  if (has_token(tokens, "M3") && !has_token(tokens, "Ambient")) {
    throw SdkError("remove the polarizer (M3) head - this host calibrates the standard modes");
  }
}

void I1ProHost::check_head_for_measure(const std::string& type) {
  const auto head = read_head(0);
  if (head == "unknown")
    return;
  const auto tokens = head_tokens(head);
  if (tokens.empty()) {
    throw SdkError(
        "the head sensor reads nothing - is the instrument still connected? If not, plug it in "
        "and press Connect");
  }
  const auto diffuser = diffuser_from(head);
  if (type == "ambient") {
    if (diffuser == true)
      return;
    if (!diffuser.has_value()) {
      throw SdkError(
          "lift the instrument off its calibration tile, then attach the diffuser - the tile "
          "reads the same as the diffuser on the head sensor");
    }
    throw SdkError("attach the ambient diffuser - the head sensor reports " + repr(head));
  }
  if (diffuser == true) {
    throw SdkError(fmt::format(
        "take the diffuser off for {} measurements - the head sensor reports {}, which is the "
        "diffuser or the white tile",
        type, repr(head)));
  }
  if (has_token(tokens, "M3") && !has_token(tokens, "Ambient")) {
    throw SdkError(fmt::format("remove the polarizer (M3) head for {} measurements", type));
  }
}

// ---- modes and calibrations ----

std::vector<std::string> I1ProHost::modes_of(const std::string& type) const {
  std::vector<std::string> modes;
  for (const auto& mode : type_modes().at(type)) {
    if (std::find(available_modes_.begin(), available_modes_.end(), mode) !=
        available_modes_.end()) {
      modes.push_back(mode);
    }
  }
  return modes;
}

std::string I1ProHost::mode_for(const std::string& type) const {
  if (!is_type(type)) {
    throw unknown_type(type);
  }
  const auto modes = modes_of(type);
  if (modes.empty()) {
    throw SdkError(fmt::format("this head offers no {} mode (it lists {})", type,
                               available_modes_.empty()
                                   ? std::string("nothing")
                                   : fmt::format("{}", fmt::join(available_modes_, ", "))));
  }
  return modes.front();
}

void I1ProHost::set_mode(const std::string& mode) {
  if (mode == current_mode_)
    return;
  const int code =
      call([&](I1ProSdk& sdk) { return sdk.set_option(device_, "MeasurementMode", mode); });
  check(code, "SetOption MeasurementMode " + mode);
  current_mode_ = mode;
}

bool I1ProHost::mode_calibrated(const std::string& mode) const {
  return calibrations_.contains(mode);
}

Json I1ProHost::calibrated_types() const {
  Json types = Json::object();
  for (const auto& type : TYPES) {
    const auto modes = modes_of(type);
    if (!modes.empty() && mode_calibrated(modes.front())) {
      types[type] = calibrations_.at(modes.front());
    }
  }
  return types;
}

Json I1ProHost::calibrated_modes() const {
  Json modes = Json::object();
  for (const auto& mode : available_modes_) {
    if (mode_calibrated(mode))
      modes[mode] = calibrations_.at(mode);
  }
  for (const auto& [mode, at] : calibrations_) {
    if (!modes.contains(mode))
      modes[mode] = at;
  }
  return modes;
}

std::optional<bool> I1ProHost::calibrated_for(const std::string& type) {
  if (!open_ || !is_type(type))
    return false;
  const auto modes = modes_of(type);
  return !modes.empty() && mode_calibrated(modes.front());
}

Json I1ProHost::device_record() {
  Json record = info_;
  const auto head = read_head(0);
  record["head"] = head;
  record["calibration"] = {{"required", true},
                           {"on_tile_without_diffuser", true},
                           {"calibrated", calibrated_types()},
                           {"modes", calibrated_modes()}};
  return record;
}

// ---- commands ----

Json I1ProHost::ping(const Json& /*command*/) {
  return {{"host", I1PRO_HOST_NAME},
          {"version", I1PRO_HOST_VERSION},
          {"instrument", I1PRO_INSTRUMENT},
          {"types", TYPES}};
}

Json I1ProHost::hello(const Json& /*command*/) {
  Json reply = {{"host", I1PRO_HOST_NAME},
                {"version", I1PRO_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()},
                {"sdk", Json::object()},
                {"devices", Json::array()}};
  for (const int generation : {3, 2}) {
    const auto key = std::to_string(generation);
    std::unique_ptr<I1ProSdk> binding;
    try {
      binding = factory_(generation == 3);
    } catch (const std::exception& e) {
      reply["sdk"][key] = {{"loaded", false}, {"error", e.what()}};
      continue;
    }
    std::vector<I1ProDevice> devices;
    {
      std::lock_guard guard(binding->lock());
      if (binding->get_devices(devices) != 0)
        devices.clear();
    }
    reply["sdk"][key] = {{"loaded", true}, {"devices", devices.size()}};
    for (std::size_t i = 0; i < devices.size(); ++i) {
      reply["devices"].push_back({{"index", i}, {"generation", generation}});
    }
    try {
      std::lock_guard guard(binding->lock());
      binding->set_global("Reset", "All");
    } catch (const std::exception&) {
      // A failed reset leaves nothing to undo.
    }
  }
  return reply;
}

Json I1ProHost::open(const Json& command) {
  record_activity();
  if (open_)
    return {{"device", device_record()}, {"already_open", true}};

  const auto index_value = number_member(command, "index").value_or(0);
  if (std::floor(index_value) != index_value) {
    throw RequestError(fmt::format("index must be a whole number, not {}", index_value));
  }
  const double index = index_value;
  const auto generation = text_member(command, "generation", "");
  std::vector<int> generations = {3, 2};
  if (generation == "2")
    generations = {2};
  if (generation == "3")
    generations = {3};

  std::string error = NOT_FOUND;
  for (const int g : generations) {
    std::unique_ptr<I1ProSdk> binding;
    try {
      binding = factory_(g == 3);
    } catch (const std::exception& e) {
      error = e.what();
      continue;
    }
    std::vector<I1ProDevice> devices;
    int code = 0;
    std::string text;
    {
      std::lock_guard guard(binding->lock());
      if (binding->get_devices(devices) != 0)
        devices.clear();
      if (index < 0 || index >= static_cast<double>(devices.size()))
        continue;
      code = binding->open_device(devices[static_cast<std::size_t>(index)]);
      if (code != 0)
        text = binding->last_error_text();
    }
    if (code != 0) {
      error = fmt::format("OpenDevice failed ({}): {}", code, text);
      continue;
    }
    binding_ = std::move(binding);
    generation3_ = g == 3;
    device_list_ = std::move(devices);
    device_ = device_list_[static_cast<std::size_t>(index)];
    open_ = true;
    break;
  }
  if (!open_)
    throw SdkError(error);

  const auto opt = [this](const char* key) {
    return call([&](I1ProSdk& sdk) { return sdk.opt(device_, key); });
  };
  available_modes_ = split_list(opt("AvailableMeasurementModes"));
  std::array<char, 256> buffer{};
  const int global_code = call([&](I1ProSdk& sdk) { return sdk.get_global("SDKVersion", buffer); });
  buffer.back() = '\0';
  const std::string sdk_version = global_code == 0 ? std::string(buffer.data()) : std::string();
  auto product = opt("DeviceTypeKey");
  if (product.empty())
    product = generation3_ ? "i1Pro 3" : "i1Pro 2";
  Json types = Json::array();
  for (const auto& type : TYPES) {
    if (!modes_of(type).empty())
      types.push_back(type);
  }
  info_ = {{"product_name", product},
           {"serial_number", opt("SerialNumber")},
           {"firmware", opt("HWRevision")},
           {"sdk_version", sdk_version},
           {"generation", generation3_ ? 3 : 2},
           {"has_head_sensor", generation3_ && opt("HasHeadSensor") == "1"},
           {"has_polarizer", generation3_ && opt("HasPolarizer") == "1"},
           {"measurement_modes", available_modes_},
           {"types", types}};
  calibrations_.clear();
  current_mode_.clear();
  log_->info("opened {}", info_.dump());
  return {{"device", device_record()}};
}

Json I1ProHost::head(const Json& /*command*/) {
  require_open();
  const auto head = read_head(0);
  const auto diffuser = diffuser_from(head);
  return {{"head", head},
          {"diffuser", diffuser.has_value() ? Json(*diffuser) : Json()},
          {"off_tile_seen", off_tile_seen_},
          {"calibrated", calibrated_types()},
          {"modes", calibrated_modes()},
          {"mode", current_mode_}};
}

Json I1ProHost::calibrate(const Json& command) {
  require_open();
  record_activity();
  drop_listening();
  const auto type = text_member(command, "type", "reflectance");
  std::vector<std::string> modes;
  if (type == "all") {
    for (const auto& t : TYPES) {
      for (const auto& mode : modes_of(t)) {
        if (std::find(modes.begin(), modes.end(), mode) == modes.end())
          modes.push_back(mode);
      }
    }
    if (modes.empty()) {
      throw SdkError(fmt::format(
          "this head offers no reflectance, emission or ambient mode (it lists {})",
          available_modes_.empty() ? std::string("nothing")
                                   : fmt::format("{}", fmt::join(available_modes_, ", "))));
    }
  } else {
    const auto mode = mode_for(type);
    set_mode(mode);
    modes.push_back(mode);
  }
  std::string at;
  for (const auto& mode : modes) {
    check_head_for_calibration();
    set_mode(mode);
    check(call([&](I1ProSdk& sdk) { return sdk.calibrate(device_); }),
          "Calibrate (" + mode + ") - is the head on its white tile, diffuser off?");
    at = clock_.now_iso();
    calibrations_[mode] = at;
  }
  off_tile_seen_ = false;
  head_value_.clear();
  head_read_at_ = 0;
  return {
      {"type", type},
      {"modes", modes},
      {"calibrated", calibrated_types()},
      {"calibrated_at", at},
      {"mode", modes.back()},
      {"next",
       type == "ambient" || type == "all" ? "attach the diffuser for the ambient reading" : ""}};
}

HandlerResult I1ProHost::measure(const Json& command) {
  require_open();
  record_activity();
  drop_listening();
  const auto type = text_member(command, "type", "emission");
  const auto mode = mode_for(type);
  set_mode(mode);
  listen_type_ = type;
  if (!mode_calibrated(mode)) {
    throw SdkError("calibrate first: no " + type + " calibration in this session");
  }
  check_head_for_measure(type);
  if (text_member(command, "trigger", "now") == "button") {
    if (wait_.has_value())
      throw SdkError("a button wait is already pending - cancel it first");
    const double timeout = number_member(command, "timeout").value_or(DEFAULT_BUTTON_TIMEOUT_SEC);
    Wait wait;
    wait.id = command.contains("id") ? command["id"] : Json();
    wait.type = type;
    wait.deadline = clock_.monotonic() + timeout;
    wait.last = false;
    wait_ = std::move(wait);
    return DEFERRED;
  }
  return capture(type);
}

Json I1ProHost::capture(const std::string& type) {
  ++counter_;
  const double start = clock_.monotonic();
  check(call([&](I1ProSdk& sdk) { return sdk.trigger(device_); }),
        "TriggerMeasurement (" + type + ")");
  auto conditions = split_list(
      call([&](I1ProSdk& sdk) { return sdk.opt(device_, "AvailableResultIndexesKey"); }));
  if (conditions.empty())
    conditions = {"M0"};
  const auto read_spectrum = [&](const std::string& condition) {
    call([&](I1ProSdk& sdk) { return sdk.set_option(device_, "ResultIndexKey", condition); });
    I1ProSpectrum buffer{};
    check(call([&](I1ProSdk& sdk) { return sdk.get_spectrum(device_, buffer, 0); }),
          "GetSpectrum " + condition);
    return Spectrum(buffer.begin(), buffer.end());
  };
  Json record;
  if (type == "reflectance") {
    ConditionSpectra spectra;
    for (const auto& condition : conditions) {
      spectra.emplace_back(condition, read_spectrum(condition));
    }
    record = reflectance_result(color(), spectra);
  } else {
    record = light_result(color(), type, read_spectrum(conditions.front()));
  }
  record["mode"] = current_mode_;
  record["serial_number"] = info_.value("serial_number", "");
  return stamp_reading(std::move(record), counter_, start, clock_);
}

Json I1ProHost::cancel(const Json& /*command*/) {
  if (!wait_.has_value() || wait_->listening)
    return {{"cancelled", false}};
  finish_wait({{"ok", false}, {"error", "cancelled"}});
  return {{"cancelled", true}};
}

Json I1ProHost::listen(const Json& command) {
  std::optional<std::string> type;
  const auto it = command.find("type");
  if (it != command.end() && !it->is_null()) {
    type = it->is_string() ? it->get<std::string>() : it->dump();
    if (!is_type(*type)) {
      throw unknown_type(*type);
    }
  }
  drop_listening();
  listen_type_ = type;
  return {{"listening", type.has_value() ? Json(*type) : Json()}};
}

Json I1ProHost::ommi(const Json& command) {
  return ommi_reference(color(), command);
}

void I1ProHost::close(const Json& /*record*/) {
  release();
}

void I1ProHost::release() {
  drop_listening();
  if (wait_.has_value())
    finish_wait({{"ok", false}, {"error", "device closed"}});
  if (open_) {
    try {
      std::lock_guard guard(binding_->lock());
      binding_->close_device(device_);
      binding_->set_global("Reset", "All");
    } catch (const std::exception& e) {
      log_->debug("close failed: {}", e.what());
    }
    binding_.reset();
  }
  open_ = false;
  device_ = 0;
  device_list_.clear();
  current_mode_.clear();
  calibrations_.clear();
}

// ---- waits ----

void I1ProHost::drop_listening() {
  if (wait_.has_value() && wait_->listening)
    wait_.reset();
}

void I1ProHost::finish_wait(Json result) {
  if (!wait_.has_value())
    return;
  Wait wait = std::move(*wait_);
  wait_.reset();
  send_wait_result(wait, std::move(result));
}

void I1ProHost::send_wait_result(const Wait& wait, Json result) {
  if (!send_)
    return;
  if (wait.listening) {
    if (!result.contains("type"))
      result["type"] = wait.type;
    send_(button_event(result));
    return;
  }
  if (!result.contains("cmd"))
    result["cmd"] = "measure";
  if (!wait.id.is_null())
    result["id"] = wait.id;
  send_(result);
}

void I1ProHost::poll_button() {
  if (wait_->deadline.has_value() && clock_.monotonic() > *wait_->deadline) {
    finish_wait({{"ok", false}, {"error", "no button press within the timeout"}});
    return;
  }
  int status = 0;
  try {
    status = call([&](I1ProSdk& sdk) { return sdk.button_status(device_); });
  } catch (const std::exception& e) {
    if (wait_->listening)
      listen_type_.reset();
    finish_wait({{"ok", false}, {"error", std::string("button poll failed: ") + e.what()}});
    return;
  }
  const bool down = status == E_BUTTON_IS_PRESSED;
  if (!down || wait_->last) {
    wait_->last = down;
    return;
  }
  // A new press. The wait leaves its slot before the capture, so that a capture which
  // releases the instrument still reports its own failure to whoever waits.
  Wait wait = std::move(*wait_);
  wait_.reset();
  Json result;
  try {
    if (wait.listening && calibrated_for(wait.type) != true) {
      throw SdkError("calibrate first: no " + wait.type + " calibration in this session");
    }
    set_mode(mode_for(wait.type));
    if (wait.listening)
      check_head_for_measure(wait.type);
    result = {{"ok", true}};
    const auto reading = capture(wait.type);
    for (const auto& [key, value] : reading.items())
      result[key] = value;
  } catch (const std::exception& e) {
    result = {{"ok", false}, {"error", error_text(e)}};
  }
  record_activity();
  send_wait_result(wait, std::move(result));
}

void I1ProHost::idle_tick() {
  pump_(0.01);
  if (open_) {
    try {
      read_head(1.0);
    } catch (const std::exception& e) {
      log_->debug("head poll failed: {}", e.what());
    }
  }
  if (open_ && !wait_.has_value() && listen_type_.has_value()) {
    Wait wait;
    wait.type = *listen_type_;
    wait.last = true;
    wait.listening = true;
    wait_ = std::move(wait);
  }
  if (wait_.has_value() && open_)
    poll_button();
  const bool measure_wait = wait_.has_value() && !wait_->listening;
  if (open_ && !measure_wait && clock_.monotonic() - last_activity_ > IDLE_CLOSE_SEC) {
    log_->info("auto-closing the head after {:.0f} s idle", IDLE_CLOSE_SEC);
    release();
    if (send_)
      send_({{"event", "closed"}, {"reason", fmt::format("idle {:.0f} s", IDLE_CLOSE_SEC)}});
  }
}

}  // namespace ov
