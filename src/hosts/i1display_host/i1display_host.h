// The i1Display host: an i1Display colorimeter behind its driver binding. Every reading is
// asked for by a command and answered at once; emission readings carry the display correction
// they were made with; the instrument is released silently after 30 s without open or
// measure and reopened by the next measure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "hosts/common/connection.h"
#include "hosts/common/idle_release.h"
#include "hosts/host_table.h"
#include "hosts/i1display_host/i1display_binding.h"
#include "hosts/i1display_host/keep_awake.h"
#include "runtime/host.h"
#include "runtime/run_loop_pump.h"

namespace ov {

// The host's row of the host table: its identity and serve options.
inline constexpr const HostRow& I1DISPLAY_ROW = host_row("i1display");
inline constexpr const char* I1DISPLAY_HOST_NAME = I1DISPLAY_ROW.link_name.data();
inline constexpr const char* I1DISPLAY_HOST_VERSION = I1DISPLAY_ROW.version.data();
inline constexpr const char* I1DISPLAY_INSTRUMENT = I1DISPLAY_ROW.instrument.data();
inline constexpr double I1DISPLAY_POLL_SEC = I1DISPLAY_ROW.poll_sec;
// How long the macOS run loop is serviced in each idle tick.
inline constexpr double RUN_LOOP_SLICE_SEC = 0.02;

// The correction in force when no display correction was loaded: the driver's generic
// colour-matching functions.
Json generic_correction();

// The personality's entry: the host on the vendor driver, or on the simulated instrument.
int i1display_host_main(const std::vector<std::string>& args);

// What the host is given when it is made.
struct I1DisplayHostDeps {
  I1DisplayDriverFactory driver_factory;  // required
  // The display list of the `displays` command; the common command's when null.
  std::function<Json()> list_displays;
  // This system's keep-awake when null.
  std::unique_ptr<KeepAwake> keep_awake;
  Clock* clock = nullptr;  // the system clock when null
  Logger log;              // the host's logger when null
};

class I1DisplayHost final : public Host {
 public:
  explicit I1DisplayHost(I1DisplayHostDeps deps);
  ~I1DisplayHost() override;

  // The host sends nothing unasked; the send operation is not needed.
  void bind(SendFn send) override;
  HandlerTable handlers() override;
  void idle_tick() override;
  void close(const Json& record) override;

  Json ping(const Json& command);
  Json hello(const Json& command);
  Json open(const Json& command);
  Json measure(const Json& command);

 private:
  // Opens instrument `index` on a fresh driver and keeps the system awake; then chooses the
  // correction. Fails with the "cannot open" refusal.
  void open_instrument(long long index);
  // Chooses the display and loads its correction into the open driver.
  void apply_correction();
  // Closes the driver and gives the keep-awake back; rethrows the driver's close failure
  // after both are done.
  void close_instrument();
  // A driver failure that says the instrument is gone closes the host's side.
  [[noreturn]] void driver_failed(const std::exception& e, const char* step);
  Json identity() const;

  I1DisplayDriverFactory factory_;
  std::function<Json()> list_displays_;
  std::unique_ptr<KeepAwake> keep_awake_;
  Clock& clock_;
  Logger log_;

  std::unique_ptr<I1DisplayDriver> driver_;
  bool open_ = false;
  long long seq_ = 0;
  Json display_;  // the display the page named last; null when none
  Json correction_;
  IdleRelease idle_;
  ConnectionWatch connection_;
  RunLoopPump pump_;
};

}  // namespace ov
