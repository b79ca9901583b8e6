// The patch view's logic, shared by every window-system backend.
#include "painter/patch_view.h"

#include <algorithm>
#include <cmath>

#include "display_patch/painter_protocol.h"

namespace ov::painter {

const int BAYER[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

std::string_view mode_name(PaintMode mode) {
  switch (mode) {
    case PaintMode::Flat:
      return "flat";
    case PaintMode::Deep:
      return "deep";
    case PaintMode::Dither:
      break;
  }
  return "dither";
}

std::optional<PaintMode> parse_mode(std::string_view name) {
  if (name == "flat")
    return PaintMode::Flat;
  if (name == "dither")
    return PaintMode::Dither;
  if (name == "deep")
    return PaintMode::Deep;
  return std::nullopt;
}

double whole(double v) {
  // The default rounding mode rounds exact halves to even.
  return std::nearbyint(v);
}

std::uint32_t nearest_code(double v, int bits) {
  double top = std::ldexp(1.0, bits) - 1;
  // Multiply before dividing so that 8-bit codes and their halves stay exact.
  return static_cast<std::uint32_t>(std::nearbyint(clamp_component(v) * top / 255.0));
}

DitherTile dither_tile(const Rgb& rgb) {
  std::array<double, 3> lo{}, frac{};
  for (int c = 0; c < 3; ++c) {
    double v = clamp_component(rgb[c]);
    lo[c] = std::floor(v);
    frac[c] = v - lo[c];
  }
  DitherTile tile{};
  for (int y = 0; y < TILE; ++y) {
    for (int x = 0; x < TILE; ++x) {
      double t = (BAYER[y / 2][x / 2] + 0.5) / 64.0;
      for (int c = 0; c < 3; ++c) {
        double code = frac[c] > t ? lo[c] + 1 : lo[c];
        tile[y * TILE + x][c] = static_cast<std::uint8_t>(std::min(code, 255.0));
      }
    }
  }
  return tile;
}

Geometry compute_geometry(double sw, double sh, double mm_h, std::array<double, 2> size,
                          std::array<double, 2> shift, std::array<double, 2> pos, Flavour flavour) {
  Geometry g;
  g.sw = sw;
  g.sh = sh;
  g.ppmm = mm_h > 0 ? sh / mm_h : 0;
  if (!(std::isfinite(g.ppmm) && g.ppmm > 0)) {
    g.ppmm = sh * 0.5 / std::max(1.0, size[1]);
  }
  const double reach = PATCH_REACH * std::max(sw, sh);
  g.pw = std::clamp(g.ppmm * size[0], 0.0, reach);
  g.ph = std::clamp(g.ppmm * size[1], 0.0, reach);
  // The shift that keeps the patch touching the screen, and the centre it gives.
  const double sx = (sw + g.pw) / 2 / g.ppmm, sy = (sh + g.ph) / 2 / g.ppmm;
  g.shift = {std::clamp(shift[0], -sx, sx), std::clamp(shift[1], -sy, sy)};
  // A coordinate counts as given when it is 0 or more (NaN is not); Win32 takes the position
  // only when both are.
  auto given = [&](int i) {
    return flavour == Flavour::Win32 ? pos[0] >= 0 && pos[1] >= 0 : pos[i] >= 0;
  };
  double cx = given(0) ? std::min(pos[0], 1.0) * sw : sw / 2 + g.shift[0] * g.ppmm;
  double cy = given(1) ? std::min(pos[1], 1.0) * sh : sh / 2 + g.shift[1] * g.ppmm;
  Rect start{cx - g.pw / 2, cy - g.ph / 2, g.pw, g.ph};
  if (flavour == Flavour::Win32) {
    const double left = whole(start.x), top = whole(start.y);
    start = {left, top, whole(start.x + g.pw) - left, whole(start.y + g.ph) - top};
  }
  g.patch = keep_on_screen(start, sw, sh);
  return g;
}

Rect keep_on_screen(Rect patch, double sw, double sh) {
  patch.x = std::clamp(patch.x, -patch.w, sw);
  patch.y = std::clamp(patch.y, -patch.h, sh);
  return patch;
}

FittedCaption fit_caption(std::string_view caption, double max_width,
                          const std::function<double(char32_t)>& advance) {
  auto width = [&](char32_t c) { return std::max(0.0, advance(c)); };
  FittedCaption f;
  const std::u32string all = painter_protocol::code_points(caption);
  for (char32_t c : all) {
    double w = width(c);
    if (f.text.size() == CAPTION_MAX_CHARS || f.width + w > max_width) {
      // Cut: drop characters until the cut mark fits after them.
      const double cut = width(CAPTION_CUT);
      while (!f.text.empty() && f.width + cut > max_width) {
        f.width -= width(f.text.back());
        f.text.pop_back();
      }
      if (f.width + cut <= max_width) {
        f.text += CAPTION_CUT;
        f.width += cut;
      }
      return f;
    }
    f.text += c;
    f.width += w;
  }
  return f;
}

PatchView::PatchView(double sw, double sh, double ppmm, Rect start)
    : patch(start), sw_(sw), sh_(sh), ppmm_(ppmm), pw_(start.w), ph_(start.h) {}

PatchView::PatchView(const Geometry& g, Flavour flavour)
    : patch(g.patch),
      sw_(g.sw),
      sh_(g.sh),
      ppmm_(g.ppmm),
      pw_(g.pw),
      ph_(g.ph),
      flavour_(flavour) {}

double PatchView::mark_ring() const {
  if (flavour_ == Flavour::Win32) {
    return WIN32_MARK_RING;
  }
  return std::max(patch.w, patch.h) / 2 + MARK_MARGIN_MM * ppmm_;
}

bool PatchView::inside_mark(Point p) const {
  if (flavour_ == Flavour::Win32) {
    return patch.x <= p.x && p.x <= patch.x + patch.w && patch.y <= p.y && p.y <= patch.y + patch.h;
  }
  Point c = patch.centre();
  return std::hypot(p.x - c.x, p.y - c.y) <= mark_ring();
}

MarkShape PatchView::mark_shape() const {
  MarkShape m;
  if (flavour_ == Flavour::Win32) {
    // The centre pixel: the edges' mean rounded down.
    m.centre = {std::floor((2 * patch.x + patch.w) / 2), std::floor((2 * patch.y + patch.h) / 2)};
    m.ring = WIN32_MARK_RING;
    m.arm = WIN32_MARK_ARM;
    return m;
  }
  m.centre = patch.centre();
  m.ring = mark_ring();
  m.arm = m.ring + MARK_ARM_MM * ppmm_;
  m.dot = MARK_DOT_MM * ppmm_;
  return m;
}

Point PatchView::caption_origin(double width) const {
  Point c = patch.centre();
  double top = mark ? c.y - mark_shape().arm : patch.y;
  return {c.x - width / 2, top - CAPTION_GAP};
}

void PatchView::move_to(double fx, double fy) {
  const double cx = sw_ * clamp_fraction(fx), cy = sh_ * clamp_fraction(fy);
  if (flavour_ == Flavour::Win32) {
    const double left = whole(cx - pw_ / 2), top = whole(cy - ph_ / 2);
    patch = {left, top, whole(cx + pw_ / 2) - left, whole(cy + ph_ / 2) - top};
    return;
  }
  patch.x = cx - patch.w / 2;
  patch.y = cy - patch.h / 2;
}

std::string PatchView::position() const {
  Point c = patch.centre();
  return painter_protocol::position_text(c.x / sw_, c.y / sh_);
}

std::optional<std::string> PatchView::nudge(int dx, int dy, bool fine) {
  if (!mark) {
    return std::nullopt;
  }
  double step = (fine ? 1.0 : 5.0) * ppmm_;
  if (flavour_ == Flavour::Win32) {
    step = whole(step);
  }
  patch.x += dx * step;
  patch.y -= dy * step;
  patch = keep_on_screen(patch, sw_, sh_);
  return "position " + position();
}

void PatchView::press(Point p) {
  dragged_ = false;
  drag_from_ = mark && inside_mark(p) ? std::optional<Point>(p) : std::nullopt;
  drag_origin_ = patch;
}

bool PatchView::drag(Point p) {
  if (!drag_from_) {
    return false;
  }
  double dx = p.x - drag_from_->x, dy = p.y - drag_from_->y;
  if (std::abs(dx) + std::abs(dy) > DRAG_THRESHOLD) {
    dragged_ = true;
  }
  patch = drag_origin_;
  patch.x += dx;
  patch.y += dy;
  return true;
}

std::string PatchView::release() {
  std::string line = dragged_ ? "position " + position() : std::string(painter_protocol::KEY_SPACE);
  drag_from_.reset();
  dragged_ = false;
  return line;
}

}  // namespace ov::painter
