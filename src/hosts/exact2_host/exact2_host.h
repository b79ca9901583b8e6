// The eXact 2 host: a print spectrophotometer driven over USB through a blocking choreography
// whose outcomes arrive in this host's events sink.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "colorimetry/color.h"
#include "hosts/common/armed_wait.h"
#include "hosts/common/connection.h"
#include "hosts/common/idle_release.h"
#include "hosts/exact2_host/exact2_binding.h"
#include "hosts/host_table.h"
#include "readings/readings.h"
#include "runtime/host.h"

namespace ov {

inline constexpr const HostRow& EXACT2_ROW = host_row("exact2");
inline constexpr const char* EXACT2_HOST_NAME = EXACT2_ROW.link_name.data();
inline constexpr const char* EXACT2_HOST_VERSION = EXACT2_ROW.version.data();
inline constexpr const char* EXACT2_INSTRUMENT = EXACT2_ROW.instrument.data();
inline constexpr double EXACT2_POLL_SEC = EXACT2_ROW.poll_sec;
// The data-ready flag is read at most this often.
inline constexpr double EXACT2_KEY_POLL_SEC = 0.4;
// Names a staged SDK version for hello.
inline constexpr const char* EXACT2_SDK_VERSION_ENV = "EXACT2_SDK_VERSION";

int exact2_host_main(const std::vector<std::string>& args);

// The last outcome of each kind the choreography announced.
class Exact2Events final : public Exact2HostEvents {
 public:
  explicit Exact2Events(Logger log) : log_(std::move(log)) {}

  void connected(bool success, const std::string& serial_or_error) override;
  void disconnected(bool success) override;
  void calibrated(bool success, const std::string& error_message) override;
  void measured(bool success, const Exact2Measured& data_or_error) override;
  void error(const std::string& message, int sdk_error_code) override;
  void data_ready() override { data_is_ready = true; }
  void progress(const std::string& message) override;
  void scan_complete() override {}
  void battery_info(const std::string& /*info*/) override {}
  void poll_complete() override {}
  void barcode_found(const std::string& /*barcode*/) override {}

  std::optional<bool> connected_ok;
  std::string connected_info;
  std::optional<bool> calibrated_ok;
  std::string calibrated_error;
  std::optional<bool> measured_ok;
  std::optional<Exact2Measured> measured_data;
  std::string last_error;
  bool data_is_ready = false;
  std::string progress_text;

 private:
  Logger log_;
};

struct Exact2HostDeps {
  Exact2Binding binding;  // required
  // The SDK library this host found, or nothing to leave the lookup to the binding.
  std::function<std::optional<std::filesystem::path>()> find_library;
  ColorFactory color = load_color;
  SendFn send;
  Clock* clock = nullptr;
  Logger log;
};

class Exact2InstrumentHost final : public Host {
 public:
  explicit Exact2InstrumentHost(Exact2HostDeps deps);
  ~Exact2InstrumentHost() override;

  void bind(SendFn send) override;
  HandlerTable handlers() override;
  void idle_tick() override;
  void close(const Json& record) override;
  std::optional<bool> calibrated_for(const std::string& type) override;

  Json ping(const Json& command);
  Json hello(const Json& command);
  Json open(const Json& command);
  Json state(const Json& command);
  Json calibrate(const Json& command);
  HandlerResult measure(const Json& command);
  Json listen(const Json& command);
  Json cancel(const Json& command);

  const Exact2Events& events() const { return events_; }

 private:
  void require_open() const;
  std::unique_ptr<EXact2SDK> make_sdk();
  // The reason of a failed step: `own` when set, else the last SDK error, else "no reason
  // given".
  std::string reason(const std::string& own) const;
  Json device_record() const;
  Json capture();
  Json build_reading(double start);
  bool data_ready(double now);
  void poll_key();
  void fire(const Wait& wait);
  // Closes the device; a pending measure is answered "device closed" only when `answer_wait`.
  void release(bool answer_wait);
  const Color& color();

  Exact2Binding binding_;
  std::function<std::optional<std::filesystem::path>()> find_library_;
  ColorFactory color_factory_;
  std::shared_ptr<const Color> color_;
  SendFn send_;
  Clock& clock_;
  Logger log_;
  Exact2Events events_;

  std::unique_ptr<EXact2SDK> sdk_;
  std::unique_ptr<Exact2Host> work_;
  bool open_ = false;
  Json info_ = Json::object();
  std::optional<std::string> calibrated_at_;
  ArmedWait wait_;
  long long counter_ = 0;
  double last_key_poll_ = 0;
  Grid grid_;
  IdleRelease idle_;
  ConnectionWatch connection_;
};

}  // namespace ov
