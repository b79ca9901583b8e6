// The patch session. Every wait polls: answers at most 0.1 s at a time, the operator's
// confirmation every 50 ms, the settle time every 20 ms, so that Esc is noticed within those.
#include "display_patch/session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <thread>

#include <fmt/chrono.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/logging.h"
#include "base/members.h"
#include "display_patch/display_match.h"
#include "display_patch/os_profile.h"
#include "display_patch/painter_launch.h"
#include "display_patch/painter_protocol.h"
#include "platform/places.h"
#include "platform/system.h"
#include "runtime/hooks.h"

namespace ov {

namespace pp = painter_protocol;

namespace {

Logger log() {
  return get_logger("display_patch");
}

// True for a member that is present and not null, false, 0 or empty.
bool truthy(const Json& value) {
  if (value.is_null())
    return false;
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number())
    return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object())
    return !value.empty();
  return true;
}

bool empty_value(const Json& value) {
  return value.is_null() ||
         ((value.is_array() || value.is_string() || value.is_object()) && value.empty());
}

// The first two elements of `value` as numbers, each clamped to low..high; nothing when
// `value` is not a sequence of at least two numbers.
std::optional<std::array<double, 2>> pair(const Json& value, double low, double high) {
  if (!value.is_array() || value.size() < 2)
    return std::nullopt;
  const auto x = lenient_number(value[0]);
  const auto y = lenient_number(value[1]);
  if (!x || !y)
    return std::nullopt;
  return std::array<double, 2>{std::clamp(*x, low, high), std::clamp(*y, low, high)};
}

// Three device values 0..1, each clamped; an element that is not a number fails the command.
std::array<double, 3> device_values(const Json& value, const char* key) {
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = lenient_number(value[i]);
    if (!v)
      throw RequestError(
          fmt::format("{} values must be numbers, not {}", key, excerpt_json(value[i])));
    out[i] = std::clamp(*v, 0.0, 1.0);
  }
  return out;
}

int whole_code(double fraction) {
  // Halves go to the even neighbour (the default rounding mode).
  return static_cast<int>(std::nearbyint(fraction * 255.0));
}

// The first `count` characters of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      ++end;
  }
  return text.substr(0, end);
}

std::string new_run_id() {
  std::random_device random;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const auto word = random();
    for (std::size_t j = 0; j < 4; ++j)
      bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hex_lower(bytes);
}

Json position_json(const std::optional<Position>& p) {
  return p ? Json::array({(*p)[0], (*p)[1]}) : Json();
}

std::string device_text(const Json& entry) {
  const Json& device = member(entry, "device");
  if (device.is_null())
    return "";
  return device.is_string() ? device.get<std::string>() : device.dump();
}

const Handler* host_handler(const char* name) {
  const auto it = HOST_HANDLERS.find(name);
  return it == HOST_HANDLERS.end() || !it->second ? nullptr : &it->second;
}

// Whether patch_open must calibrate: only a host that tells its calibrations and can
// calibrate, when its emission calibration is not valid now (or it cannot say).
bool calibration_needed() {
  if (!CALIBRATED || host_handler("calibrate") == nullptr)
    return false;
  try {
    const std::optional<bool> valid = CALIBRATED("emission");
    return valid.has_value() && !*valid;
  } catch (const std::exception&) {
    return true;
  }
}

Json emission_request(const std::optional<Json>& display) {
  return Json{{"type", "emission"}, {"display", display.value_or(Json())}};
}

Json measure_once(const Json& request) {
  return MEASURE(request).record();
}

}  // namespace

SessionOptions SessionOptions::system() {
  SessionOptions options;
  options.painter_command = [](const std::vector<std::string>& args) {
    std::error_code error;
    std::filesystem::path folder =
        std::filesystem::weakly_canonical(executable_path(), error).parent_path();
    if (error || folder.empty())
      folder = program_dir();
    return ov::painter_command(args, folder);
  };
  options.displays = live_displays;
  options.profile_bytes = os_profile_bytes;
  options.support_folder = tessaline_support_dir();
  options.gdi_painter = system_painter_is_gdi();
  return options;
}

Session::Session(SessionOptions options)
    : options_(std::move(options)), positions_(options_.support_folder / POSITIONS_FILE) {}

Session::~Session() {
  close();
}

void Session::close() {
  if (painter) {
    painter->quit();
    painter.reset();
  }
}

double Session::epoch_seconds() const {
  if (options_.epoch_seconds)
    return options_.epoch_seconds();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Session::now_iso() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

void Session::save_position(const std::optional<Position>& where) {
  positions_.save(display_key(display.value_or(Json())), where);
}

Json Session::patch_open(const Json& command) {
  // 1-2. A new painter each time; the display must be attached now.
  close();
  const Json live = resolve_display(member(command, "display"), options_.displays());
  const std::string key = display_key(live);

  // 3-4. The disc, the operator's time, and where the disc starts: an explicit position, else
  // none when a shift is given (it wins over the remembered place), else the remembered place.
  const auto mm = pair(member(command, "patch_mm"), 5.0, 400.0).value_or(DEFAULT_PATCH_MM);
  const Json& shift_value = member(command, "shift_mm");
  const auto shift = pair(shift_value, -1000.0, 1000.0).value_or(std::array<double, 2>{0, 0});
  const double wait_s = number_member(command, "wait_s").value_or(DEFAULT_WAIT_S);
  std::optional<Position> start = pair(member(command, "position"), 0.0, 1.0);
  if (!start && empty_value(shift_value))
    start = positions_.load(key);
  std::string caption = text_member(command, "caption", "");
  if (caption.empty())
    caption = PLACE_TEXT;

  // 5. Start the painter.
  const std::vector<std::string> args =
      pp::painter_command_args(device_text(live), mm, shift, start);
  painter = std::make_unique<Painter>(options_.painter_command(args), options_.timing);
  display = live;
  Painter& p = *painter;

  // 6. Any failure from here on closes the painter before it is reported: no window is left.
  Json info = Json::object();
  Json calibration;
  try {
    const std::string ready = p.wait_for("ready", options_.timing.ready);
    if (!ready.empty()) {
      std::optional<Json> parsed = decode_json(ready, JsonLimits{64, 200000});
      if (!parsed || !parsed->is_object())
        throw PatchError("the patch window's ready line holds no info record: " + excerpt(ready));
      info = std::move(*parsed);
    }
    p.ask(pp::rgb_command(0, 0, 0), "painted");
    if (wait_s > 0 && calibration_needed())
      calibration = calibrate_in_window(p, wait_s);
    p.ready_pressed().clear();
    confirm_placement(p, wait_s, caption, true, wait_s > 0);
    if (const auto reported = p.position())
      positions_.save(key, reported);
  } catch (...) {
    close();
    throw;
  }

  // 7. The new run.
  run_id = new_run_id();
  shown = 0;
  surround = {0, 0, 0};
  whites.clear();
  last_seq.reset();
  repeats = 0;
  correction.reset();
  instrument_serial.clear();
  painter_info = info;
  os_profile = ov::os_profile(live, options_.profile_bytes(live));
  runs[run_id] = RunRecord{key, 0, now_iso()};
  if (const auto reported = p.position())
    position = reported;
  else if (const auto from_info = pair(member(info, "position"), -1e300, 1e300))
    position = from_info;
  else
    position = start;

  // 8. The reply.
  Json reply = Json::object();
  reply["run_id"] = run_id;
  reply["ready"] = wait_s > 0;
  reply["display"] = live;
  reply["painter"] = info;
  reply["position"] = position_json(position);
  reply["os_profile"] = os_profile;
  reply["calibration"] = calibration;
  return reply;
}

Json Session::patch_move(const Json& command) {
  if (!painter)
    throw PatchError(std::string(NO_WINDOW_TEXT));
  const auto to = pair(member(command, "position"), 0.0, 1.0);
  if (!to)
    throw PatchError("position is [fx, fy], fractions of the screen from its top-left");
  // The operator's time matters only when asked to confirm.
  const bool confirm = truthy(member(command, "confirm"));
  const double wait_s =
      confirm ? number_member(command, "wait_s").value_or(DEFAULT_WAIT_S) : DEFAULT_WAIT_S;
  Painter& p = *painter;
  p.ask(pp::move_command((*to)[0], (*to)[1]), "moved");
  p.set_position(*to);
  if (confirm) {
    // The operator may drag or nudge the disc meanwhile.
    p.ready_pressed().clear();
    p.ask(pp::rgb_command(0, 0, 0), "painted");
    confirm_placement(p, wait_s, PLACE_TEXT);
  }
  position = p.position();
  save_position(position);
  return Json{{"run_id", run_id}, {"position", position_json(position)}};
}

Json Session::patch_show(const Json& command) {
  // 1-3. Check what can be checked before the operator is asked for anything.
  if (!painter)
    throw PatchError(std::string(NO_WINDOW_TEXT));
  const Json& rgb_value = member(command, "rgb");
  if (!rgb_value.is_array() || rgb_value.size() != 3)
    throw PatchError("rgb is three device values 0..1");
  const std::array<double, 3> rgb = device_values(rgb_value, "rgb");
  std::array<double, 3> codes{};
  for (std::size_t i = 0; i < 3; ++i)
    codes[i] = options_.gdi_painter ? whole_code(rgb[i]) : rgb[i] * 255.0;
  const double settle_value = number_member(command, "settle_ms").value_or(DEFAULT_SETTLE_MS);
  const int settle_ms =
      static_cast<int>(std::clamp(std::trunc(settle_value), 0.0, double(MAX_SETTLE_MS)));
  Painter& p = *painter;

  // 4. A pending re-placement comes first; the operator's time is read only for it.
  if (needs_placement)
    place_again(p, number_member(command, "wait_s").value_or(DEFAULT_WAIT_S));
  // A placement that ended without its confirmation may have left the cross or a caption
  // behind: nothing is painted for measuring with them showing.
  if (placing)
    end_placing(p);

  // 5-6. The surround, checked only now, and sent only when it changed.
  const Json& surround_value = member(command, "surround");
  Codes surround_codes{0, 0, 0};
  if (!empty_value(surround_value)) {
    if (!surround_value.is_array() || surround_value.size() != 3)
      throw PatchError("surround is three device values 0..1");
    const std::array<double, 3> values = device_values(surround_value, "surround");
    for (std::size_t i = 0; i < 3; ++i)
      surround_codes[i] = whole_code(values[i]);
  }
  if (surround_codes != surround) {
    p.ask(pp::surround_command(surround_codes[0], surround_codes[1], surround_codes[2]),
          "surround");
    surround = surround_codes;
  }

  // 7. The patch.
  const std::string painted = p.ask(pp::rgb_command(codes[0], codes[1], codes[2]), "painted");
  const auto first_word = painted.substr(0, painted.find_first_of(" \t"));
  const double painted_at = lenient_number(Json(first_word)).value_or(0.0);

  // 8. The settle time, waited here rather than in the page, whose timers a browser slows.
  Clock& host_clock = clock();
  const double settle_end = host_clock.monotonic() + settle_ms / 1000.0;
  for (double left = settle_ms / 1000.0; left > 0; left = settle_end - host_clock.monotonic()) {
    if (p.closed())
      throw PatchError(std::string(STOPPED_TEXT));
    host_clock.sleep(std::min(left, options_.settle_poll.count()));
  }

  // 9-10. Count it and tell the page what was painted.
  ++shown;
  if (const auto it = runs.find(run_id); it != runs.end())
    it->second.shown = shown;
  Json painted_rgb = Json::array();
  for (std::size_t i = 0; i < 3; ++i)
    painted_rgb.push_back(options_.gdi_painter ? codes[i] / 255.0 : rgb[i]);
  Json painted_surround = Json::array();
  for (const int code : surround_codes)
    painted_surround.push_back(code / 255.0);
  Json reply = Json::object();
  reply["run_id"] = run_id;
  reply["rgb"] = painted_rgb;
  reply["painted"] = painted_at;
  reply["settled_ms"] = settle_ms;
  reply["index"] = shown;
  reply["surround"] = painted_surround;
  return reply;
}

Json Session::patch_close(const Json& /*command*/) {
  int count = 0;
  if (const auto it = runs.find(run_id); it != runs.end())
    count = it->second.shown;
  close();
  return Json{{"run_id", run_id}, {"shown", count}};
}

std::chrono::steady_clock::time_point placement_deadline(std::chrono::steady_clock::time_point now,
                                                         double wait_s) {
  // Clamped before the conversion: nanoseconds overflow from about 9.2e9 s.
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   Seconds(std::clamp(wait_s, 0.0, MAX_WAIT_S)));
}

void Session::wait_for_placement(Painter& p, double wait_s) {
  const auto deadline = placement_deadline(std::chrono::steady_clock::now(), wait_s);
  while (!p.ready_pressed().is_set()) {
    if (p.closed())
      throw PatchError(std::string(STOPPED_TEXT));
    if (std::chrono::steady_clock::now() >= deadline)
      throw PatchError(
          fmt::format("nobody confirmed the instrument's placement within {:.0f} s", wait_s));
    std::this_thread::sleep_for(options_.confirm_poll);
  }
}

void Session::confirm_placement(Painter& p, double wait_s, const std::string& caption, bool mark,
                                bool wait) {
  placing = true;
  try {
    if (mark)
      p.ask(pp::mark_command(true), "mark");
    p.ask(pp::text_command(caption, dialect()), "text");
    if (wait)
      wait_for_placement(p, wait_s);
  } catch (...) {
    end_placing_quietly(p);
    throw;
  }
  end_placing(p);
}

void Session::end_placing(Painter& p) {
  p.ask(pp::mark_command(false), "mark");
  p.ask(pp::text_command(""), "text");
  placing = false;
}

void Session::end_placing_quietly(Painter& p) noexcept {
  // After Esc or with a painter that stopped answering this fails too; `placing` then stays set
  // and the next patch tries again.
  try {
    end_placing(p);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the first error matters
  }
}

void Session::place_again(Painter& p, double wait_s, const std::string& caption) {
  p.ready_pressed().clear();
  p.ask(pp::rgb_command(0, 0, 0), "painted");
  confirm_placement(p, wait_s, caption.empty() ? PLACE_TEXT : caption);
  needs_placement = false;
  surround = SURROUND_UNKNOWN;
  if (const auto reported = p.position()) {
    position = reported;
    save_position(reported);
  }
}

Json Session::calibrate_in_window(Painter& p, double wait_s) {
  p.ask(pp::rgb_command(0, 0, 0), "painted");
  p.ask(pp::mark_command(false), "mark");
  std::string caption = CALIBRATE_TEXT;
  std::string last_error;
  for (int attempt = 1; attempt <= CALIBRATION_ATTEMPTS; ++attempt) {
    // The operator's part: a failure here (Esc, a timeout) ends the calibration at once.
    p.ready_pressed().clear();
    placing = true;
    try {
      p.ask(pp::text_command(caption, dialect()), "text");
      wait_for_placement(p, wait_s);
      p.ask(pp::text_command(CALIBRATING_TEXT, dialect()), "text");
    } catch (...) {
      end_placing_quietly(p);
      throw;
    }
    // The instrument's part, tried again after a failure.
    try {
      if (const Handler* open = host_handler("open"))
        (*open)(Json::object());
      const Handler* calibrate = host_handler("calibrate");
      if (calibrate == nullptr)
        throw PatchError("this host cannot calibrate");
      Json result = (*calibrate)(Json{{"type", "emission"}}).record();
      p.ask(pp::text_command(""), "text");
      placing = false;
      return result.is_object() ? result : Json::object();
    } catch (const std::exception& e) {
      last_error = e.what();
      log()->info("calibration attempt failed: {}", last_error);
      caption = fmt::format(
          "Calibration failed ({}). Put the instrument on its calibration cap or tile, then "
          "press Space to try again.   Esc stops.",
          first_characters(last_error, 120));
    }
  }
  end_placing_quietly(p);
  throw PatchError(fmt::format("the emission calibration failed {} times: {}", CALIBRATION_ATTEMPTS,
                               last_error));
}

Json Session::measure_calibrated(const Json& request, const Json& show) {
  std::string wants;
  try {
    return measure_once(request);
  } catch (const std::exception& e) {
    std::string lower = e.what();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("calibrat") == std::string::npos || host_handler("calibrate") == nullptr)
      throw;
    wants = e.what();
  }
  log()->info("the instrument wants a calibration: {}", wants);
  Painter& p = *painter;
  calibrate_in_window(p, DEFAULT_WAIT_S);
  p.ready_pressed().clear();
  confirm_placement(p, DEFAULT_WAIT_S, PLACE_TEXT);
  surround = SURROUND_UNKNOWN;
  patch_show(show);
  return measure_once(request);
}

void Session::read_show(const std::array<double, 3>& rgb, int settle_ms) {
  patch_show(Json{{"rgb", Json::array({rgb[0], rgb[1], rgb[2]})}, {"settle_ms", settle_ms}});
}

Json Session::read(const std::array<double, 3>& rgb, int settle_ms,
                   const std::array<double, 3>& surround_values) {
  const Json show{
      {"rgb", Json::array({rgb[0], rgb[1], rgb[2]})},
      {"settle_ms", settle_ms},
      {"surround", Json::array({surround_values[0], surround_values[1], surround_values[2]})}};
  patch_show(show);
  if (!MEASURE)
    throw PatchError("this host has no emission measurement for display checks");
  const Json request = emission_request(display);
  const auto check = [](const Json& reading) {
    if (!reading.is_object() || !reading.contains("xyz"))
      throw PatchError("the instrument gave no emission reading");
  };
  Json reading = measure_calibrated(request, show);
  check(reading);
  // The previous reading delivered twice: measure once more, without a further test.
  const Json& seq = member(reading, "seq");
  if (!seq.is_null() && last_seq && *last_seq == seq) {
    ++repeats;
    reading = measure_once(request);
    check(reading);
  }
  const Json& final_seq = member(reading, "seq");
  last_seq = final_seq.is_null() ? std::nullopt : std::optional<Json>(final_seq);
  if (const Json& c = member(reading, "correction"); !c.is_null())
    correction = c;
  if (const Json& serial = member(reading, "serial_number");
      serial.is_string() && !serial.get_ref<const std::string&>().empty())
    instrument_serial = serial.get<std::string>();
  return reading;
}

}  // namespace ov
