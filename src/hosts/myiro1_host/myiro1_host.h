// The MYIRO-1 host: the Konica Minolta MYIRO-1 behind the FDX SDK binding, reached by USB or
// Wi-Fi. The SDK answers by events on a thread of its own; the host blocks for the final
// event of each calibration and measurement, and turns a key press armed by a measure
// condition into a reading.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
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
#include "hosts/myiro1_host/myiro1_binding.h"
#include "runtime/host.h"
#include "runtime/run_loop_pump.h"

namespace ov {

// The host's row of the host table: its identity and serve options.
inline constexpr const HostRow& MYIRO1_ROW = host_row("myiro1");
inline constexpr const char* MYIRO1_HOST_NAME = MYIRO1_ROW.link_name.data();
inline constexpr const char* MYIRO1_HOST_VERSION = MYIRO1_ROW.version.data();
inline constexpr const char* MYIRO1_INSTRUMENT = MYIRO1_ROW.instrument.data();
inline constexpr double MYIRO1_POLL_SEC = MYIRO1_ROW.poll_sec;

inline constexpr double CALIBRATION_WAIT_SEC = 30.0;
inline constexpr double MEASUREMENT_WAIT_SEC = 15.0;
// An event wait looks at the run loop between slices of this length.
inline constexpr double EVENT_SLICE_SEC = 0.05;
inline constexpr double CANT_USED_PAUSE_SEC = 0.3;
// What must be fitted to calibrate any type.
inline constexpr const char* CALIBRATION_FITTED = "the calibration cap";

// The personality's entry: the host on the vendor SDK, or on the simulated instrument.
int myiro1_host_main(const std::vector<std::string>& args);

// What must be fitted to measure `type`.
std::string myiro1_fitted(const std::string& type);
// The light grid the SDK's spectra are on when it gives no wavelengths: 360-730 nm, 5 nm.
const std::vector<int>& myiro1_light_grid();

// What the SDK's thread hands to the host's: the last event, the terminal one, and the flag
// that says a terminal event came. The outcome is written before the flag is set and read
// only after it was seen, both under one lock.
//
// A final event is taken only for the operation the host waits for, and only once its start
// event has come since the host began to wait: an echo of a final event, or one that comes
// after the host gave up, ends nothing. The link's own events (NO_RESPONSE, DISCONNECT) end
// whatever is waited for.
class FdxEventBox {
 public:
  struct Outcome {
    int event = 0;
    int error = 0;
  };
  enum class Operation { NONE, CALIBRATION, MEASUREMENT };
  // What post() made of an event.
  enum class Posted { PROGRESS, TAKEN, IGNORED };

  // On the SDK's thread: keeps the event as the last one; a terminal event that ends the
  // operation waited for also as the outcome, and sets the flag.
  Posted post(int event, int error);
  // Waits for nothing: clears the flag.
  void clear();
  // Begins to wait for `operation`: clears the flag and forgets any start seen before.
  void expect(Operation operation);
  // Waits up to `seconds` of real time for the flag; when it is set, clears it and gives the
  // outcome. 0 only looks.
  std::optional<Outcome> take(double seconds);
  Outcome last() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool flag_ = false;
  Operation expected_ = Operation::NONE;
  bool started_ = false;
  Outcome last_;
  Outcome terminal_;
};

// What the host is given when it is made.
struct Myiro1HostDeps {
  FdxSdkFactory sdk_factory;        // required; constructs and loads a binding
  ColorFactory color = load_color;  // called on first need, never for ping
  SendFn send;                      // replaced by bind(); sends nothing until then
  Clock* clock = nullptr;           // the system clock when null
  Logger log;                       // the host's logger when null
  // Real time one slice of an event wait blocks on the flag. When the host's clock did not
  // move meanwhile (a hand-driven test clock), the slice is slept on that clock instead, so
  // that tests wait out the 15 s and 30 s limits without waiting for them.
  double flag_wait_sec = EVENT_SLICE_SEC;
};

class Myiro1Host final : public Host {
 public:
  explicit Myiro1Host(Myiro1HostDeps deps);
  ~Myiro1Host() override;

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
  Json cancel(const Json& command);
  Json listen(const Json& command);
  Json ommi(const Json& command);

 private:
  void require_open() const;
  // Turns a failed SDK call into the command's error: an instrument found gone closes the
  // host's side first (NOT_CONNECTED); any other failure is an SdkError with its text.
  [[noreturn]] void sdk_failed(const std::exception& error);
  std::string event_name(int event) const;
  std::string error_name(int code) const;

  // Blocks until the terminal event, up to `timeout` seconds ("<what> timed out after 15 s").
  FdxEventBox::Outcome wait_for_event(const std::string& what, double timeout);
  // One slice of that wait; the outcome when the flag was seen.
  std::optional<FdxEventBox::Outcome> wait_slice();
  // Puts the SDK in the type's measure condition (which arms the key), once more after a
  // pause when it answers CANT_USED.
  void arm_condition(const std::string& type, bool forced);
  void stop_quietly();
  void drop_listening();

  // "the <type> measurement did not complete: the SDK ended on <event>, error <error>"
  std::string incomplete(const std::string& type, const FdxEventBox::Outcome& outcome) const;
  // The reading of a completed measurement, numbered `seq` and timed from `start`.
  Json read_result(const std::string& type, const FdxEventBox::Outcome& outcome, long long seq,
                   double start);
  Json device_colorimetry(const std::string& type);
  Json calibrated_types() const;
  Json measure_fitted() const;
  Json device_record() const;
  void arm_listening();
  void check_armed();
  // After a reading taken at once, puts the key back in the condition a pending button wait
  // was armed in; a key that cannot be armed again ends that wait with the failure.
  void rearm_pending_wait();
  // Closes the device as `close` does.
  void release();
  const Color& color();

  FdxSdkFactory factory_;
  ColorFactory color_factory_;
  std::shared_ptr<const Color> color_;
  SendFn send_;
  Clock& clock_;
  Logger log_;
  double flag_wait_sec_;

  std::unique_ptr<FdxSdk> sdk_;
  bool open_ = false;
  Json info_ = Json::object();
  CalibrationBook calibrations_;  // per type
  std::optional<std::string> armed_condition_;
  ArmedWait wait_;
  double last_wait_log_ = 0;
  long long counter_ = 0;
  double wait_start_ = 0;  // when the armed wait began: its reading is timed from here
  std::shared_ptr<FdxEventBox> events_;
  IdleRelease idle_;
  ConnectionWatch connection_;
  RunLoopPump pump_;
};

}  // namespace ov
