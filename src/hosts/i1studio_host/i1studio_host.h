// The i1Studio host: the X-Rite i1Studio (Calibrite ColorChecker Studio) behind the i1Studio
// SDK binding. Its knob is read when a command needs it; its key is live while it is open.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "colorimetry/color.h"
#include "hosts/common/armed_wait.h"
#include "hosts/common/calibration_book.h"
#include "hosts/common/connection.h"
#include "hosts/common/idle_release.h"
#include "hosts/host_table.h"
#include "hosts/i1studio_host/i1studio_binding.h"
#include "runtime/host.h"
#include "runtime/run_loop_pump.h"

namespace ov {

// The host's row of the host table: its identity and serve options.
inline constexpr const HostRow& I1STUDIO_ROW = host_row("i1studio");
inline constexpr const char* I1STUDIO_HOST_NAME = I1STUDIO_ROW.link_name.data();
inline constexpr const char* I1STUDIO_HOST_VERSION = I1STUDIO_ROW.version.data();
inline constexpr const char* I1STUDIO_INSTRUMENT = I1STUDIO_ROW.instrument.data();
inline constexpr double I1STUDIO_POLL_SEC = I1STUDIO_ROW.poll_sec;

// Knob positions, as the SDK names them.
inline constexpr const char* KNOB_CALIBRATION = "WhiteTile";
inline constexpr const char* KNOB_MEASURING = "Substrate";
inline constexpr const char* KNOB_AMBIENT = "Ambient";
inline constexpr const char* KNOB_PROJECTOR = "Projector";

// The personality's entry: the host on the vendor SDK, or on the simulated instrument.
int i1studio_host_main(const std::vector<std::string>& args);

// The SDK mode a type measures and calibrates in, and the knob position it measures at.
std::string i1studio_mode(const std::string& type);
std::string i1studio_measure_position(const std::string& type);
// The operator's words for a knob position.
std::string knob_words(const std::string& position);

// What the host is given when it is made.
struct I1StudioHostDeps {
  I1StudioSdkFactory binding_factory;  // required
  ColorFactory color = load_color;     // called on first need, never for ping
  SendFn send;                         // replaced by bind(); sends nothing until then
  Clock* clock = nullptr;              // the system clock when null
  Logger log;                          // the host's logger when null
};

class I1StudioHost final : public Host {
 public:
  explicit I1StudioHost(I1StudioHostDeps deps);
  ~I1StudioHost() override;

  void bind(SendFn send) override;
  HandlerTable handlers() override;
  void idle_tick() override;
  void close(const Json& record) override;
  std::optional<bool> calibrated_for(const std::string& type) override;

  Json ping(const Json& command);
  Json hello(const Json& command);
  Json open(const Json& command);
  Json knob(const Json& command);
  Json calibrate(const Json& command);
  HandlerResult measure(const Json& command);
  Json cancel(const Json& command);
  Json listen(const Json& command);
  Json ommi(const Json& command);

 private:
  // Locks the binding for one call.
  template <typename F>
  auto call(F&& f);
  void require_open() const;
  // Passes 0; otherwise fails with "<step> failed (<code>): <SDK text>" (closing the host first
  // when the SDK says the instrument is gone).
  void check(int code, const std::string& step);
  // The SDK's text for its last error, white space collapsed; empty when it cannot be read.
  std::string sdk_error_text();
  [[noreturn]] void fail(int code, const std::string& step, const std::string& text);

  // The knob position now: "unknown" while closed, "Unknown" when unreadable.
  std::string read_knob();
  // Passes when the knob reads `wanted` or cannot be read; else tells the operator to turn it.
  void require_knob(const std::string& wanted, const std::string& purpose);
  // A seconds option as a whole number; null when empty, unreadable or negative.
  Json seconds_option(const char* key);

  Json calibrated_types() const;
  Json measure_positions() const;
  Json device_record();

  Json capture(const std::string& type);
  // Closes the device as `close` does.
  void release();
  void poll_button();
  void fire(const Wait& wait);
  const Color& color();

  I1StudioSdkFactory factory_;
  ColorFactory color_factory_;
  std::shared_ptr<const Color> color_;
  SendFn send_;
  Clock& clock_;
  Logger log_;

  std::unique_ptr<I1StudioSdk> binding_;
  bool open_ = false;
  Json info_ = Json::object();
  std::vector<std::string> available_modes_;
  CalibrationBook calibrations_;  // per type
  ArmedWait wait_;
  long long counter_ = 0;
  IdleRelease idle_;
  ConnectionWatch connection_;
  RunLoopPump pump_;
};

}  // namespace ov
