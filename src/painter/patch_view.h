// The patch view's logic: geometry, dither tile, mark, caption, mouse drags and nudges.
// Coordinates are screen units with the origin at the top-left corner and y growing down;
// a backend whose views count upwards flips y when it draws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
std::string_view modeName(PaintMode mode);
std::optional<PaintMode> parseMode(std::string_view name);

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
DitherTile ditherTile(const Rgb& rgb);

// A component on the 0..255 scale clamped to 0..255; NaN gives 0.
double clampComponent(double v);
// A fraction clamped to 0..1; NaN gives 0.
double clampFraction(double v);
// The nearest code of a channel with the given bits for v on the 0..255 scale (clamped),
// exact halves to even.
std::uint32_t nearestCode(double v, int bits);

// The scale, the patch size and its start rectangle on one screen.
struct Geometry {
  double sw = 0, sh = 0;  // screen size in units
  double ppmm = 1;        // units per millimetre
  double pw = 0, ph = 0;  // patch size in units
  Rect patch;             // start rectangle
};
// mm_h: the screen's physical height (0 or less when unknown); size, shift and pos as on the
// painter's command line (a pos coordinate below 0 or NaN is not given).
Geometry computeGeometry(double sw, double sh, double mm_h, std::array<double, 2> size,
                         std::array<double, 2> shift, std::array<double, 2> pos);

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

  Rgb rgb{0, 0, 0};
  PaintMode mode = PaintMode::Dither;
  Rgb surround{0, 0, 0};
  bool mark = false;
  std::string caption;
  Rect patch;

  double sw() const { return sw_; }
  double sh() const { return sh_; }
  double ppmm() const { return ppmm_; }

  double markRing() const;
  bool insideMark(Point p) const;
  MarkShape markShape() const;
  // Where the caption's baseline starts for a caption of the given width: centred over the
  // patch, CAPTION_GAP above the mark's arm (mark shown) or the patch's top edge.
  Point captionOrigin(double width) const;
  // Where the note's baseline starts: 24 units from the left, 18 above the bottom.
  Point noteOrigin() const { return {24, sh_ - 18}; }

  // Centres the patch on fractions of the screen (each clamped to 0..1).
  void moveTo(double fx, double fy);
  // The patch centre as fractions, "%.5f %.5f"; not clamped.
  std::string position() const;

  // An arrow-key step (dx, dy each -1, 0 or 1; dy 1 is up): 5 mm, 1 mm when fine. Without
  // the mark nothing; otherwise the "position" line to write.
  std::optional<std::string> nudge(int dx, int dy, bool fine);

  // Mouse: the left button's press, drag and release. drag() tells whether the patch moved;
  // release() gives the line to write ("position ..." after a drag, else "key space").
  void press(Point p);
  bool drag(Point p);
  std::string release();

 private:
  double sw_, sh_, ppmm_;
  std::optional<Point> dragFrom_;
  Rect dragOrigin_;
  bool dragged_ = false;
};

}  // namespace ov::painter
