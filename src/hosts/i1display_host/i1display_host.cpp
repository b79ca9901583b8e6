// The i1Display host's commands: open with its display correction and keep-awake, measure
// with the diffuser rules, close, and the silent idle close.
#include "hosts/i1display_host/i1display_host.h"

#include <cmath>
#include <exception>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "hosts/common/common_commands.h"
#include "hosts/common/fields.h"
#include "hosts/common/identity_host.h"
#include "readings/readings.h"

namespace ov {

namespace {

constexpr const char* EMISSION = "emission";
constexpr const char* AMBIENT = "ambient";
constexpr double MAX_INDEX = 1e9;

// A driver's text trimmed; the empty text when missing.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim(*text)) : std::string();
}

// A driver property as text: trimmed, the empty text when missing or unreadable.
std::string property(const std::function<std::optional<std::string>()>& read) {
  try {
    return trimmed(read());
  } catch (const std::exception&) {
    return "";
  }
}

bool is_display(const Json& command) {
  const auto it = command.find("display");
  return it != command.end() && it->is_object();
}

// "manufacturer model product_code" of a display entry, for the log.
std::string display_name(const Json& display) {
  if (!display.is_object())
    return "no display";
  const auto member = [&](const char* key) {
    const auto it = display.find(key);
    if (it == display.end() || it->is_null())
      return std::string("?");
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  return fmt::format("{} {} {}", member("manufacturer"), member("model"), member("product_code"));
}

// A driver's number as the whole number pages are given; 0 when it is not finite.
long long whole(double value) {
  return std::isfinite(value) ? static_cast<long long>(value) : 0;
}

bool empty_record(const Json& record) {
  return record.is_null() || (record.is_object() && record.empty());
}

Json common_display_list() {
  return common_handlers().at("displays")(Json::object()).record().value("displays", Json());
}

}  // namespace

Json generic_correction() {
  return {{"kind", "generic CMF"}};
}

I1DisplayHost::I1DisplayHost(I1DisplayHostDeps deps)
    : factory_(std::move(deps.driver_factory)),
      list_displays_(deps.list_displays ? std::move(deps.list_displays) : common_display_list),
      clock_(deps.clock != nullptr ? *deps.clock : system_clock()),
      log_(deps.log ? deps.log : get_logger(I1DISPLAY_HOST_NAME)),
      correction_(generic_correction()),
      idle_(clock_, log_, "instrument", SHORT_IDLE_CLOSE_SEC),
      connection_(log_, [this] {
        try {
          close_instrument();
        } catch (const std::exception& e) {
          log_->debug("close after the instrument went: {}", e.what());
        }
      }) {
  keep_awake_ = deps.keep_awake ? std::move(deps.keep_awake) : system_keep_awake(log_, clock_);
}

I1DisplayHost::~I1DisplayHost() = default;

void I1DisplayHost::bind(SendFn /*send*/) {}

HandlerTable I1DisplayHost::handlers() {
  return {
      {"ping", [this](const Json& c) { return HandlerResult(ping(c)); }},
      {"hello", [this](const Json& c) { return HandlerResult(hello(c)); }},
      {"open", [this](const Json& c) { return HandlerResult(open(c)); }},
      {"measure", [this](const Json& c) { return HandlerResult(measure(c)); }},
      {"close",
       [this](const Json& c) {
         close(c);
         return HandlerResult(Json::object());
       }},
      {"displays", [](const Json& c) { return common_handlers().at("displays")(c); }},
  };
}

Json I1DisplayHost::ping(const Json& /*command*/) {
  return ping_record(I1DISPLAY_ROW);
}

Json I1DisplayHost::hello(const Json& /*command*/) {
  Json reply = {{"host", I1DISPLAY_HOST_NAME},
                {"version", I1DISPLAY_HOST_VERSION},
                {RUNTIME_KEY, runtime_version()},
                {"sdk", false},
                {"devices", Json::array()}};
  try {
    // A driver of its own, whatever instrument is open.
    const auto driver = factory_();
    reply["sdk"] = true;
    const auto listings = driver->enumerate();
    for (std::size_t i = 0; i < listings.size(); ++i) {
      const auto& listing = listings[i];
      reply["devices"].push_back({{"index", listing.index.value_or(static_cast<long long>(i))},
                                  {"product_name", trimmed(listing.product_name)},
                                  {"serial_number", trimmed(listing.serial_number)},
                                  {"firmware", trimmed(listing.firmware_version)}});
    }
  } catch (const std::exception& e) {
    log_->warn("hello: enumerate failed: {}", e.what());
    reply["devices"] = Json::array();
    reply["error_detail"] = e.what();
  }
  return reply;
}

Json I1DisplayHost::identity() const {
  return {{"product_name", property([this] { return driver_->product_name(); })},
          {"serial_number", property([this] { return driver_->serial_number(); })},
          {"firmware", property([this] { return driver_->firmware(); })}};
}

Json I1DisplayHost::open(const Json& command) {
  idle_.record_activity();
  if (open_)
    return {{"device", identity()}, {"already_open", true}};
  if (is_display(command))
    display_ = command["display"];
  const double index = whole_member(command, "index", 0);
  // A whole number no instrument list reaches is refused before it is made an integer.
  if (std::abs(index) > MAX_INDEX)
    throw RequestError(fmt::format("index must lie within +-{:.0f}, not {:g}", MAX_INDEX, index));
  open_instrument(static_cast<long long>(index));

  Json device = identity();
  device["correction"] = correction_;
  try {
    const int position = driver_->get_diffuser_position();
    const bool ambient = driver_->is_ambient_mode();
    device["diffuser_position"] = position;
    device["is_ambient"] = ambient;
  } catch (const std::exception& e) {
    log_->debug("diffuser not read at open: {}", e.what());
  }
  log_->info("opened {}", device.dump());
  return {{"device", device}};
}

void I1DisplayHost::open_instrument(long long index) {
  std::unique_ptr<I1DisplayDriver> driver;
  bool opened = false;
  try {
    driver = factory_();
    driver->open({{"index", index}});
    opened = true;
    keep_awake_->hold();
  } catch (const std::exception& e) {
    if (opened) {
      try {
        driver->close();
      } catch (const std::exception&) {
        // The open failed anyway; the instrument is released with the driver.
      }
    }
    throw RuntimeError(
        fmt::format("cannot open i1Display index {} ({}) - is it plugged in, is xrdd holding it?",
                    index, e.what()));
  }
  driver_ = std::move(driver);
  open_ = true;
  apply_correction();
}

void I1DisplayHost::apply_correction() {
  Json display = display_;
  if (display.is_null()) {
    try {
      const Json list = list_displays_();
      if (list.is_array() && list.size() == 1)
        display = list[0];
    } catch (const std::exception& e) {
      log_->debug("displays for the correction failed: {}", e.what());
    }
  }
  Json record = generic_correction();
  try {
    const auto answer = driver_->apply_display_correction(display);
    if (answer && !empty_record(*answer))
      record = *answer;
  } catch (const std::exception& e) {
    log_->warn("display correction failed; generic CMF\n{}", error_text(e));
    record = generic_correction();
    // The driver may still hold the correction loaded before: it is put back on the generic
    // functions, so that the record is what the readings are corrected with.
    try {
      const auto answer = driver_->apply_display_correction(Json());
      if (answer && !empty_record(*answer))
        record = *answer;
    } catch (const std::exception& again) {
      log_->warn("cannot put the generic functions back: {}", again.what());
    }
  }
  correction_ = std::move(record);
  log_->info("correction {} for {}", correction_.dump(), display_name(display));
}

void I1DisplayHost::driver_failed(const std::exception& e, const char* step) {
  connection_.release_if_gone(e.what(), fmt::format("{} failed: {}", step, e.what()));
  throw;
}

Json I1DisplayHost::measure(const Json& command) {
  idle_.record_activity();
  std::string type = text_member(command, "type", "");
  if (type.empty())
    type = EMISSION;
  // A new display changes the correction before anything else is checked.
  if (is_display(command) && command["display"] != display_) {
    display_ = command["display"];
    if (open_)
      apply_correction();
  }
  if (type != EMISSION && type != AMBIENT) {
    throw RuntimeError(fmt::format(
        "the i1Display measures emission (the display) and ambient light, not {}", type));
  }
  if (!open_)
    open_instrument(0);

  int position = 0;
  try {
    position = driver_->get_diffuser_position();
  } catch (const std::exception& e) {
    driver_failed(e, "get_diffuser_position");
  }
  if (type == AMBIENT && position == DIFFUSER_AWAY)
    throw RuntimeError("rotate the diffuser over the lens for an ambient reading");
  if (type == EMISSION && position == DIFFUSER_OVER) {
    throw RuntimeError(
        "rotate the diffuser away from the lens - a display reading through it would be "
        "meaningless");
  }
  keep_awake_->user_active();

  const long long seq = ++seq_;
  const double start = clock_.monotonic();
  I1DisplayReading reading;
  try {
    reading = type == AMBIENT ? driver_->measure_ambient_xyz() : driver_->measure_emission_xyz();
  } catch (const std::exception& e) {
    driver_failed(e, type == AMBIENT ? "measure_ambient_xyz" : "measure_emission_xyz");
  }
  const double end = clock_.monotonic();

  Json record = {{"type", type},
                 {"units", {{"Y", type == AMBIENT ? "lux" : "cd/m2"}}},
                 {"xyz", reading.xyz},
                 {"xy", reading.xy ? Json(*reading.xy) : Json()},
                 {"Y", reading.Y},
                 {"seq", seq},
                 {"sdk_call_sec", round_to(end - start, 4)},
                 {"host_time", round_to(end, 4)},
                 {"integration_time_sec", reading.integration_time_sec.value_or(0.0)},
                 {"is_ambient", reading.is_ambient.value_or(false)},
                 {"diffuser_position", whole(reading.diffuser_position.value_or(0))},
                 {"serial_number", trimmed(reading.serial_number)}};
  if (type == AMBIENT)
    record["illuminance_lux"] = reading.Y;
  else
    record["correction"] = empty_record(reading.correction) ? correction_ : reading.correction;
  return record;
}

void I1DisplayHost::close_instrument() {
  std::exception_ptr failure;
  if (open_ && driver_) {
    try {
      driver_->close();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  open_ = false;
  driver_.reset();
  // The keep-awake is given back even when the driver's close failed: the instrument is
  // forgotten either way, and the machine must not stay awake for nothing.
  keep_awake_->release();
  if (failure)
    std::rethrow_exception(failure);
}

void I1DisplayHost::close(const Json& /*record*/) {
  close_instrument();
}

void I1DisplayHost::idle_tick() {
  pump_(RUN_LOOP_SLICE_SEC);
  // Silent: the next measure reopens the instrument by itself.
  idle_.check(
      open_,
      [this] {
        try {
          close_instrument();
        } catch (const std::exception& e) {
          log_->warn("idle close: {}", e.what());
        }
      },
      SendFn());
}

}  // namespace ov
