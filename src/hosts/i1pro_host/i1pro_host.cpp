// The i1Pro host's commands, device state, head checks and modes; the waits, the idle release
// and the calibration book come from the host kit.
#include "hosts/i1pro_host/i1pro_host.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "hosts/common/fields.h"
#include "hosts/common/identity_host.h"
#include "readings/readings.h"

namespace ov {

namespace {

// Turns the host's commands into SDK calls on one open instrument. open() picks a binding and a
// device and fills the state that later commands share: available modes, current mode,
// calibrations and what the head sensor last showed. A reading needs its mode set, a calibration
// for that mode and a fitting head; measure() then captures at once or arms a wait, which
// idle_tick() polls and fire() completes. release() ends the session, whether asked for by a
// command, by idleness or by a lost connection.
const std::vector<std::string> TYPES = name_list(I1PRO_ROW.types);

// The order within a list is the preference: the first mode the device also offers is the one used
// for the type.
const std::map<std::string, std::vector<std::string>>& type_modes() {
  static const std::map<std::string, std::vector<std::string>> modes = {
      {"reflectance", {"DualReflectanceSpot", "ReflectanceSpot"}},
      {"emission", {"EmissionSpot"}},
      {"ambient", {"AmbientLightSpot"}},
  };
  return modes;
}

constexpr const char* NO_DEVICE = "no device open - send open first";
constexpr const char* NOT_FOUND =
    "no i1Pro found - is it plugged in, is another program holding it?";

// "None" stands for no head, so it is dropped and a lone "None" gives an empty list, which callers
// test for.
std::vector<std::string> head_tokens(const std::string& head) {
  auto tokens = split_list(head, ';');
  std::erase(tokens, "None");
  return tokens;
}

bool has_token(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace

// A missing clock or logger falls back to the system clock and the host's own logger. connection_
// is handed release() as its callback.
I1ProHost::I1ProHost(I1ProHostDeps deps)
    : factory_(std::move(deps.binding_factory)),
      color_factory_(std::move(deps.color)),
      send_(std::move(deps.send)),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(I1PRO_HOST_NAME)),
      calibrations_(clock_),
      wait_(send_),
      idle_(clock_, log_, "head"),
      connection_(log_, [this] { release(); }) {}

I1ProHost::~I1ProHost() = default;

void I1ProHost::bind(SendFn send) {
  send_ = std::move(send);
}

// measure() is passed through unwrapped because it may answer DEFERRED; the others return plain
// JSON or, for close, nothing.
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

// Runs f with the binding's lock held. The mutex is not recursive, so f must not use call() or
// check() itself, and binding_ must be set, which holds from a successful open() until release().
template <typename F>
auto I1ProHost::call(F&& f) {
  std::lock_guard guard(binding_->lock());
  return f(*binding_);
}

void I1ProHost::require_open() const {
  if (!open_)
    throw SdkError(NO_DEVICE);
}

const Color& I1ProHost::color() {
  if (!color_)
    color_ = color_factory_();
  return *color_;
}

// Takes the result of a finished call(), because fetching the error text locks the binding again.
// If that fetch throws, the step and code are still reported, without the SDK's detail.
void I1ProHost::check(int code, const std::string& step) {
  if (code == 0)
    return;
  std::string text;
  try {
    text = call([](I1ProSdk& sdk) { return sdk.last_error_text(); });
  } catch (const std::exception&) {
    text.clear();
  }
  // Goes first so that a lost instrument is handled as such; the plain error below is for failures
  // where the connection remains.
  connection_.throw_if_gone(text, fmt::format("{} failed ({}): {}", step, code, text));
  throw SdkError(fmt::format("{} failed ({}): {}", step, code,
                             text.empty() ? "no detail from the SDK" : text));
}

// ---- head sensor ----

std::string I1ProHost::read_head(double max_age) {
  // "unknown" means there is no sensor to ask, and the head checks let it pass.
  if (!open_ || !info_.value("has_head_sensor", false))
    return "unknown";
  const double now = clock_.monotonic();
  // A max_age of 0 skips the cache and asks the device. With 1.0, a value read 0.4 s ago is
  // returned as it is.
  if (max_age > 0 && !head_value_.empty() && now - head_read_at_ < max_age)
    return head_value_;
  const auto read = [this] {
    return call([this](I1ProSdk& sdk) { return sdk.opt(device_, "DeviceHeadSensorKey"); });
  };
  std::string answer = read();
  // Up to two retries after an empty answer, three reads in all, with a pause before each retry.
  for (int retry = 0; retry < 2 && answer.empty(); ++retry) {
    clock_.sleep(HEAD_RETRY_PAUSE_SEC);
    answer = read();
  }
  // Still empty after the retries: stored as "None", so the cache test sees a value and
  // head_tokens() yields an empty list.
  if (answer.empty())
    answer = "None";
  head_value_ = answer;
  // Uses the time taken before the read, so pauses for retries count towards the value's age.
  head_read_at_ = now;
  const auto tokens = head_tokens(answer);
  // The white tile and the diffuser both read "Ambient". A head without that token therefore
  // proves that the instrument has left the tile, and a later "Ambient" can be taken as the
  // diffuser.
  if (!tokens.empty() && !has_token(tokens, "Ambient"))
    off_tile_seen_ = true;
  return answer;
}

// Three answers: false without "Ambient", true with it once the instrument was seen off the tile,
// and empty when there is no sensor or when tile and diffuser cannot be told apart.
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
  // Reads afresh, since the head may have been changed since the last poll. The read may also set
  // off_tile_seen_, which diffuser_from() uses below.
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
    // An empty optional does not equal true, so an undecided head falls through to the request to
    // lift the instrument.
    if (diffuser == true)
      return;
    if (!diffuser.has_value()) {
      throw SdkError(
          "lift the instrument off its calibration tile, then attach the diffuser - the tile "
          "reads the same as the diffuser on the head sensor");
    }
    throw SdkError("attach the ambient diffuser - the head sensor reports " + in_quotes(head));
  }
  // Refuses only a certain diffuser. An undecided head, as just after calibration with the
  // instrument still on its tile, passes.
  if (diffuser == true) {
    throw SdkError(fmt::format(
        "take the diffuser off for {} measurements - the head sensor reports {}, which is the "
        "diffuser or the white tile",
        type, in_quotes(head)));
  }
  if (has_token(tokens, "M3") && !has_token(tokens, "Ambient")) {
    throw SdkError(fmt::format("remove the polarizer (M3) head for {} measurements", type));
  }
}

// ---- modes and calibrations ----

std::vector<std::string> I1ProHost::modes_of(const std::string& type) const {
  std::vector<std::string> modes;
  // Walks the type's own list, so the result keeps its order of preference and not the device's.
  // The type must be a key of the map, as at() throws for others.
  for (const auto& mode : type_modes().at(type)) {
    if (std::find(available_modes_.begin(), available_modes_.end(), mode) !=
        available_modes_.end()) {
      modes.push_back(mode);
    }
  }
  return modes;
}

std::string I1ProHost::mode_for(const std::string& type) const {
  // Checked before modes_of(), whose map lookup would answer an unknown type with a bare
  // std::out_of_range.
  known_type(type, TYPES);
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
  // Recorded after the check, so a refused mode is sent again next time instead of being taken as
  // set.
  current_mode_ = mode;
}

// The same choice as mode_for(), but empty instead of an error when the type has no mode.
// Calibrations are stored by mode, and this is how a type finds its own.
std::optional<std::string> I1ProHost::entry_of(const std::string& type) const {
  const auto modes = modes_of(type);
  if (modes.empty())
    return std::nullopt;
  return modes.front();
}

Json I1ProHost::calibrated_types() const {
  return calibrations_.calibrated(TYPES, [this](const std::string& t) { return entry_of(t); });
}

Json I1ProHost::calibrated_modes() const {
  return calibrations_.entries(available_modes_);
}

std::optional<bool> I1ProHost::calibrated_for(const std::string& type) {
  // A closed device or an unknown type is plainly false, so the lookup below gets known types.
  if (!open_ || !is_known_type(type, TYPES))
    return false;
  return calibrations_.calibrated_for(type, [this](const std::string& t) { return entry_of(t); });
}

Json I1ProHost::device_record() {
  // Works on a copy: head and calibration change during a session and are not stored in info_.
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
  return ping_record(I1PRO_ROW);
}

Json I1ProHost::hello(const Json& /*command*/) {
  Json reply = {{"host", I1PRO_HOST_NAME},
                {"version", I1PRO_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()},
                {"sdk", Json::object()},
                {"devices", Json::array()}};
  // Reports on both generations: one that cannot be loaded gets its error in the reply, and the
  // loop goes on.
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
      // Locks the local binding directly, because call() works on binding_, which may be empty or
      // belong to the open device.
      std::lock_guard guard(binding->lock());
      if (binding->get_devices(devices) != 0)
        devices.clear();
    }
    reply["sdk"][key] = {{"loaded", true}, {"devices", devices.size()}};
    for (std::size_t i = 0; i < devices.size(); ++i) {
      reply["devices"].push_back({{"index", i}, {"generation", generation}});
    }
    // The reset is SDK-wide: while this host has a device open it would drop that device's
    // session and calibrations under the operator's feet, so it waits for the close.
    if (open_)
      continue;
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
  idle_.record_activity();
  // A repeated open keeps the device, mode and calibrations and returns a fresh record; index and
  // generation are not looked at.
  if (open_)
    return {{"device", device_record()}, {"already_open", true}};

  const double index = whole_member(command, "index", 0);
  const auto generation = text_member(command, "generation", "");
  // Without a choice of "2" or "3", both are tried, the newer first.
  std::vector<int> generations = {3, 2};
  if (generation == "2")
    generations = {2};
  if (generation == "3")
    generations = {3};

  // Holds the latest failure. If generation 3 fails to load and generation 2 has no device at the
  // index, the load error is what the user sees.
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
      // Compared as a double before the cast below, so a negative or huge index cannot wrap into a
      // valid one. With one device attached, 0 passes and 1 moves on to the next generation.
      if (index < 0 || index >= static_cast<double>(devices.size()))
        continue;
      code = binding->open_device(devices[static_cast<std::size_t>(index)]);
      // Fetched under the same lock as the failed call, so no other holder of the lock can replace
      // the SDK's last error in between.
      if (code != 0)
        text = binding->last_error_text();
    }
    if (code != 0) {
      error = fmt::format("OpenDevice failed ({}): {}", code, text);
      continue;
    }
    // The members are filled only for a device that opened; a binding that failed is destroyed at
    // the end of its turn. The guard above has ended by now, so no lock is held during the move.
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
  // Must come before modes_of() is used below, which filters by this list.
  available_modes_ = split_list(opt("AvailableMeasurementModes"), ';');
  std::array<char, 256> buffer{};
  const int global_code = call([&](I1ProSdk& sdk) { return sdk.get_global("SDKVersion", buffer); });
  // Forces an end to the text even if the SDK filled all 256 characters.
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
  // A new session starts uncalibrated, and the empty mode makes the next set_mode() reach the
  // device.
  calibrations_.clear();
  current_mode_.clear();
  log_->info("opened {}", info_.dump());
  return {{"device", device_record()}};
}

Json I1ProHost::head(const Json& /*command*/) {
  require_open();
  // Read before the rest, since it can set off_tile_seen_, on which the diffuser answer and the
  // reply both depend.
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
  idle_.record_activity();
  wait_.drop_listening();
  const auto type = text_member(command, "type", "reflectance");
  std::vector<std::string> modes;
  if (type == "all") {
    for (const auto& t : TYPES) {
      for (const auto& mode : modes_of(t)) {
        // Keeps a mode from being calibrated twice if two types share it.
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
    // Repeated for each mode, because the head can be changed while a longer run is under way.
    check_head_for_calibration();
    set_mode(mode);
    check(call([&](I1ProSdk& sdk) { return sdk.calibrate(device_); }),
          "Calibrate (" + mode + ") - is the head on its white tile, diffuser off?");
    // Stamped straight after each success, so if a later mode fails, the earlier ones stay
    // calibrated. The reply carries the time of the last.
    at = calibrations_.stamp(mode);
  }
  // The instrument now sits on its tile, which reads like the diffuser, so it must be seen off the
  // tile again before "Ambient" counts as the diffuser. Clearing the cached head makes the next
  // poll ask the device.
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
  idle_.record_activity();
  wait_.drop_listening();
  const auto type = text_member(command, "type", "emission");
  const auto mode = mode_for(type);
  set_mode(mode);
  wait_.set_listen_type(type);
  // Looked up by mode, not by type. The mode was already switched above, so it stays changed when
  // this throws.
  if (!calibrations_.has(mode)) {
    throw SdkError("calibrate first: no " + type + " calibration in this session");
  }
  check_head_for_measure(type);
  if (text_member(command, "trigger", "now") == "button") {
    // One button wait at a time: a second request is refused instead of replacing the first.
    if (wait_.measure_pending())
      throw SdkError(WAIT_PENDING);
    const double timeout = number_member(command, "timeout").value_or(DEFAULT_BUTTON_TIMEOUT_SEC);
    // Keeps the command's id, or null, with the wait, since the answer goes out later through
    // fire(). The deadline is on the monotonic clock, as is the time poll_button() passes in.
    wait_.arm_measure(command.contains("id") ? command["id"] : Json(), type,
                      clock_.monotonic() + timeout);
    return DEFERRED;
  }
  return capture(type);
}

Json I1ProHost::capture(const std::string& type) {
  // Counts attempts: a failed measurement uses up a number too, so the numbers in readings can
  // have gaps.
  ++counter_;
  const double start = clock_.monotonic();
  check(call([&](I1ProSdk& sdk) { return sdk.trigger(device_); }),
        "TriggerMeasurement (" + type + ")");
  auto conditions = split_list(
      call([&](I1ProSdk& sdk) { return sdk.opt(device_, "AvailableResultIndexesKey"); }), ';');
  // Makes sure there is at least one condition, which front() below needs.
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
    // Reflectance keeps a spectrum for every condition from the one measurement; emission and
    // ambient use the first condition alone.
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
  return {{"cancelled", wait_.cancel()}};
}

Json I1ProHost::listen(const Json& command) {
  std::optional<std::string> type;
  const auto it = command.find("type");
  // A missing or null type switches listening off. A named one is checked before anything is
  // dropped, so a bad name leaves the current listening in place.
  if (it != command.end() && !it->is_null()) {
    type = known_type(text_member(command, "type", ""), TYPES);
  }
  wait_.drop_listening();
  wait_.set_listen_type(type);
  return {{"listening", type.has_value() ? Json(*type) : Json()}};
}

Json I1ProHost::ommi(const Json& command) {
  return ommi_reference(color(), command);
}

void I1ProHost::close(const Json& /*record*/) {
  release();
}

// Can be called repeatedly: with nothing open it just clears state. A failure while closing is
// logged and not thrown, so the host ends up closed even when the instrument has been unplugged.
void I1ProHost::release() {
  wait_.close();
  if (open_) {
    try {
      std::lock_guard guard(binding_->lock());
      binding_->close_device(device_);
      binding_->set_global("Reset", "All");
    } catch (const std::exception& e) {
      log_->debug("close failed: {}", e.what());
    }
    // Done after the guard's block has ended, because the mutex lives inside the binding and must
    // not be destroyed while locked.
    binding_.reset();
  }
  open_ = false;
  device_ = 0;
  device_list_.clear();
  current_mode_.clear();
  calibrations_.clear();
}

// ---- the key and the idle release ----

void I1ProHost::poll_button() {
  const auto poll = wait_.poll(clock_.monotonic(), [this] {
    return call([this](I1ProSdk& sdk) { return sdk.button_status(device_); }) ==
           E_BUTTON_IS_PRESSED;
  });
  // The key read is often the first to find the instrument unplugged.
  if (poll.failure.has_value())
    connection_.release_if_gone(*poll.failure, "button poll failed: " + *poll.failure);
  if (poll.fired.has_value())
    fire(*poll.fired);
}

void I1ProHost::fire(const Wait& wait) {
  // A listening wait gets the checks that measure() would have made, calibration first and then
  // the head, before the capture.
  auto result = fired_result([&] {
    // A measure wait passed these checks when it was armed.
    if (wait.listening && calibrated_for(wait.type) != true) {
      throw SdkError("calibrate first: no " + wait.type + " calibration in this session");
    }
    set_mode(mode_for(wait.type));
    if (wait.listening)
      check_head_for_measure(wait.type);
    return capture(wait.type);
  });
  // Counts the key press as activity, so the idle time starts again from this reading.
  idle_.record_activity();
  wait_.deliver(wait, std::move(result));
}

void I1ProHost::idle_tick() {
  pump_(0.01);
  if (open_) {
    try {
      // The value itself is not used: the poll is there to notice the instrument leaving its tile
      // between commands. The 1.0 lets quick ticks reuse the cached head for up to a second.
      read_head(1.0);
    } catch (const std::exception& e) {
      log_->debug("head poll failed: {}", e.what());
    }
  }
  wait_.arm_listening_if_due(open_);
  // The key can be read only through an open binding, so an armed wait alone is not enough.
  if (wait_.armed() && open_)
    poll_button();
  // A pending button measurement holds off the idle release, so the device is not closed while the
  // user is still expected to press the key.
  idle_.check(
      open_ && !wait_.measure_pending(), [this] { release(); }, send_);
}

}  // namespace ov
