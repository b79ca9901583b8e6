// The painter's X11 backend: RandR monitors, a full-screen window, exact pixels.
#include "painter/window_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ov::painter {
namespace {

// X carries coordinates as 16-bit signed numbers and lengths as 16-bit unsigned ones; anything
// beyond would wrap around, so it is held at the limit (NaN gives 0).
short x_coord(double v) {
  return std::isnan(v) ? 0 : static_cast<short>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
}
unsigned short x_length(double v) {
  return std::isnan(v) ? 0
                       : static_cast<unsigned short>(std::clamp(std::nearbyint(v), 0.0, 65535.0));
}

// The first X error since the last look. Only the thread that owns the connection makes
// requests, so only it runs the handler and reads this.
std::optional<XErrorEvent> first_x_error;

int keep_x_error(Display*, XErrorEvent* error) {
  if (!first_x_error) {
    first_x_error = *error;
  }
  return 0;
}

// How long a window manager gets to show the window full screen on the monitor.
constexpr std::chrono::seconds PLACEMENT_TIMEOUT{3};
// How long a managed window must stay in one place elsewhere before the painter believes the
// window manager is done with it. KWin first shows a full-screen window at 0,0 and moves it to
// the monitor asked for some 35 ms later.
constexpr std::chrono::milliseconds PLACEMENT_SETTLED{500};

// The names of a monitor's outputs go into its names; the first CRTC among them drives it.
std::vector<std::string> add_outputs(Display* dpy, XRRScreenResources* res, const RROutput* outputs,
                                     int count, X11Screen& s) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    XRROutputInfo* oi = res ? XRRGetOutputInfo(dpy, res, outputs[i]) : nullptr;
    if (!oi) {
      continue;
    }
    names.emplace_back(oi->name, static_cast<std::size_t>(oi->nameLen));
    if (s.crtc == None && oi->crtc != None) {
      s.crtc = oi->crtc;
    }
    XRRFreeOutputInfo(oi);
  }
  s.info.names.insert(s.info.names.end(), names.begin(), names.end());
  return names;
}

}  // namespace

void trap_x_errors() {
  XSetErrorHandler(keep_x_error);
}

std::optional<std::string> take_x_error(Display* dpy) {
  if (!first_x_error) {
    return std::nullopt;
  }
  XErrorEvent e = *first_x_error;
  first_x_error.reset();
  char text[256] = {};
  XGetErrorText(dpy, e.error_code, text, sizeof text);
  return "X server refused request " + std::to_string(e.request_code) + "." +
         std::to_string(e.minor_code) + ": " + text;
}

int channel_bits(const Visual& visual) {
  if (visual.c_class != TrueColor && visual.c_class != DirectColor) {
    return visual.bits_per_rgb;
  }
  return std::min({std::popcount(visual.red_mask), std::popcount(visual.green_mask),
                   std::popcount(visual.blue_mask)});
}

std::vector<long> longs_of(Display* dpy, Window window, const char* property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, property, False), 0, 64, False, type,
                         &actual, &format, &items, &after, &data) == Success &&
      data && format == 32) {
    const long* v = reinterpret_cast<const long*>(data);
    out.assign(v, v + items);
  }
  if (data) {
    XFree(data);
  }
  return out;
}

std::vector<X11Screen> x11_screens(Display* dpy, const std::filesystem::path& drm_root) {
  std::vector<X11Screen> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  Window root = DefaultRootWindow(dpy);
  bool randr = XRRQueryExtension(dpy, &event_base, &error_base) &&
               XRRQueryVersion(dpy, &major, &minor) && (major > 1 || minor >= 5);
  if (!randr) {
    // Without RandR 1.5 the whole X screen is the one screen.
    int scr = DefaultScreen(dpy);
    X11Screen s;
    s.info.display_id = "screen";
    s.info.names = {"screen"};
    s.info.main = true;
    s.info.name = "screen";
    s.info.width = s.info.pixels_w = DisplayWidth(dpy, scr);
    s.info.height = s.info.pixels_h = DisplayHeight(dpy, scr);
    s.info.mm_w = DisplayWidthMM(dpy, scr);
    s.info.mm_h = DisplayHeightMM(dpy, scr);
    out.push_back(s);
    return out;
  }
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
  std::vector<std::vector<std::string>> outputs;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    X11Screen s;
    char* atom = XGetAtomName(dpy, m.name);
    std::string name = atom ? atom : "";
    if (atom) {
      XFree(atom);
    }
    s.info.display_id = name;
    s.info.names = {name};
    s.info.name = name;
    s.info.main = m.primary;
    s.x = m.x;
    s.y = m.y;
    s.info.width = s.info.pixels_w = m.width;
    s.info.height = s.info.pixels_h = m.height;
    s.info.mm_w = m.mwidth;
    s.info.mm_h = m.mheight;
    outputs.push_back(add_outputs(dpy, res, m.outputs, m.noutput, s));
    out.push_back(std::move(s));
  }
  // A DRM connector names the monitor showing the output the display inventory matched it to,
  // by the inventory's own code, so `--display` and `displays` agree on every connector.
  for (const ov::DisplayEntry& entry : ov::displays_linux(drm_root, ov::read_randr(*dpy))) {
    if (!entry.randr_output || entry.randr_output->empty()) {
      continue;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& names = outputs[i];
      if (std::find(names.begin(), names.end(), *entry.randr_output) != names.end()) {
        out[i].info.names.push_back(entry.device);
        break;
      }
    }
  }
  if (monitors) {
    XRRFreeMonitors(monitors);
  }
  if (res) {
    XRRFreeScreenResources(res);
  }
  return out;
}

unsigned long ChannelLayout::pixel(std::uint32_t r, std::uint32_t g, std::uint32_t b) const {
  return static_cast<unsigned long>(r) << shift[0] | static_cast<unsigned long>(g) << shift[1] |
         static_cast<unsigned long>(b) << shift[2];
}

unsigned long ChannelLayout::nearest(double r, double g, double b) const {
  return pixel(nearest_code(r, bits[0]), nearest_code(g, bits[1]), nearest_code(b, bits[2]));
}

ChannelLayout layout_of(const Visual* visual) {
  ChannelLayout l;
  const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
  for (int c = 0; c < 3; ++c) {
    l.shift[c] = masks[c] ? std::countr_zero(masks[c]) : 0;
    l.bits[c] = std::popcount(masks[c]);
  }
  return l;
}

X11Window::X11Window(Display* dpy, const X11Screen& screen)
    : dpy_(dpy), screen_no_(DefaultScreen(dpy)), screen_(screen) {
  Window root = RootWindow(dpy_, screen_no_);
  visual_ = DefaultVisual(dpy_, screen_no_);
  depth_ = DefaultDepth(dpy_, screen_no_);
  if (visual_->c_class != TrueColor) {
    XVisualInfo vi;
    if (XMatchVisualInfo(dpy_, screen_no_, 24, TrueColor, &vi)) {
      visual_ = vi.visual;
      depth_ = vi.depth;
    }
  }
  layout_ = layout_of(visual_);
  patch_state_atom_ = XInternAtom(dpy_, ov::PATCH_STATE_PROPERTY, False);
  colormap_ = XCreateColormap(dpy_, root, visual_, AllocNone);

  // A blank pointer for the window while the mark is hidden.
  char empty[8] = {};
  Pixmap bitmap = XCreateBitmapFromData(dpy_, root, empty, 8, 8);
  XColor black{};
  blank_ = XCreatePixmapCursor(dpy_, bitmap, bitmap, &black, &black, 0, 0);
  XFreePixmap(dpy_, bitmap);

  // Without a window manager the window places itself; with one it asks for full screen.
  managed_ = !longs_of(dpy_, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  int opcode = 0, event = 0, error = 0;
  xwayland_ = XQueryExtension(dpy_, "XWAYLAND", &opcode, &event, &error);
  create_window(managed_);

  unsigned w = static_cast<unsigned>(screen_.info.width);
  unsigned h = static_cast<unsigned>(screen_.info.height);
  back_ = XCreatePixmap(dpy_, root, w, h, static_cast<unsigned>(depth_));
  tile_ = XCreatePixmap(dpy_, root, TILE, TILE, static_cast<unsigned>(depth_));
  gc_ = XCreateGC(dpy_, back_, 0, nullptr);
  XSetLineAttributes(dpy_, gc_, static_cast<unsigned>(MARK_LINE_WIDTH), LineSolid, CapButt,
                     JoinMiter);

  xft_draw_ = XftDrawCreate(dpy_, back_, visual_, colormap_);
  auto pattern = [](double size) { return "sans-serif:pixelsize=" + std::to_string(size); };
  note_font_ = XftFontOpenName(dpy_, screen_no_, pattern(NOTE_FONT_SIZE).c_str());
  caption_font_ = XftFontOpenName(dpy_, screen_no_, pattern(CAPTION_FONT_SIZE).c_str());
  XRenderColor rc{static_cast<unsigned short>(NOTE_COLOUR[0] * 65535),
                  static_cast<unsigned short>(NOTE_COLOUR[1] * 65535),
                  static_cast<unsigned short>(NOTE_COLOUR[2] * 65535), 0xffff};
  text_colour_allocated_ = XftColorAllocValue(dpy_, visual_, colormap_, &rc, &text_colour_);
}

void X11Window::create_window(bool managed) {
  unsigned w = static_cast<unsigned>(screen_.info.width);
  unsigned h = static_cast<unsigned>(screen_.info.height);
  XSetWindowAttributes a{};
  a.override_redirect = managed ? False : True;
  a.colormap = colormap_;
  a.background_pixel = layout_.pixel(0, 0, 0);
  a.border_pixel = 0;
  a.cursor = blank_;
  a.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask |
                 ExposureMask | StructureNotifyMask | PropertyChangeMask;
  window_ = XCreateWindow(
      dpy_, RootWindow(dpy_, screen_no_), screen_.x, screen_.y, w, h, 0, depth_, InputOutput,
      visual_,
      CWOverrideRedirect | CWColormap | CWBackPixel | CWBorderPixel | CWCursor | CWEventMask, &a);
  XStoreName(dpy_, window_, "ov-patch-window");
  if (!managed) {
    return;
  }
  // The position tells the window manager the monitor to fill.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition | USSize | PSize;
  hints.x = screen_.x;
  hints.y = screen_.y;
  hints.width = static_cast<int>(w);
  hints.height = static_cast<int>(h);
  XSetWMNormalHints(dpy_, window_, &hints);
  XWMHints input{};
  input.flags = InputHint;
  input.input = True;
  XSetWMHints(dpy_, window_, &input);
  Atom states[2] = {XInternAtom(dpy_, "_NET_WM_STATE_FULLSCREEN", False),
                    XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False)};
  XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(states), 2);
}

X11Window::~X11Window() {
  if (text_colour_allocated_) {
    XftColorFree(dpy_, visual_, colormap_, &text_colour_);
  }
  if (note_font_) {
    XftFontClose(dpy_, note_font_);
  }
  if (caption_font_) {
    XftFontClose(dpy_, caption_font_);
  }
  if (xft_draw_) {
    XftDrawDestroy(xft_draw_);
  }
  XFreeGC(dpy_, gc_);
  XFreePixmap(dpy_, tile_);
  XFreePixmap(dpy_, back_);
  XDestroyWindow(dpy_, window_);
  XFreeCursor(dpy_, blank_);
  XFreeColormap(dpy_, colormap_);
}

X11Window::Seen X11Window::placement() const {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy_, window_, &a) || a.map_state != IsViewable) {
    return {};
  }
  int rx = 0, ry = 0;
  Window child = None;
  XTranslateCoordinates(dpy_, window_, RootWindow(dpy_, screen_no_), 0, 0, &rx, &ry, &child);
  const XRectangle where{static_cast<short>(rx), static_cast<short>(ry),
                         static_cast<unsigned short>(a.width),
                         static_cast<unsigned short>(a.height)};
  if (rx == screen_.x && ry == screen_.y && a.width == screen_.info.width &&
      a.height == screen_.info.height) {
    return {Placement::Exact, where};
  }
  return {Placement::Elsewhere, where};
}

bool X11Window::await_placement() const {
  // Every change of the window's placement comes with an event for it (MapNotify,
  // ConfigureNotify, Expose): look again whenever events arrived. They stay queued for the
  // event loop. The window manager's own word (_NET_WM_STATE) says nothing: the painter wrote
  // it before mapping. Where the window manager actually put the window counts, once it has
  // stayed there for PLACEMENT_SETTLED.
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + PLACEMENT_TIMEOUT;
  std::optional<XRectangle> elsewhere;
  Clock::time_point since{};
  for (;;) {
    int queued = XQLength(dpy_);
    const Seen seen = placement();
    const auto now = Clock::now();
    if (seen.placement == Placement::Exact) {
      return true;
    }
    if (seen.placement == Placement::Elsewhere) {
      const XRectangle& r = seen.where;
      if (!elsewhere || elsewhere->x != r.x || elsewhere->y != r.y || elsewhere->width != r.width ||
          elsewhere->height != r.height) {
        elsewhere = r;
        since = now;
      }
    } else {
      elsewhere.reset();
    }
    auto wake = until;
    if (elsewhere && managed_) {
      if (now - since >= PLACEMENT_SETTLED) {
        return false;
      }
      wake = std::min(wake, since + PLACEMENT_SETTLED);
    }
    if (now >= until) {
      return false;
    }
    if (XQLength(dpy_) > queued) {
      continue;  // events came in with the replies
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::max<long>(left, 1)));
    XEventsQueued(dpy_, QueuedAfterReading);
  }
}

void X11Window::show(const PatchView& view) {
  XMapRaised(dpy_, window_);
  if (!await_placement() && managed_) {
    // The window manager keeps the window off the monitor (monitors that overlap, one it does
    // not know): the painter places a window of its own instead.
    std::fprintf(stderr,
                 "ov-patch-window: the window manager did not show the window over the "
                 "monitor; placing it without the window manager\n");
    XDestroyWindow(dpy_, window_);
    managed_ = false;
    create_window(false);
    XMapRaised(dpy_, window_);
    await_placement();
  }
  take_focus();
  redraw(view);
}

void X11Window::take_focus() {
  // Focus on a window that is not viewable (yet) is a BadMatch error.
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy_, window_, &a) && a.map_state == IsViewable) {
    // A window the window manager does not know gets no focus from it, and a window manager
    // still busy with the window it lost may hand the focus elsewhere after ours: such a
    // window takes the keyboard itself, for as long as it lives.
    if (managed_ || XGrabKeyboard(dpy_, window_, False, GrabModeAsync, GrabModeAsync,
                                  CurrentTime) != GrabSuccess) {
      XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    }
    XSync(dpy_, False);  // a refusal belongs to this, not to the next command
  }
}

void X11Window::publish() {
  copy_to_window({0, 0, x_length(screen_.info.width), x_length(screen_.info.height)});
}

void X11Window::throw_on_x_error() {
  if (auto e = take_x_error(dpy_)) {
    throw SurfaceError(*e);
  }
}

void X11Window::copy_to_window(const XRectangle& box, const PatchView* drawn) {
  XCopyArea(dpy_, back_, window_, gc_, box.x, box.y, box.width, box.height, box.x, box.y);
  if (drawn) {
    publish_patch_state(*drawn);
  }
  // The answer follows only once the server has the new pixels: another client reading
  // the screen right after it never sees the old picture.
  XSync(dpy_, False);
}

XRectangle X11Window::damage(const PatchView& view) const {
  const double w = screen_.info.width, h = screen_.info.height;
  XRectangle all{0, 0, x_length(w), x_length(h)};
  if (!shown_ || shown_->surround != view.surround || shown_->caption != view.caption ||
      shown_->mark != view.mark || shown_->mode != view.mode) {
    return all;
  }
  auto same_patch = [&] {
    const Rect& a = shown_->patch;
    const Rect& b = view.patch;
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
  };
  if (!view.caption.empty() && !same_patch()) {
    return all;  // the caption follows the patch
  }
  // The disc's box, or the mark's square around the centre, with a margin for rounding
  // and the mark's line width.
  auto box = [&](const Rect& patch) {
    Point c = patch.centre();
    double rx = patch.w / 2, ry = patch.h / 2;
    if (view.mark) {
      PatchView probe = view;
      probe.patch = patch;
      double arm = probe.mark_shape().arm;
      rx = std::max(rx, arm);
      ry = std::max(ry, arm);
    }
    return std::array<double, 4>{c.x - rx - 3, c.y - ry - 3, c.x + rx + 3, c.y + ry + 3};
  };
  auto a = box(shown_->patch), b = box(view.patch);
  double x0 = std::clamp(std::min(a[0], b[0]), 0.0, w);
  double y0 = std::clamp(std::min(a[1], b[1]), 0.0, h);
  double x1 = std::clamp(std::max(a[2], b[2]), 0.0, w);
  double y1 = std::clamp(std::max(a[3], b[3]), 0.0, h);
  return {x_coord(std::floor(x0)), x_coord(std::floor(y0)),
          x_length(std::ceil(x1) - std::floor(x0)), x_length(std::ceil(y1) - std::floor(y0))};
}

void X11Window::draw_text(XftFont* font, const std::u32string& text, double x, double y) {
  if (!font || !xft_draw_ || !text_colour_allocated_ || text.empty()) {
    return;
  }
  std::vector<FcChar32> chars(text.begin(), text.end());
  XftDrawString32(xft_draw_, &text_colour_, font, x_coord(x), x_coord(y - font->descent),
                  chars.data(), static_cast<int>(chars.size()));
}

const FittedCaption& X11Window::fitted_caption(const std::string& caption) {
  if (!fitted_ || fitted_->first != caption) {
    auto advance = [&](char32_t c) {
      FcChar32 ch = c;
      XGlyphInfo glyph{};
      XftTextExtents32(dpy_, caption_font_, &ch, 1, &glyph);
      return static_cast<double>(glyph.xOff);
    };
    fitted_.emplace(caption, fit_caption(caption, screen_.info.width, advance));
  }
  return fitted_->second;
}

void X11Window::redraw(const PatchView& view) {
  if (view.mode == PaintMode::Dither) {
    DitherTile codes = dither_tile(view.rgb);
    XImage* image =
        XCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                     static_cast<char*>(std::calloc(TILE * TILE, 4)), TILE, TILE, 32, 0);
    for (int y = 0; y < TILE; ++y) {
      for (int x = 0; x < TILE; ++x) {
        const auto& c = codes[y * TILE + x];
        XPutPixel(image, x, y, layout_.nearest(c[0], c[1], c[2]));
      }
    }
    XPutImage(dpy_, tile_, gc_, image, 0, 0, 0, 0, TILE, TILE);
    XDestroyImage(image);
  }

  // Everything is drawn, clipped to the damaged part, which alone is copied to the window.
  XRectangle box = damage(view);
  XSetClipRectangles(dpy_, gc_, 0, 0, &box, 1, Unsorted);
  if (xft_draw_) {
    XftDrawSetClipRectangles(xft_draw_, 0, 0, &box, 1);
  }
  unsigned w = static_cast<unsigned>(screen_.info.width);
  unsigned h = static_cast<unsigned>(screen_.info.height);
  XSetFillStyle(dpy_, gc_, FillSolid);
  XSetForeground(dpy_, gc_, layout_.nearest(view.surround[0], view.surround[1], view.surround[2]));
  XFillRectangle(dpy_, back_, gc_, 0, 0, w, h);

  Point note = view.note_origin();
  draw_text(note_font_, painter_protocol::code_points(NOTE_TEXT), note.x, note.y);
  if (!view.caption.empty() && caption_font_) {
    // Cut to the monitor's width, so that no caption makes a request too large for X.
    const FittedCaption& caption = fitted_caption(view.caption);
    Point at = view.caption_origin(caption.width);
    draw_text(caption_font_, caption.text, at.x, at.y);
  }

  short px = x_coord(view.patch.x), py = x_coord(view.patch.y);
  unsigned short pw = x_length(view.patch.w), ph = x_length(view.patch.h);
  if (view.mode == PaintMode::Dither) {
    // The tiling is anchored at the window's origin, so each tile pixel is one screen pixel.
    XSetTile(dpy_, gc_, tile_);
    XSetTSOrigin(dpy_, gc_, 0, 0);
    XSetFillStyle(dpy_, gc_, FillTiled);
  } else {
    XSetForeground(dpy_, gc_, layout_.nearest(view.rgb[0], view.rgb[1], view.rgb[2]));
  }
  XFillArc(dpy_, back_, gc_, px, py, pw, ph, 0, 360 * 64);
  XSetFillStyle(dpy_, gc_, FillSolid);

  if (view.mark) {
    MarkShape m = view.mark_shape();
    XSetForeground(
        dpy_, gc_,
        layout_.nearest(MARK_COLOUR[0] * 255, MARK_COLOUR[1] * 255, MARK_COLOUR[2] * 255));
    auto line = [&](double x0, double y0, double x1, double y1) {
      XDrawLine(dpy_, back_, gc_, x_coord(x0), x_coord(y0), x_coord(x1), x_coord(y1));
    };
    auto circle = [&](double r) {
      unsigned short d = x_length(2 * r);
      XDrawArc(dpy_, back_, gc_, x_coord(m.centre.x - r), x_coord(m.centre.y - r), d, d, 0,
               360 * 64);
    };
    line(m.centre.x - m.arm, m.centre.y, m.centre.x + m.arm, m.centre.y);
    line(m.centre.x, m.centre.y - m.arm, m.centre.x, m.centre.y + m.arm);
    circle(m.dot);
    circle(m.ring);
  }
  XSetClipMask(dpy_, gc_, None);
  copy_to_window(box, &view);
  throw_on_x_error();
  shown_ = Shown{view.surround, view.caption, view.mark, view.mode, view.patch};
}

void X11Window::publish_patch_state(const PatchView& view) {
  const Point c = view.patch.centre();
  const double now = wall_clock_seconds();
  // The paint history: a new entry whenever the disc's or the surround's colour changes, so
  // that whoever reads the screen knows how long each picture has been showing.
  const PaintRecord record{now, view.rgb, view.surround};
  if (history_.empty() || history_.back().rgb != record.rgb ||
      history_.back().surround != record.surround) {
    history_.push_back(record);
    while (history_.size() > PAINT_HISTORY)
      history_.pop_front();
  }
  Json history = Json::array();
  for (const PaintRecord& r : history_)
    history.push_back(
        {r.t, r.rgb[0], r.rgb[1], r.rgb[2], r.surround[0], r.surround[1], r.surround[2]});
  const Json state = {{"centre", {screen_.x + c.x, screen_.y + c.y}},
                      {"radii", {view.patch.w / 2, view.patch.h / 2}},
                      {"painted", now},
                      {"history", history}};
  const std::string text = state.dump();
  XChangeProperty(dpy_, window_, patch_state_atom_, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
}

void X11Window::show_cursor(bool visible) {
  if (visible) {
    XUndefineCursor(dpy_, window_);
  } else {
    XDefineCursor(dpy_, window_, blank_);
  }
  XFlush(dpy_);
}

ModeReport X11Window::apply_mode(PaintMode) {
  // Every mode paints at the visual's depth: "flat" and "deep" the nearest code of it,
  // "dither" the tile's whole 8-bit codes.
  ModeReport r;
  r.window_bits = channel_bits(*visual_);
  r.screen_bits = channel_bits(*DefaultVisual(dpy_, screen_no_));
  r.layer = "none";
  return r;
}

GammaTable X11Window::gamma_table() {
  GammaTable t;
  // Xwayland neither fills the ramp it reports nor applies one a client sets: no ramp.
  if (screen_.crtc == None || xwayland_) {
    return t;
  }
  int size = XRRGetCrtcGammaSize(dpy_, screen_.crtc);
  XRRCrtcGamma* g = size > 0 ? XRRGetCrtcGamma(dpy_, screen_.crtc) : nullptr;
  if (auto e = take_x_error(dpy_)) {  // both were round trips
    if (g) {
      XRRFreeGamma(g);
    }
    throw SurfaceError(*e);
  }
  if (!g) {
    return t;
  }
  const auto whole = static_cast<std::size_t>(size);
  const bool loaded = ov::ramp_loaded({g->red, whole}) && ov::ramp_loaded({g->green, whole}) &&
                      ov::ramp_loaded({g->blue, whole});
  int n = std::min(size, 256);
  for (int i = 0; loaded && i < n; ++i) {
    // Larger ramps are sampled at 256 evenly spaced entries.
    int k = size <= 256 ? i : static_cast<int>(static_cast<long>(i) * (size - 1) / 255);
    t.red.push_back(g->red[k] / 65535.0);
    t.green.push_back(g->green[k] / 65535.0);
    t.blue.push_back(g->blue[k] / 65535.0);
  }
  XRRFreeGamma(g);
  // A ramp nobody loaded (zeros, or whatever the server's memory held) is no calibration.
  return t;
}

}  // namespace ov::painter
