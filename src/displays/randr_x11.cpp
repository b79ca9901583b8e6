// Reads outputs, monitors, EDIDs and profiles from an X server through Xlib and RandR.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <map>
#include <memory>

#include "displays/displays_linux.h"

namespace ov {

namespace {

// X errors (a property or CRTC gone between two requests) must not end the process: they
// are ignored while the reader runs, and the failed request reads as empty.
int ignore_x_error(::Display* /*display*/, XErrorEvent* /*event*/) {
  return 0;
}

class ErrorHandlerScope {
 public:
  ErrorHandlerScope() : previous_(XSetErrorHandler(ignore_x_error)) {}
  ~ErrorHandlerScope() { XSetErrorHandler(previous_); }
  ErrorHandlerScope(const ErrorHandlerScope&) = delete;
  ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

 private:
  int (*previous_)(::Display*, XErrorEvent*);
};

struct DisplayCloser {
  void operator()(::Display* display) const { XCloseDisplay(display); }
};

constexpr long MAX_PROPERTY_LONGS = 16 * 1024 * 1024 / 4;

// What a property belongs to: a window or a RandR output.
enum class PropertyOf { Window, Output };

// A property of 8-bit items; empty when it is unset, has another format or cannot be read.
Bytes property_bytes(::Display* display, PropertyOf owner, XID id, Atom property) {
  if (property == None)
    return {};
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status =
      owner == PropertyOf::Output
          ? XRRGetOutputProperty(display, id, property, 0, MAX_PROPERTY_LONGS, False, False,
                                 AnyPropertyType, &type, &format, &items, &after, &data)
          : XGetWindowProperty(display, id, property, 0, MAX_PROPERTY_LONGS, False, AnyPropertyType,
                               &type, &format, &items, &after, &data);
  Bytes bytes;
  if (status == Success && data != nullptr && format == 8)
    bytes.assign(data, data + items);
  if (data != nullptr)
    XFree(data);
  return bytes;
}

std::string atom_name(::Display* display, Atom atom) {
  char* name = XGetAtomName(display, atom);
  if (name == nullptr)
    return {};
  std::string text(name);
  XFree(name);
  return text;
}

}  // namespace

std::optional<RandrScreen> read_randr(::Display& connection) {
  ::Display* display = &connection;
  ErrorHandlerScope errors;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return std::nullopt;
  }
  const Window root = DefaultRootWindow(display);
  RandrScreen screen;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr)
    return std::nullopt;
  const Atom edid_atom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
  const Atom icc_atom = XInternAtom(display, "_ICC_PROFILE", True);
  std::map<RROutput, std::string> output_names;
  for (int i = 0; i < resources->noutput; ++i) {
    const RROutput id = resources->outputs[i];
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, id);
    if (info == nullptr)
      continue;
    RandrOutput output;
    output.name.assign(info->name, info->nameLen);
    output.connected = info->connection == RR_Connected;
    output.edid = property_bytes(display, PropertyOf::Output, id, edid_atom);
    output.icc = property_bytes(display, PropertyOf::Output, id, icc_atom);
    if (info->crtc != None) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
        output.crtc =
            Rect{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
        XRRFreeCrtcInfo(crtc);
      }
    }
    if (info->npreferred > 0 && info->nmode > 0) {
      for (int m = 0; m < resources->nmode; ++m) {
        if (resources->modes[m].id == info->modes[0]) {
          output.preferred = Size{static_cast<int>(resources->modes[m].width),
                                  static_cast<int>(resources->modes[m].height)};
        }
      }
    }
    output_names[id] = output.name;
    screen.outputs.push_back(std::move(output));
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);

  int count = 0;
  if (XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count)) {
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& info = monitors[i];
      RandrMonitor monitor;
      monitor.name = atom_name(display, info.name);
      monitor.rect = Rect{info.x, info.y, info.width, info.height};
      monitor.primary = info.primary != 0;
      for (int o = 0; o < info.noutput; ++o) {
        const auto found = output_names.find(info.outputs[o]);
        if (found != output_names.end())
          monitor.outputs.push_back(found->second);
      }
      screen.monitors.push_back(std::move(monitor));
      const std::string icc_name =
          i == 0 ? std::string("_ICC_PROFILE") : "_ICC_PROFILE_" + std::to_string(i);
      screen.root_icc.push_back(property_bytes(display, PropertyOf::Window, root,
                                               XInternAtom(display, icc_name.c_str(), True)));
    }
    XRRFreeMonitors(monitors);
  }
  return screen;
}

std::optional<RandrScreen> read_randr(const char* display_name) {
  std::unique_ptr<::Display, DisplayCloser> owned(XOpenDisplay(display_name));
  if (!owned)
    return std::nullopt;
  return read_randr(*owned);
}

}  // namespace ov
