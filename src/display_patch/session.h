// The patch session: the one patch run a host process holds, its four commands, the placement
// step, the in-window calibration and the measured read the display checks are built from.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "display_patch/painter_handle.h"
#include "display_patch/painter_protocol.h"
#include "display_patch/positions.h"

namespace ov {

class ProfileBackend;

inline constexpr std::array<double, 2> DEFAULT_PATCH_MM{65.0, 65.0};
inline constexpr int DEFAULT_SETTLE_MS = 900;
inline constexpr int MAX_SETTLE_MS = 30000;
inline constexpr double DEFAULT_WAIT_S = 300.0;
// The longest wait for the operator (about 31 years): anything longer is as good as forever,
// and would overflow a clock's nanoseconds.
inline constexpr double MAX_WAIT_S = 1e9;
inline constexpr const char* PLACE_TEXT =
    "Place the instrument on the cross, then press Space or click.   Esc stops.";
inline constexpr const char* CALIBRATE_TEXT =
    "Calibration: put the instrument on its calibration cap or tile (not on the screen), then "
    "press Space or click.   Esc stops.";
inline constexpr const char* CALIBRATING_TEXT = "Calibrating ...";
// What a patch command answers before patch_open.
inline constexpr std::string_view NO_WINDOW_TEXT = "no patch window: send patch_open first";
inline constexpr int CALIBRATION_ATTEMPTS = 3;
inline constexpr int MIN_PATCHES_FOR_INSTALL = 4;

using Codes = std::array<int, 3>;
// The surround value that makes the next patch_show send the surround again.
inline constexpr Codes SURROUND_UNKNOWN{-1, -1, -1};

// What a session depends on outside itself; the defaults are the running system's.
struct SessionOptions {
  PainterTiming timing;
  // The command that starts a painter with the given arguments.
  std::function<PainterCommand(const std::vector<std::string>&)> painter_command;
  // The displays attached now.
  std::function<std::vector<Json>()> displays;
  // The OS profile bytes of a live display entry.
  std::function<std::vector<std::uint8_t>(const Json&)> profile_bytes;
  // The support folder, home of the positions file.
  std::filesystem::path support_folder;
  // The Windows painter: it paints whole 8-bit codes (GDI), so colours are rounded to them,
  // and it reads its lines strictly. Other painters paint between codes.
  bool gdi_painter = false;
  Seconds confirm_poll{0.05};
  Seconds settle_poll{0.02};
  // The clock of the host's own waits (settle times, the schedule of a stability run); the
  // system clock when null. Waits for the painter and the operator always run on real time.
  Clock* clock = nullptr;
  // Wall-clock seconds since the epoch, for the times of the run's whites; the system's when
  // empty.
  std::function<double()> epoch_seconds;
  // How display profiles are read and set; nullptr: the running system's way.
  std::shared_ptr<ProfileBackend> profile_backend;

  // The running system's: its painter beside this program, its displays, its support folder.
  static SessionOptions system();
};

// When a wait of `wait_s` seconds from `now` ends; waits beyond MAX_WAIT_S end after MAX_WAIT_S.
std::chrono::steady_clock::time_point placement_deadline(std::chrono::steady_clock::time_point now,
                                                         double wait_s);

// One run opened by patch_open. Runs are kept for the life of the process.
struct RunRecord {
  std::string display;  // display key
  int shown = 0;
  std::string started;  // UTC, 2026-10-20T14:03:07Z
};

class Session {
 public:
  explicit Session(SessionOptions options = SessionOptions::system());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Json patch_open(const Json& command);
  Json patch_move(const Json& command);
  Json patch_show(const Json& command);
  // Never fails.
  Json patch_close(const Json& command);
  // Quits the painter, if any, and forgets it; the rest of the session stays.
  void close();

  // The placement step: the operator puts the instrument on the cross and confirms. Clears the
  // pending re-placement, marks the surround for resending and saves a reported position.
  void place_again(Painter& painter, double wait_s, const std::string& caption = "");
  // Waits for Space, Return or a click (`ready_pressed`); Esc or a timeout fails. Waits
  // beyond MAX_WAIT_S are waited as MAX_WAIT_S.
  void wait_for_placement(Painter& painter, double wait_s);
  // Shows the cross (when `mark`) and `caption`, waits for the confirmation when `wait`, and
  // takes both off again however the wait ended: no patch is measured with a cross or a caption
  // showing. Callers clear `ready_pressed` first.
  void confirm_placement(Painter& painter, double wait_s, const std::string& caption,
                         bool mark = true, bool wait = true);
  // Takes the cross and the caption off the screen; `placing` is cleared once both are gone.
  void end_placing(Painter& painter);
  // The emission calibration asked for inside the window; the host's calibrate result.
  Json calibrate_in_window(Painter& painter, double wait_s);
  // Shows a patch and measures it (see session.cpp): the reading record.
  Json read(const std::array<double, 3>& rgb, int settle_ms,
            const std::array<double, 3>& surround = {0, 0, 0});

  // Shows a patch on black for `settle_ms` without measuring it (it counts as a shown patch).
  void read_show(const std::array<double, 3>& rgb, int settle_ms);

  // The current UTC time as 2026-10-20T14:03:07Z.
  static std::string now_iso();

  const SessionOptions& options() const { return options_; }
  Clock& clock() const { return options_.clock ? *options_.clock : system_clock(); }
  double epoch_seconds() const;
  const PositionBook& positions() const { return positions_; }

  // The state of the current (or last) run.
  std::unique_ptr<Painter> painter;
  std::optional<Json> display;
  std::string run_id;
  int shown = 0;
  Codes surround{0, 0, 0};
  bool needs_placement = false;
  // The cross or a caption may be on the screen: the next patch takes them off first.
  bool placing = false;
  std::optional<Position> position;
  Json os_profile = Json::object();
  Json painter_info = Json::object();
  std::vector<Json> whites;
  std::optional<Json> last_seq;
  int repeats = 0;
  std::optional<Json> correction;
  std::string instrument_serial;
  std::map<std::string, RunRecord> runs;

  // How captions are written for this session's painter.
  painter_protocol::Dialect dialect() const {
    return options_.gdi_painter ? painter_protocol::Dialect::Strict
                                : painter_protocol::Dialect::Lenient;
  }

 private:
  Json measure_calibrated(const Json& request, const Json& show);
  void save_position(const std::optional<Position>& where);
  void end_placing_quietly(Painter& painter) noexcept;

  SessionOptions options_;
  PositionBook positions_;
};

}  // namespace ov
