// The screen lab's look at an X server: the painter's disc, the monitors, the CRTC's gamma
// ramp and the pixels under the aperture. Xlib and RandR are loaded on first use, and the
// look runs in a child process that is killed when the server stops answering.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "displays/displays_linux.h"
#include "hosts/sim/screen_lab.h"
#include "platform/apart.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov::sim {

namespace {

// Each member looks its function up in the library by its own name as the struct is built. Members
// are initialised in declaration order, so the two libraries must stay first. XGetPixel,
// XDestroyImage, DefaultScreen and the like are header macros working on the structures
// themselves, so they need no entry here.
struct XFunctions {
  SharedLibrary x11{X11_LIBRARY};
  SharedLibrary xrandr{XRANDR_LIBRARY};
#define OV_X11(name) decltype(&::name) name = x11.function<decltype(::name)>(#name)
#define OV_XRANDR(name) decltype(&::name) name = xrandr.function<decltype(::name)>(#name)
  OV_X11(XOpenDisplay);
  OV_X11(XCloseDisplay);
  OV_X11(XFree);
  OV_X11(XSetErrorHandler);
  OV_X11(XSetIOErrorHandler);
  OV_X11(XInternAtom);
  OV_X11(XGetAtomName);
  OV_X11(XGetWindowProperty);
  OV_X11(XQueryTree);
  OV_X11(XGetImage);
  OV_X11(XQueryExtension);
  OV_X11(XTranslateCoordinates);
  OV_X11(XGetWindowAttributes);
  OV_XRANDR(XRRQueryExtension);
  OV_XRANDR(XRRQueryVersion);
  OV_XRANDR(XRRGetMonitors);
  OV_XRANDR(XRRFreeMonitors);
  OV_XRANDR(XRRGetScreenResourcesCurrent);
  OV_XRANDR(XRRFreeScreenResources);
  OV_XRANDR(XRRGetCrtcInfo);
  OV_XRANDR(XRRFreeCrtcInfo);
  OV_XRANDR(XRRGetCrtcGammaSize);
  OV_XRANDR(XRRGetCrtcGamma);
  OV_XRANDR(XRRFreeGamma);
#undef OV_X11
#undef OV_XRANDR
};

// Loaded once and kept (Xlib is not made to be unloaded); a failure is tried again next time.
const XFunctions& x_functions() {
  static std::mutex mutex;
  static const XFunctions* loaded = nullptr;
  const std::lock_guard lock(mutex);
  // The pointer is set only once the constructor has finished. If it throws, the pointer stays
  // null and the next call starts afresh.
  if (loaded == nullptr)
    loaded = new XFunctions();
  return *loaded;
}

// In the child, a refused request reads as empty and a lost connection ends the look.
int ignore_x_error(::Display*, XErrorEvent*) {
  // Xlib ignores the value returned. Its default handler would print the error and end the
  // process, so a window that vanishes between two requests would end the look.
  return 0;
}
// Xlib ends the process itself if this handler returns, so it leaves first. _exit skips exit
// handlers and stdio flushing, which belong to the parent's state.
int end_on_io_error(::Display*) {
  ::_exit(1);
}

// How deep under a top-level window the painter's window may sit.
constexpr int MAX_FRAME_DEPTH = 2;

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  // Zero when the size is unknown; read() then falls back on the whole screen's size.
  double mm_w = 0, mm_h = 0;
  // The right and bottom edges are excluded, so a point on the border of two adjoining monitors
  // belongs to one of them: with x 0 and width 1920, 1919.5 is inside and 1920 is not.
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// One picture the painter showed: when, and its disc's and surround's codes (0..255).
struct Paint {
  double t = 0;
  std::array<double, 3> rgb{}, surround{};
};

// Centre and radii are in root-window pixels, the coordinates that read() compares them with. The
// painted time decides between several painters.
struct Disc {
  double cx = 0, cy = 0, rx = 0, ry = 0, painted = 0;
  std::vector<Paint> history;
  Window window = None;  // the painter's window that carries it
};

// Makes one look over an open connection. It keeps references to the function table and the model,
// so both must outlive it. read() is the only entry; the private methods rely on the state it sets
// up.
class ScreenReader {
 public:
  ScreenReader(const XFunctions& x, ::Display* display, const DisplayModel& model)
      : x_(x),
        d_(display),
        model_(model),
        screen_(DefaultScreen(d_)),
        root_(RootWindow(d_, screen_)) {
    int opcode = 0, event = 0, error = 0;
    // Only the extension's presence matters; the three codes are not used.
    xwayland_ = x_.XQueryExtension(d_, "XWAYLAND", &opcode, &event, &error) != 0;
  }

  // Picks the instrument's point, fetches the pixels around it, turns their codes into linear
  // drive and averages them by weight. Problems leave as exceptions, which look_in_child turns
  // into an error message for the parent.
  Json read() {
    const auto monitors = find_monitors();
    const auto disc = find_disc();
    // Must be set before the first call of pixels(), which falls back on this window.
    disc_window_ = disc ? disc->window : None;
    const auto& lab = model_.lab;
    double px = 0, py = 0;
    // A configured position wins over the disc and is a fraction of the monitor: 0.25 on a 1920
    // pixel wide monitor starting at x 1920 gives 1920 + 480 = 2400.
    if (lab.at) {
      if (lab.monitor >= static_cast<int>(monitors.size())) {
        throw std::runtime_error(fmt::format("display.monitor {}: the screen has {} monitor(s)",
                                             lab.monitor, monitors.size()));
      }
      const auto& m = monitors[static_cast<std::size_t>(lab.monitor)];
      px = m.x + (*lab.at)[0] * m.width;
      py = m.y + (*lab.at)[1] * m.height;
    } else if (disc) {
      px = disc->cx;
      py = disc->cy;
    } else {
      // find_monitors() never returns an empty list, so the first monitor exists.
      px = monitors[0].x + monitors[0].width / 2.0;
      py = monitors[0].y + monitors[0].height / 2.0;
    }
    // Chosen before the offset is added, so the offset may carry the point onto a neighbour while
    // m stays the monitor it started from. Of overlapping monitors the first listed wins, and a
    // point on none of them takes the first monitor.
    const auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                      [&](const Monitor& m) { return m.contains(px, py); });
    const Monitor& m = monitor != monitors.end() ? *monitor : monitors[0];
    // Pixels per millimetre: the monitor's own size, else the whole screen's.
    const double screen_w = DisplayWidth(d_, screen_), screen_h = DisplayHeight(d_, screen_);
    const double screen_mm_w = DisplayWidthMM(d_, screen_),
                 screen_mm_h = DisplayHeightMM(d_, screen_);
    // For example, 1920 pixels over 480 mm give 4 pixels per millimetre, so an offset of 5 mm
    // moves the point 20 pixels. With no size known at all, 96 dots per inch are assumed, about
    // 3.78 pixels per millimetre.
    const double ppmm_x = m.mm_w > 0        ? m.width / m.mm_w
                          : screen_mm_w > 0 ? screen_w / screen_mm_w
                                            : 96 / 25.4;
    const double ppmm_y = m.mm_h > 0        ? m.height / m.mm_h
                          : screen_mm_h > 0 ? screen_h / screen_mm_h
                                            : 96 / 25.4;
    px += lab.offset_mm[0] * ppmm_x;
    py += lab.offset_mm[1] * ppmm_y;

    // aperture_mm is a diameter and is halved here; flare_mm is used as a radius.
    const double ax = lab.aperture_mm / 2 * ppmm_x, ay = lab.aperture_mm / 2 * ppmm_y;
    // The ring never gets smaller than the aperture, so the rectangle fetched below always covers
    // both.
    const double fx = std::max(lab.flare_mm * ppmm_x, ax), fy = std::max(lab.flare_mm * ppmm_y, ay);
    // Rounds outwards to whole pixels and clips to the screen: centre 100 with radius 10.5 spans
    // columns 89 up to, but not including, 111.
    int x0 = std::max(0, static_cast<int>(std::floor(px - fx)));
    int y0 = std::max(0, static_cast<int>(std::floor(py - fy)));
    int x1 = std::min(static_cast<int>(screen_w), static_cast<int>(std::ceil(px + fx)));
    int y1 = std::min(static_cast<int>(screen_h), static_cast<int>(std::ceil(py + fy)));
    const auto where = fmt::format("({:.0f}, {:.0f}) on monitor {}", px, py, m.name);
    if (x1 <= x0 || y1 <= y0)
      throw std::runtime_error("the instrument sits off the screen at " + where);
    // The call may shrink the rectangle. The loops and the XGetPixel offsets below must use the
    // updated corners, since the image's first pixel is the new x0, y0.
    XImage* image = pixels(x0, y0, x1, y1);
    if (image == nullptr)
      throw std::runtime_error("the X server did not give the screen's pixels at " + where);
    const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
    const auto ramps = gamma_ramps(px, py);
    std::array<std::vector<double>, 3> transfer;
    std::array<int, 3> shift{};
    for (int c = 0; c < 3; ++c) {
      // A mask of 0xff0000 has 8 bits and a shift of 16, giving a table of 256 entries. At least
      // one bit keeps channel_transfer from dividing by zero on an empty mask, and at most 16
      // bounds the table at 65536 entries.
      const int bits = std::clamp(std::popcount(masks[c]), 1, 16);
      // countr_zero of an empty mask is the full width of the type, and shifting by that much is
      // undefined, hence the separate zero.
      shift[c] = masks[c] ? std::countr_zero(masks[c]) : 0;
      transfer[c] = channel_transfer(bits, ramps[c], c, model_);
    }
    std::array<double, 3> aperture{}, surround{};
    double aperture_weight = 0, surround_weight = 0, on_disc = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const double in_aperture = ellipse_coverage(x, y, px, py, ax, ay);
        // The ring's light only lifts the reading a little: its pixels count whole.
        const double dx = (x + 0.5 - px) / fx, dy = (y + 0.5 - py) / fy;
        // What the aperture takes of a pixel is taken off the ring: a pixel inside the ring and a
        // quarter under the aperture counts 0.25 there and 0.75 here.
        const double in_ring = std::max((dx * dx + dy * dy <= 1 ? 1.0 : 0.0) - in_aperture, 0.0);
        if (in_aperture <= 0 && in_ring <= 0)
          continue;
        const unsigned long pixel = XGetPixel(image, x - x0, y - y0);
        for (int c = 0; c < 3; ++c) {
          const auto& table = transfer[c];
          // The limit keeps the index within the table when a mask has more bits than the table
          // was built for.
          const auto code = std::min<std::size_t>((pixel & masks[c]) >> shift[c], table.size() - 1);
          aperture[c] += in_aperture * table[code];
          surround[c] += in_ring * table[code];
        }
        aperture_weight += in_aperture;
        surround_weight += in_ring;
        if (disc && in_aperture > 0)
          on_disc += in_aperture * ellipse_coverage(x, y, disc->cx, disc->cy, disc->rx, disc->ry);
      }
    }
    XDestroyImage(image);
    // The rectangle is sized by the ring, so it can reach onto the screen while the aperture does
    // not. Without this check the mean would divide zero by zero.
    if (aperture_weight <= 0)
      throw std::runtime_error("the instrument's aperture lies off the screen at " + where);
    for (int c = 0; c < 3; ++c) {
      aperture[c] /= aperture_weight;
      surround[c] = surround_weight > 0 ? surround[c] / surround_weight : 0.0;
    }
    // Both run from -1 to 1 across the monitor. A corner gives hypot 1.414, scaled to 1; the
    // middle of a side gives about 0.71. The cap holds for points the offset has moved off the
    // monitor.
    const double dx = (px - (m.x + m.width / 2.0)) / (m.width / 2.0);
    const double dy = (py - (m.y + m.height / 2.0)) / (m.height / 2.0);
    Json out = {{"aperture", aperture},
                {"surround", surround},
                {"off_centre", std::min(std::hypot(dx, dy) / std::sqrt(2.0), 1.0)},
                {"where", where}};
    if (disc) {
      out["painted"] = disc->painted;
      // What each of the painter's pictures put under the aperture: its share of disc and
      // surround, through the same transfer as the pixels.
      const double disc_share = on_disc / aperture_weight;
      // Scales a painter's code of 0..255 to the table's own range: 128 in a 10-bit table is 128 /
      // 255 * 1023 = 513.5, rounded to entry 514.
      const auto drive_of = [&](const std::array<double, 3>& codes, int c) {
        const auto& table = transfer[static_cast<std::size_t>(c)];
        const double top = static_cast<double>(table.size() - 1);
        const auto index = static_cast<std::size_t>(
            std::clamp(std::lround(codes[static_cast<std::size_t>(c)] / 255 * top), 0L,
                       static_cast<long>(top)));
        return table[index];
      };
      Json history = Json::array();
      // Each entry is [t, r, g, b] in linear drive; look_at_screen reads it back by position. With
      // a quarter of the aperture on the disc, an entry is 0.25 of the disc's drive plus 0.75 of
      // the surround's.
      for (const Paint& paint : disc->history) {
        Json entry = Json::array({paint.t});
        for (int c = 0; c < 3; ++c)
          entry.push_back(disc_share * drive_of(paint.rgb, c) +
                          (1 - disc_share) * drive_of(paint.surround, c));
        history.push_back(entry);
      }
      out["history"] = history;
    }
    // The level is a mean of drives within 0..1 and cannot exceed a limiter of 1 or more, so
    // fetching the whole monitor's pixels is spared then.
    if (model_.lab.limiter < 1)
      out["apl"] = average_level(m, transfer, masks, shift);
    return out;
  }

 private:
  // Never empty: without RandR 1.5, which brought monitors, or with no usable entry, the whole
  // screen stands as one monitor.
  std::vector<Monitor> find_monitors() {
    std::vector<Monitor> out;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (x_.XRRQueryExtension(d_, &event_base, &error_base) &&
        x_.XRRQueryVersion(d_, &major, &minor) && (major > 1 || minor >= 5)) {
      int count = 0;
      // True asks for active monitors only.
      if (XRRMonitorInfo* monitors = x_.XRRGetMonitors(d_, root_, True, &count)) {
        for (int i = 0; i < count; ++i) {
          const auto& info = monitors[i];
          Monitor m{atom_name(info.name),
                    info.x,
                    info.y,
                    info.width,
                    info.height,
                    static_cast<double>(info.mwidth),
                    static_cast<double>(info.mheight)};
          // read() divides by half the width and height, so an empty monitor must not get through.
          if (m.width > 0 && m.height > 0)
            out.push_back(std::move(m));
        }
        x_.XRRFreeMonitors(monitors);
      }
    }
    if (out.empty()) {
      out.push_back(
          Monitor{"screen", 0, 0, DisplayWidth(d_, screen_), DisplayHeight(d_, screen_), 0, 0});
    }
    return out;
  }

  // The monitor's average picture level: the mean linear drive of a grid of its pixels.
  double average_level(const Monitor& m, const std::array<std::vector<double>, 3>& transfer,
                       const unsigned long (&masks)[3], const std::array<int, 3>& shift) {
    // Copies, because pixels() may shrink the rectangle it is given.
    int x0 = m.x, y0 = m.y, x1 = m.x + m.width, y1 = m.y + m.height;
    XImage* image = pixels(x0, y0, x1, y1);
    if (image == nullptr)
      throw std::runtime_error("the X server did not give the screen's pixels on monitor " +
                               m.name);
    constexpr int STEP = 8;
    double sum = 0;
    long count = 0;
    // Samples the middle of each 8 by 8 block: on 1920 by 1080 that is 240 * 135 = 32400 pixels
    // instead of about two million.
    for (int y = STEP / 2; y < y1 - y0; y += STEP) {
      for (int x = STEP / 2; x < x1 - x0; x += STEP) {
        const unsigned long pixel = XGetPixel(image, x, y);
        for (int c = 0; c < 3; ++c) {
          const auto& table = transfer[static_cast<std::size_t>(c)];
          sum += table[std::min<std::size_t>(
              (pixel & masks[c]) >> shift[static_cast<std::size_t>(c)], table.size() - 1)];
        }
        // Counts channel values, not pixels, so the result is the mean over all three channels.
        count += 3;
      }
    }
    XDestroyImage(image);
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
  }

  // The pixels of the screen from x0, y0 to x1, y1 (root-window coordinates). Where the
  // server refuses the root window's pixels (Xwayland) the painter's own window gives them,
  // and the rectangle shrinks to the part of it the window covers. Null when neither works.
  XImage* pixels(int& x0, int& y0, int& x1, int& y1) {
    // A refused request gives null rather than ending the process, thanks to ignore_x_error, and
    // falls through to the painter's window. The caller owns the returned image and frees it with
    // XDestroyImage.
    if (!xwayland_) {
      if (XImage* image = x_.XGetImage(d_, root_, x0, y0, static_cast<unsigned>(x1 - x0),
                                       static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap))
        return image;
    }
    XWindowAttributes attributes{};
    int left = 0, top = 0;
    Window child = None;
    // A window that is not viewable has no pixels to give; the server refuses the request. The
    // translation yields the window's origin in root coordinates.
    if (disc_window_ == None || !x_.XGetWindowAttributes(d_, disc_window_, &attributes) ||
        attributes.map_state != IsViewable ||
        !x_.XTranslateCoordinates(d_, disc_window_, root_, 0, 0, &left, &top, &child))
      return nullptr;
    // The server also refuses a rectangle reaching beyond the window. With the window's left edge
    // at 100, an x0 of 90 becomes 100 and the request starts at the window's column 0.
    x0 = std::max(x0, left);
    y0 = std::max(y0, top);
    x1 = std::min(x1, left + attributes.width);
    y1 = std::min(y1, top + attributes.height);
    if (x1 <= x0 || y1 <= y0)
      return nullptr;
    return x_.XGetImage(d_, disc_window_, x0 - left, y0 - top, static_cast<unsigned>(x1 - x0),
                        static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  }

  std::string atom_name(Atom atom) {
    char* name = x_.XGetAtomName(d_, atom);
    if (name == nullptr)
      return {};
    std::string text(name);
    x_.XFree(name);
    return text;
  }

  // The disc of the painter that painted last: its window is a child of the root, or lies
  // within a window manager's frame there.
  std::optional<Disc> find_disc() {
    // True looks the atom up without creating it. None means no client has named this property on
    // the server, so no window can carry it and the search is skipped.
    const Atom property = x_.XInternAtom(d_, PATCH_STATE_PROPERTY, True);
    if (property == None)
      return std::nullopt;
    std::optional<Disc> found;
    // Window managers put a client one level down (openbox's frame) or two (KWin's frame
    // and wrapper).
    const std::function<void(Window, int)> look = [&](Window window, int depth) {
      // A window carrying a state ends the search down its branch. On equal paint times the first
      // one found stays.
      if (auto disc = disc_of(window, property)) {
        if (!found || disc->painted > found->painted)
          found = std::move(disc);
        return;
      }
      // Top-level windows are depth 0, so their children and grandchildren are looked at too, and
      // nothing deeper.
      if (depth < MAX_FRAME_DEPTH) {
        for (Window inner : children(window))
          look(inner, depth + 1);
      }
    };
    for (Window top : children(root_))
      look(top, 0);
    return found;
  }

  std::vector<Window> children(Window window) {
    Window root = None, parent = None;
    Window* list = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    // A window closed meanwhile makes the query fail and reads as having no children.
    if (x_.XQueryTree(d_, window, &root, &parent, &list, &count) && list != nullptr)
      out.assign(list, list + count);
    if (list != nullptr)
      x_.XFree(list);
    return out;
  }

  std::optional<Disc> disc_of(Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts four-byte units, so at most 65536 bytes are read; a state cut off there
    // would not parse. False leaves the property in place for later looks, and format 8 means
    // plain bytes.
    if (x_.XGetWindowProperty(d_, window, property, 0, 16384, False, AnyPropertyType, &type,
                              &format, &items, &after, &data) == Success &&
        data != nullptr && format == 8) {
      text.assign(reinterpret_cast<const char*>(data), items);
    }
    // Xlib may hand over memory even for an empty property or another format, so it is freed
    // whatever was accepted above.
    if (data != nullptr)
      x_.XFree(data);
    if (text.empty())
      return std::nullopt;
    // A missing key or a wrong type throws as well as bad JSON, so each of these counts as no
    // disc.
    try {
      const Json j = Json::parse(text);
      Disc disc{j.at("centre").at(0).get<double>(),
                j.at("centre").at(1).get<double>(),
                j.at("radii").at(0).get<double>(),
                j.at("radii").at(1).get<double>(),
                j.at("painted").get<double>(),
                {},
                window};
      // [t, r, g, b, surround r, g, b] per picture, oldest first.
      if (j.contains("history")) {
        // The order is kept as it stands, since panel_response takes the time between neighbouring
        // entries.
        for (const Json& e : j.at("history")) {
          disc.history.push_back(
              Paint{e.at(0).get<double>(),
                    {e.at(1).get<double>(), e.at(2).get<double>(), e.at(3).get<double>()},
                    {e.at(4).get<double>(), e.at(5).get<double>(), e.at(6).get<double>()}});
        }
      }
      return disc;
    } catch (const Json::exception&) {
      return std::nullopt;  // not a painter of ours
    }
  }

  // The gamma ramp of the CRTC showing the point, per channel; empty when there is none.
  std::array<std::vector<std::uint16_t>, 3> gamma_ramps(double px, double py) {
    std::array<std::vector<std::uint16_t>, 3> out;
    if (xwayland_)
      return out;  // Xwayland does not apply a ramp: the compositor shows the codes as they are
    // The "Current" variant returns what the server already knows, without probing the outputs
    // anew, which can be slow.
    XRRScreenResources* resources = x_.XRRGetScreenResourcesCurrent(d_, root_);
    if (resources == nullptr)
      return out;
    // Stops at the first CRTC that gives a ramp. Empty vectors mean identity to channel_transfer.
    for (int i = 0; i < resources->ncrtc && out[0].empty(); ++i) {
      const RRCrtc crtc = resources->crtcs[i];
      XRRCrtcInfo* info = x_.XRRGetCrtcInfo(d_, resources, crtc);
      if (info == nullptr)
        continue;
      // A disabled CRTC has no mode. The widths are unsigned, and the cast keeps the sum right for
      // a CRTC at a negative position.
      const bool shows = info->mode != None && px >= info->x && py >= info->y &&
                         px < info->x + static_cast<double>(info->width) &&
                         py < info->y + static_cast<double>(info->height);
      x_.XRRFreeCrtcInfo(info);
      if (!shows || x_.XRRGetCrtcGammaSize(d_, crtc) < 2)
        continue;
      if (XRRCrtcGamma* gamma = x_.XRRGetCrtcGamma(d_, crtc)) {
        out[0].assign(gamma->red, gamma->red + gamma->size);
        out[1].assign(gamma->green, gamma->green + gamma->size);
        out[2].assign(gamma->blue, gamma->blue + gamma->size);
        x_.XRRFreeGamma(gamma);
      }
    }
    x_.XRRFreeScreenResources(resources);
    return out;
  }

  const XFunctions& x_;
  ::Display* d_;
  const DisplayModel& model_;
  int screen_;
  Window root_;
  bool xwayland_ = false;      // Xwayland: no root pixels, and the ramp means nothing
  Window disc_window_ = None;  // the painter's window, once found
};

// In the child: looks, and gives the sight (or {"error": ...}) as JSON.
std::string look_in_child(const XFunctions& x, const std::string& name, const DisplayModel& model) {
  // Both handlers apply to the whole process, which is why they are set only in the child, and
  // before opening, so that a connection lost during the opening is covered too.
  x.XSetIOErrorHandler(end_on_io_error);
  x.XSetErrorHandler(ignore_x_error);
  ::Display* display = x.XOpenDisplay(name.c_str());
  if (display == nullptr)
    return Json({{"error", "cannot open the X display " + name}}).dump();
  try {
    return ScreenReader(x, display, model).read().dump();
  } catch (const std::exception& e) {
    // An exception cannot cross to the parent process, so its message travels as JSON.
    return Json({{"error", e.what()}}).dump();
  }
}

}  // namespace

// Runs the look in a child, then rebuilds the sight from its JSON. Each way to fail, from loading
// to parsing, becomes a runtime_error with its own wording.
ScreenSight look_at_screen(const DisplayModel& display, std::chrono::milliseconds limit) {
  const std::string name = env_setting("DISPLAY").value_or("");
  if (name.empty())
    throw std::runtime_error("the screen lab has no X display: DISPLAY is not set");
  const XFunctions* x = nullptr;
  try {
    // Loaded here rather than in the child, so the libraries stay for later looks instead of going
    // with each child.
    x = &x_functions();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the screen lab cannot load Xlib: ") + e.what());
  }
  std::optional<std::string> received;
  try {
    received = run_apart([&] { return look_in_child(*x, name, display); }, limit);
  } catch (const ApartEnded&) {
    throw std::runtime_error("the connection to the X display " + name + " was lost");
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("the screen lab cannot look: ") + e.what());
  }
  // No value means the limit ran out; 5000 ms reads as "5 s" in the message.
  if (!received) {
    throw std::runtime_error(fmt::format("the X display {} did not answer within {:g} s", name,
                                         static_cast<double>(limit.count()) / 1000));
  }
  Json j;
  try {
    // Text that is empty or cut short does not parse and is reported as a lost connection.
    j = Json::parse(*received);
  } catch (const Json::exception&) {
    throw std::runtime_error("the connection to the X display " + name + " was lost");
  }
  // Checked first, because an error answer has none of the keys read below.
  if (j.contains("error"))
    throw std::runtime_error("screen lab: " + j["error"].get<std::string>());
  ScreenSight sight;
  sight.aperture = j.at("aperture").get<std::array<double, 3>>();
  sight.surround = j.at("surround").get<std::array<double, 3>>();
  sight.off_centre = j.at("off_centre").get<double>();
  // Painted, history and apl are optional. Without a history panel_response returns the present
  // drive unchanged, and without apl the reading applies no limiter.
  if (j.contains("painted"))
    sight.painted = j["painted"].get<double>();
  if (j.contains("history")) {
    for (const Json& e : j["history"])
      sight.history.emplace_back(e.at(0).get<double>(),
                                 std::array<double, 3>{e.at(1).get<double>(), e.at(2).get<double>(),
                                                       e.at(3).get<double>()});
  }
  if (j.contains("apl"))
    sight.apl = j["apl"].get<double>();
  sight.where = j.at("where").get<std::string>();
  return sight;
}

}  // namespace ov::sim
