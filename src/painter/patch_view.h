// The patch view's logic: geometry, dither tile, mark, caption, mouse drags and nudges.
// Coordinates are screen units with the origin at the top-left corner and y growing down;
// a backend whose views count upwards flips y when it draws.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "display_patch/painter_protocol.h"

namespace ov::painter {

struct Point {
  double x = 0, y = 0;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  Point centre() const { return {x + w / 2, y + h / 2}; }
};

using Rgb = std::array<double, 3>;

enum class PaintMode { Flat, Dither, Deep };

// Whose rules a painter follows. Mac: the AppKit painter's, which the X11 painter shares: any
// fraction of a unit, the mark's ring as the grab area, a mark sized in millimetres. Win32: the
// GDI painter's: whole 8-bit codes, the patch rectangle in whole pixels (right and bottom edges
// included), the rectangle as the grab area, arrow steps rounded to whole pixels, a mark of
// fixed pixel sizes, and --pos only when both of its values are given.
enum class Flavour { Mac, Win32 };

// The Win32 mark: arms reaching WIN32_MARK_ARM pixels from the centre, a circle of radius
// WIN32_MARK_RING pixels, no centre dot.
inline constexpr double WIN32_MARK_ARM = 60.0;
inline constexpr double WIN32_MARK_RING = 30.0;

// The nearest whole number, exact halves to the even neighbour.
double whole(double v);
std::string_view mode_name(PaintMode mode);
std::optional<PaintMode> parse_mode(std::string_view name);

inline constexpr double MARK_MARGIN_MM = 15.0;
inline constexpr double MARK_ARM_MM = 15.0;
inline constexpr double MARK_DOT_MM = 5.0;
inline constexpr double DRAG_THRESHOLD = 4.0;  // units, horizontal plus vertical distance
inline constexpr double NOTE_FONT_SIZE = 13.0;
inline constexpr double CAPTION_FONT_SIZE = 18.0;
inline constexpr double CAPTION_GAP = 24.0;
inline constexpr std::string_view NOTE_TEXT = "Esc - stop";
inline constexpr Rgb NOTE_COLOUR{0.35, 0.35, 0.35};  // fractions 0..1
inline constexpr Rgb MARK_COLOUR{0.75, 0.1, 0.1};
inline constexpr double MARK_LINE_WIDTH = 2.0;

// The ordered-dither index matrix (values 0..63), first index the row.
extern const int BAYER[8][8];

inline constexpr int TILE = 16;
// 16 x 16 whole codes 0..255 per channel, row by row from the top; the tile's mean is the
// requested value to within 1/64 of a code.
using DitherTile = std::array<std::array<std::uint8_t, 3>, TILE * TILE>;
DitherTile dither_tile(const Rgb& rgb);

using painter_protocol::clamp_component;
using painter_protocol::clamp_fraction;
// The nearest code of a channel with the given bits for v on the 0..255 scale (clamped),
// exact halves to even.
std::uint32_t nearest_code(double v, int bits);

// How far the patch may reach, so that every coordinate stays finite and within what a window
// system can draw: its width and height are at most PATCH_REACH times the screen's larger side,
// and its start rectangle and arrow-key steps keep it at least touching the screen. (A drag
// follows the pointer, which never leaves the screens.)
inline constexpr double PATCH_REACH = 2.0;

// The scale, the patch size and its start rectangle on one screen.
struct Geometry {
  double sw = 0, sh = 0;                  // screen size in units
  double ppmm = 1;                        // units per millimetre
  double pw = 0, ph = 0;                  // patch size in units
  std::array<double, 2> shift{0.0, 0.0};  // the shift in millimetres as used
  Rect patch;                             // start rectangle
};
// mm_h: the screen's physical height (0 or less when unknown); size, shift and pos as on the
// painter's command line (a pos coordinate below 0 or NaN is not given; Win32 takes --pos only
// when both coordinates are given, and rounds the start rectangle's edges to whole pixels).
// Sizes below 0 count as 0; the size and the shift are bounded by PATCH_REACH.
Geometry compute_geometry(double sw, double sh, double mm_h, std::array<double, 2> size,
                          std::array<double, 2> shift, std::array<double, 2> pos,
                          Flavour flavour = Flavour::Mac);

// The patch rectangle moved the least so that it touches the screen.
Rect keep_on_screen(Rect patch, double sw, double sh);

// Captions are drawn on one line no wider than the screen and of at most this many characters;
// a caption cut short ends with CAPTION_CUT.
inline constexpr std::size_t CAPTION_MAX_CHARS = 1000;
inline constexpr char32_t CAPTION_CUT = U'\u2026';
struct FittedCaption {
  std::u32string text;
  double width = 0;  // the sum of the characters' advances
};
// The caption as drawn with a font whose character advances advance() gives: its first
// characters up to max_width and CAPTION_MAX_CHARS, with CAPTION_CUT within the same width
// when it had to be cut.
FittedCaption fit_caption(std::string_view caption, double max_width,
                          const std::function<double(char32_t)>& advance);

// The placement mark's measures around the patch centre.
struct MarkShape {
  Point centre;
  double ring = 0;  // circle through the grab area's edge
  double arm = 0;   // half length of each cross line
  double dot = 0;   // radius of the small centre circle
};

class PatchView {
 public:
  PatchView(double sw, double sh, double ppmm, Rect patch);
  // The view of a painter's start geometry.
  PatchView(const Geometry& g, Flavour flavour);

  Rgb rgb{0, 0, 0};
  PaintMode mode = PaintMode::Dither;
  Rgb surround{0, 0, 0};
  bool mark = false;
  std::string caption;
  Rect patch;

  double sw() const { return sw_; }
  double sh() const { return sh_; }
  double ppmm() const { return ppmm_; }
  Flavour flavour() const { return flavour_; }

  double mark_ring() const;
  // Whether a press at p grabs the patch: within the ring (Mac), within the patch rectangle,
  // edges included (Win32).
  bool inside_mark(Point p) const;
  MarkShape mark_shape() const;
  // Where the caption's baseline starts for a caption of the given width: centred over the
  // patch, CAPTION_GAP above the mark's arm (mark shown) or the patch's top edge.
  Point caption_origin(double width) const;
  // Where the note's baseline starts: 24 units from the left, 18 above the bottom.
  Point note_origin() const { return {24, sh_ - 18}; }

  // Centres the patch on fractions of the screen (each clamped to 0..1); Win32 rounds each edge
  // to a whole pixel.
  void move_to(double fx, double fy);
  // The patch centre as fractions, "%.5f %.5f"; not clamped.
  std::string position() const;

  // An arrow-key step (dx, dy each -1, 0 or 1; dy 1 is up): 5 mm, 1 mm when fine (Win32: in
  // whole pixels), as far as the patch keeps touching the screen. Without the mark nothing;
  // otherwise the "position" line to write.
  std::optional<std::string> nudge(int dx, int dy, bool fine);

  // Mouse: the left button's press, drag and release. drag() tells whether the patch moved;
  // release() gives the line to write ("position ..." after a drag, else "key space").
  void press(Point p);
  bool drag(Point p);
  std::string release();

 private:
  double sw_, sh_, ppmm_;
  double pw_, ph_;  // the patch size before any rounding
  Flavour flavour_ = Flavour::Mac;
  std::optional<Point> drag_from_;
  Rect drag_origin_;
  bool dragged_ = false;
};

}  // namespace ov::painter
