// The X11 backend of the painter: RandR screens, the full-screen window and its drawing.
#pragma once

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "displays/displays_linux.h"
#include "painter/painter_core.h"

namespace ov::painter {

// A RandR monitor as the painter sees it.
struct X11Screen {
  ScreenInfo info;
  int x = 0, y = 0;    // top-left corner on the X screen
  RRCrtc crtc = None;  // the CRTC of its first output with one, for the gamma ramp
};

// Every RandR monitor of the default screen. A monitor answers to its own name, the names of
// its outputs, and the `device` of each display inventory entry (DRM connectors under
// drm_root) whose RandR output is one of its outputs.
std::vector<X11Screen> x11_screens(Display* dpy,
                                   const std::filesystem::path& drm_root = ov::DRM_ROOT);

// X errors never end the painter: once trap_x_errors() has run, the first error since the last
// look is kept for the code that made the request, which takes it with take_x_error().
void trap_x_errors();
// The first X error since the last call, described ("X server refused request 139.23: BadLength
// (...)"), or none; the next call starts afresh.
std::optional<std::string> take_x_error(Display* dpy);

// The bits per channel of a visual: the narrowest of its red, green and blue masks for TrueColor
// and DirectColor, else the visual's significant bits per colour.
int channel_bits(const Visual& visual);

// A property of 32-bit items (windows, atoms) of a window; empty when unset.
std::vector<long> longs_of(Display* dpy, Window window, const char* property, Atom type);

// The channel layout of a TrueColor visual.
struct ChannelLayout {
  int shift[3] = {16, 8, 0};
  int bits[3] = {8, 8, 8};
  unsigned long pixel(std::uint32_t r, std::uint32_t g, std::uint32_t b) const;
  // The pixel of a colour on the 0..255 scale at the visual's depth.
  unsigned long nearest(double r, double g, double b) const;
};
ChannelLayout layout_of(const Visual* visual);

// The full-screen window on one monitor, drawn through a back pixmap.
class X11Window : public Surface {
 public:
  X11Window(Display* dpy, const X11Screen& screen);
  ~X11Window() override;
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  Window window() const { return window_; }
  // Maps the window, waits until it is visible exactly over the monitor (a window manager that
  // keeps it elsewhere is left out: the window then places itself), takes the keyboard focus
  // and draws the view.
  void show(const PatchView& view);
  // Sets the keyboard focus on the window once it is viewable.
  void take_focus();
  // Copies the back pixmap to the window again (after an Expose).
  void publish();

  void redraw(const PatchView& view) override;
  void show_cursor(bool visible) override;
  ModeReport apply_mode(PaintMode mode) override;
  GammaTable gamma_table() override;

 private:
  // Creates the window: managed, it asks the window manager for full screen on the monitor;
  // else it is an override-redirect window placing itself.
  void create_window(bool managed);
  // Where the window is: not viewable yet, exactly over the monitor, or viewable elsewhere
  // (at `where`, root-window coordinates).
  enum class Placement { Pending, Exact, Elsewhere };
  struct Seen {
    Placement placement = Placement::Pending;
    XRectangle where{};
  };
  Seen placement() const;
  // Waits a bounded time for the window to be viewable exactly over the monitor. A managed
  // window that the window manager keeps elsewhere, unmoved for a while, is given up early.
  bool await_placement() const;
  void draw_text(XftFont* font, const std::u32string& text, double x, double y);
  // The caption as drawn: one line no wider than the monitor (kept for the caption last fitted).
  const FittedCaption& fitted_caption(const std::string& caption);
  // Raises SurfaceError for an X error since the last look (the caller has synchronised).
  void throw_on_x_error();
  // The part of the window a redraw has to renew: the whole window, or only the boxes of the
  // old and the new disc (with its mark) when nothing else changed.
  XRectangle damage(const PatchView& view) const;
  // Copies the box of the back pixmap to the window; after a redraw (`drawn`), also renews
  // the property that tells other clients where the disc is and when it was painted
  // (PATCH_STATE_PROPERTY).
  void copy_to_window(const XRectangle& box, const PatchView* drawn = nullptr);
  void publish_patch_state(const PatchView& view);

  // What the last redraw showed.
  struct Shown {
    Rgb surround;
    std::string caption;
    bool mark = false;
    PaintMode mode = PaintMode::Dither;
    Rect patch;
  };
  std::optional<Shown> shown_;
  // The last pictures published: when each came, its disc's and surround's codes.
  struct PaintRecord {
    double t = 0;
    Rgb rgb;
    Rgb surround;
  };
  static constexpr std::size_t PAINT_HISTORY = 32;
  std::deque<PaintRecord> history_;
  std::optional<std::pair<std::string, FittedCaption>> fitted_;

  Display* dpy_;
  int screen_no_;
  X11Screen screen_;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  Colormap colormap_ = None;
  ChannelLayout layout_;
  Window window_ = None;
  Atom patch_state_atom_ = None;
  bool managed_ = false;
  bool xwayland_ = false;  // the X server is Xwayland, a Wayland compositor's
  Pixmap back_ = None;
  Pixmap tile_ = None;
  GC gc_ = nullptr;
  Cursor blank_ = None;
  XftDraw* xft_draw_ = nullptr;
  XftFont* note_font_ = nullptr;
  XftFont* caption_font_ = nullptr;
  XftColor text_colour_{};
  bool text_colour_allocated_ = false;
};

}  // namespace ov::painter
