// The painter program without a window system: screen choice, commands, info record, keys.
// A backend supplies the screens and a Surface; the core decides what is shown and written.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "display_patch/painter_protocol.h"
#include "painter/patch_view.h"
#include "platform/blocking_queue.h"

namespace ov::painter {

// The display's transfer table as fractions 0..1, at most 256 entries per channel; empty when
// the system gives none.
struct GammaTable {
  std::vector<double> red, green, blue;
};

// One screen as a backend found it.
struct ScreenInfo {
  Json display_id;                  // the identifier the info record reports
  std::vector<std::string> names;   // the --display values that choose this screen
  bool main = false;                // the system's main (primary) screen
  std::optional<std::string> name;  // the name the system shows, when it has one
  double width = 0, height = 0;     // in screen units
  double mm_w = 0, mm_h = 0;        // physical size, 0 when unknown
  int pixels_w = 0, pixels_h = 0;   // in the system's display pixels
  std::string profile;              // colour space or profile name, or empty
};

// The screen --display asks for: the first whose names hold it; without a request the main
// screen, else the first. None when nothing matches. Win32: the first whose names hold the
// request, else the main screen (a request that names no screen falls back to it); none
// without a main screen.
std::optional<std::size_t> choose_screen(const std::vector<ScreenInfo>& screens,
                                         const std::optional<std::string>& wanted,
                                         Flavour flavour = Flavour::Mac);

// What a backend reports after a mode switch.
struct ModeReport {
  int window_bits = 8;
  int screen_bits = 8;
  std::string layer = "none";
};

// The window system refused what a backend asked of it; the message names the problem.
class SurfaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The drawing side of a backend. Called on the thread that owns the window. Each operation
// raises SurfaceError when the window system refused part of it.
class Surface {
 public:
  virtual ~Surface() = default;
  // Draws the view and returns once the picture has been handed to the system.
  virtual void redraw(const PatchView& view) = 0;
  virtual void show_cursor(bool visible) = 0;
  virtual ModeReport apply_mode(PaintMode mode) = 0;
  virtual GammaTable gamma_table() = 0;
};

// Where the painter's lines go: each line is written whole, then flushed.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view line) = 0;
};

// Standard output, one write and one flush per line.
class StdoutSink : public LineSink {
 public:
  void write(std::string_view line) override;

 private:
  std::mutex mutex_;
};

enum class Key { Confirm, Escape, Left, Right, Up, Down, Other };

// Whether the painter goes on after an input.
enum class Next { Serve, End };

class Painter {
 public:
  // platform: the info record's `platform`. now: seconds since 1970 on the painter's clock.
  // flavour: Mac reads lines in the codec's Lenient dialect and paints fractional codes; Win32
  // reads them Strict, paints whole codes, knows no `mode` command and writes the info record
  // without `name` and `paint`, its items spaced (", " and ": "), and an empty `gamma_table`
  // as one empty array.
  Painter(std::string platform, ScreenInfo screen, const painter_protocol::PainterArgs& args,
          Surface& surface, LineSink& out, std::function<double()> now,
          Flavour flavour = Flavour::Mac);

  const Geometry& geometry() const { return geometry_; }
  PatchView& view() { return view_; }

  // The info record as JSON text.
  std::string info();
  // Writes "ready" and the info record.
  void announce();
  // One line of standard input, with or without its LF or CR LF end; writes its answer (none
  // for empty lines and quit). A command the window system refuses changes nothing and is
  // answered with "error " and the problem.
  Next handle(std::string_view line);
  // A key press; writes "key space", "position ..." or "closed". The operator's input is not
  // a command: a redraw the window system refuses is only noted on standard error.
  Next key(Key key, bool shift);
  void press(Point p);
  void drag(Point p);
  void release();

 private:
  void show_cursor(bool visible);
  void apply(const painter_protocol::CommandLine& cmd);
  void redraw_for_operator();
  painter_protocol::Dialect dialect() const;
  // A colour from a command: whole codes for Win32.
  Rgb colour(const std::vector<double>& n) const;

  Flavour flavour_;
  std::string platform_;
  ScreenInfo screen_;
  Geometry geometry_;
  PatchView view_;
  Surface& surface_;
  LineSink& out_;
  std::function<double()> now_;
  bool cursor_hidden_ = true;  // the backend hides the pointer at start-up
};

// Seconds since 1970-01-01 UTC.
double wall_clock_seconds();

// Hands lines from the standard-input reader thread to the window's thread, one at a time:
// the reader waits until the line was handled, so it reads the next only after the answer.
// Copies share one mailbox: the reader thread holds a copy of its own, so what it touches
// lives until it is done, even when the window's side ends first (the process exiting after
// the end of input, while the reader is still returning from its last hand-over).
class LineMailbox {
 public:
  // wake: called (on the reader thread) after a line was posted.
  explicit LineMailbox(std::function<void()> wake);
  // Reader side: one line, or none for the end of input; returns once it was handled.
  void post(std::optional<std::string> line) const;
  // Window side: runs handler on the waiting line, if there is one; false when none was.
  bool serve(const std::function<void(const std::optional<std::string>&)>& handler) const;

 private:
  struct Shared {
    std::function<void()> wake;
    // The posted lines (none for the end of input), and one token per handled line.
    BlockingQueue<std::optional<std::string>> lines;
    BlockingQueue<bool> handled;
  };
  std::shared_ptr<Shared> shared_;
};

// Starts a detached thread that reads standard input line by line (without the LF; a CR
// before it stays for Painter::handle) and posts each line, then the end of input.
void start_stdin_reader(LineMailbox& mailbox);

// The same over a raw input: read(buffer, size) returns the bytes it read, 0 at the end of the
// input. A last line without its LF is posted too. The thread is abandoned when the process
// ends.
void start_line_reader(LineMailbox& mailbox, std::function<std::size_t(char*, std::size_t)> read);

}  // namespace ov::painter
