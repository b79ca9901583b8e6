// The SpectroDens host: a print spectrophotometer whose library lives on this host's thread.
// Every callback arrives through the run loop this host services; one press of the
// instrument's button gives M0, and the host fetches M1 and M2 itself.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "colorimetry/color.h"
#include "hosts/common/armed_wait.h"
#include "hosts/common/idle_release.h"
#include "hosts/host_table.h"
#include "hosts/spectrodens_host/spectrodens_binding.h"
#include "runtime/host.h"

namespace ov {

inline constexpr const HostRow& SPECTRODENS_ROW = host_row("spectrodens");
inline constexpr const char* SPECTRODENS_HOST_NAME = SPECTRODENS_ROW.link_name.data();
inline constexpr const char* SPECTRODENS_HOST_VERSION = SPECTRODENS_ROW.version.data();
inline constexpr const char* SPECTRODENS_INSTRUMENT = SPECTRODENS_ROW.instrument.data();
inline constexpr double SPECTRODENS_POLL_SEC = SPECTRODENS_ROW.poll_sec;

inline constexpr double DENS_CONNECT_WAIT_SEC = 5.0;
inline constexpr double DENS_REINIT_PAUSE_SEC = 0.3;
inline constexpr double DENS_CALIBRATION_WAIT_SEC = 30.0;
inline constexpr double DENS_FILTER_SETTLE_SEC = 0.6;
inline constexpr double DENS_SAMPLE_WAIT_SEC = 6.0;
inline constexpr double DENS_CLOSE_WAIT_SEC = 2.0;
inline constexpr double DENS_CLOSE_PAUSE_SEC = 0.5;
inline constexpr double DENS_IDLE_SLICE_SEC = 0.01;
inline constexpr double DENS_WAIT_SLICE_SEC = 0.02;
inline constexpr int DENS_VALUES = 31;

inline constexpr const char* DENS_NO_PRESS =
    "no button press within the timeout - press the instrument's button on the sample";
inline constexpr const char* DENS_MACOS_ONLY =
    "this host is macOS-only for now (the Windows SDK is Techkon's TDService)";

int spectrodens_host_main(const std::vector<std::string>& args);

struct SpectroDensHostDeps {
  SpectroDensFactory library_factory;  // required
  UsbPresence usb_present;             // required
  ColorFactory color = load_color;
  SendFn send;
  Clock* clock = nullptr;
  Logger log;
};

class SpectroDensHost final : public Host {
 public:
  explicit SpectroDensHost(SpectroDensHostDeps deps);
  ~SpectroDensHost() override;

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

 private:
  // The reading being assembled from one press.
  struct Cycle {
    std::size_t idx = 0;  // the condition whose sample is expected next
    std::vector<std::pair<std::string, Spectrum>> spectra;
    std::vector<std::string> done;
    std::optional<double> next_at;
    std::optional<double> deadline;
  };
  struct CalibrationWait {
    std::optional<bool> ok;
    std::string error;
  };

  // One library call, logged with its arguments, result and duration.
  template <typename F>
  auto sdk(const char* name, const std::string& args, F&& f);
  void load_library();
  void init_library();
  // Services the run loop for `slice` seconds and handles the events it queued.
  void service(double slice);
  // Services in wait slices until `done` or `seconds` have passed; `done` once more at the end.
  bool wait_for(double seconds, const std::function<bool()>& done);
  void handle(int event);
  void on_error();
  void on_sample();
  void arm();
  // After a calibration: arms again for a pending measure or a listening key. A failure ends
  // the pending measure with it, and is raised unless `quiet`.
  void rearm_after_calibration(bool quiet);
  void set_condition(const std::string& condition);
  void advance_cycle();
  void finish_cycle(const std::optional<std::string>& note);
  void lose(const std::string& reason);
  // Forgets the session and closes the library.
  void release();
  void close_library();
  void require_open() const;
  Json calibration_record() const;
  Json device_record() const;
  const Color& color();

  SpectroDensFactory factory_;
  UsbPresence usb_present_;
  ColorFactory color_factory_;
  std::shared_ptr<const Color> color_;
  SendFn send_;
  Clock& clock_;
  Logger log_;

  std::shared_ptr<SpectroDensLibrary> library_;
  std::deque<int> queue_;
  bool connected_ = false;
  Json info_ = Json::object();
  std::vector<std::string> conditions_ = {"M0"};
  std::optional<std::string> calibrated_at_;
  std::optional<std::string> listen_type_;
  ArmedWait request_;  // the measure waiting for a press
  double request_deadline_ = 0;
  std::optional<Cycle> cycle_;
  bool armed_ = false;
  std::optional<CalibrationWait> calibration_wait_;
  long long counter_ = 0;
  IdleRelease idle_;
};

}  // namespace ov
