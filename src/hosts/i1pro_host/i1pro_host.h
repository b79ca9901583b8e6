// The i1Pro host: i1Pro 2 and i1Pro 3 spectrophotometers behind the i1Pro SDK binding.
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
#include "hosts/i1pro_host/i1pro_binding.h"
#include "runtime/host.h"
#include "runtime/run_loop_pump.h"

namespace ov {

// The host's row of the host table: its identity and serve options.
inline constexpr const HostRow& I1PRO_ROW = host_row("i1pro");
inline constexpr const char* I1PRO_HOST_NAME = I1PRO_ROW.link_name.data();
inline constexpr const char* I1PRO_HOST_VERSION = I1PRO_ROW.version.data();
inline constexpr const char* I1PRO_INSTRUMENT = I1PRO_ROW.instrument.data();
inline constexpr double BUTTON_POLL_SEC = I1PRO_ROW.poll_sec;
inline constexpr double HEAD_RETRY_PAUSE_SEC = 0.15;

// The personality's entry: the host on the vendor SDK, or on the simulated instrument.
int i1pro_host_main(const std::vector<std::string>& args);

// What the host is given when it is made.
struct I1ProHostDeps {
  I1ProSdkFactory binding_factory;  // required
  ColorFactory color = load_color;  // called on first need, never for ping
  SendFn send;                      // replaced by bind(); sends nothing until then
  Clock* clock = nullptr;           // the system clock when null
  Logger log;                       // the host's logger when null
};

class I1ProHost final : public Host {
 public:
  explicit I1ProHost(I1ProHostDeps deps);
  ~I1ProHost() override;

  void bind(SendFn send) override;
  HandlerTable handlers() override;
  void idle_tick() override;
  void close(const Json& record) override;
  std::optional<bool> calibrated_for(const std::string& type) override;

  Json ping(const Json& command);
  Json hello(const Json& command);
  Json open(const Json& command);
  Json head(const Json& command);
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
  // Passes 0; otherwise fails with the step, the code and the SDK's text (closing the host
  // first when the SDK says the instrument is gone).
  void check(int code, const std::string& step);

  std::string read_head(double max_age);
  std::optional<bool> diffuser_from(const std::string& head) const;
  void check_head_for_calibration();
  void check_head_for_measure(const std::string& type);

  std::vector<std::string> modes_of(const std::string& type) const;
  std::string mode_for(const std::string& type) const;  // throws for unknown types / no mode
  void set_mode(const std::string& mode);
  // The book entry of a type: its mode, when the device offers one.
  std::optional<std::string> entry_of(const std::string& type) const;
  Json calibrated_types() const;
  Json calibrated_modes() const;
  Json device_record();

  Json capture(const std::string& type);
  // Closes the device as `close` does.
  void release();
  void poll_button();
  void fire(const Wait& wait);
  const Color& color();

  I1ProSdkFactory factory_;
  ColorFactory color_factory_;
  std::shared_ptr<const Color> color_;
  SendFn send_;
  Clock& clock_;
  Logger log_;

  std::unique_ptr<I1ProSdk> binding_;
  bool generation3_ = true;
  I1ProDevice device_ = 0;
  std::vector<I1ProDevice> device_list_;
  bool open_ = false;
  Json info_ = Json::object();
  std::vector<std::string> available_modes_;
  std::string current_mode_;
  CalibrationBook calibrations_;  // per mode
  std::string head_value_;
  double head_read_at_ = 0;
  bool off_tile_seen_ = false;
  ArmedWait wait_;
  long long counter_ = 0;
  IdleRelease idle_;
  ConnectionWatch connection_;
  RunLoopPump pump_;
};

}  // namespace ov
