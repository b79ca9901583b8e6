// Reads outputs, monitors, EDIDs and profiles from an X server through Xlib and RandR, both
// loaded on first use. The host reads in a child process that is killed when the server stops
// answering, so that a stopped or hung server can never hang the host.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "displays/displays_linux.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

namespace {

// The Xlib and RandR functions the reader calls.
struct XFunctions {
  XFunctions(const std::string& x11_file, const std::string& xrandr_file)
      : x11(x11_file), xrandr(xrandr_file) {}
  SharedLibrary x11;
  SharedLibrary xrandr;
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
  OV_XRANDR(XRRQueryExtension);
  OV_XRANDR(XRRQueryVersion);
  OV_XRANDR(XRRGetScreenResourcesCurrent);
  OV_XRANDR(XRRFreeScreenResources);
  OV_XRANDR(XRRGetOutputInfo);
  OV_XRANDR(XRRFreeOutputInfo);
  OV_XRANDR(XRRGetCrtcInfo);
  OV_XRANDR(XRRFreeCrtcInfo);
  OV_XRANDR(XRRGetOutputProperty);
  OV_XRANDR(XRRGetMonitors);
  OV_XRANDR(XRRFreeMonitors);
#undef OV_X11
#undef OV_XRANDR
};

// The functions from the two library files, loaded once per process and kept: Xlib is not made
// to be unloaded. Throws SdkError when a library or a function is missing (then the next call
// tries again).
const XFunctions& x_functions(const std::string& x11_file, const std::string& xrandr_file) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::pair<std::string, std::string>, const XFunctions*>();
  const std::lock_guard lock(mutex);
  const XFunctions*& slot = (*loaded)[{x11_file, xrandr_file}];
  if (slot == nullptr)
    slot = new XFunctions(x11_file, xrandr_file);
  return *slot;
}

// X errors (a property or CRTC gone between two requests) must not end the process: they
// are ignored while the reader runs, and the failed request reads as empty.
int ignore_x_error(::Display* /*display*/, XErrorEvent* /*event*/) {
  return 0;
}

class ErrorHandlerScope {
 public:
  explicit ErrorHandlerScope(const XFunctions& x)
      : x_(x), previous_(x.XSetErrorHandler(ignore_x_error)) {}
  ~ErrorHandlerScope() { x_.XSetErrorHandler(previous_); }
  ErrorHandlerScope(const ErrorHandlerScope&) = delete;
  ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

 private:
  const XFunctions& x_;
  int (*previous_)(::Display*, XErrorEvent*);
};

constexpr long MAX_PROPERTY_LONGS = 16 * 1024 * 1024 / 4;

// What a property belongs to: a window or a RandR output.
enum class PropertyOf { Window, Output };

// One read of RandR over an open connection. Every request that waits for the server's answer
// goes through answered(), which tells `on_answer` (the child's sign of life).
class RandrReader {
 public:
  RandrReader(const XFunctions& x, ::Display* display, const std::function<void()>& on_answer)
      : x_(x), display_(display), on_answer_(on_answer) {}

  std::optional<RandrScreen> read() {
    const ErrorHandlerScope errors(x_);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!answered(x_.XRRQueryExtension(display_, &event_base, &error_base)) ||
        !answered(x_.XRRQueryVersion(display_, &major, &minor)) || major < 1 ||
        (major == 1 && minor < 5)) {
      return std::nullopt;
    }
    const Window root = DefaultRootWindow(display_);
    RandrScreen screen;
    XRRScreenResources* resources = answered(x_.XRRGetScreenResourcesCurrent(display_, root));
    if (resources == nullptr)
      return std::nullopt;
    const Atom edid_atom = answered(x_.XInternAtom(display_, RR_PROPERTY_RANDR_EDID, True));
    const Atom icc_atom = answered(x_.XInternAtom(display_, "_ICC_PROFILE", True));
    std::map<RROutput, std::string> output_names;
    for (int i = 0; i < resources->noutput; ++i) {
      const RROutput id = resources->outputs[i];
      XRROutputInfo* info = answered(x_.XRRGetOutputInfo(display_, resources, id));
      if (info == nullptr)
        continue;
      RandrOutput output;
      output.name.assign(info->name, info->nameLen);
      output.connected = info->connection == RR_Connected;
      output.edid = property_bytes(PropertyOf::Output, id, edid_atom);
      output.icc = property_bytes(PropertyOf::Output, id, icc_atom);
      if (info->crtc != None) {
        if (XRRCrtcInfo* crtc = answered(x_.XRRGetCrtcInfo(display_, resources, info->crtc))) {
          output.crtc =
              Rect{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
          x_.XRRFreeCrtcInfo(crtc);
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
      x_.XRRFreeOutputInfo(info);
    }
    x_.XRRFreeScreenResources(resources);

    int count = 0;
    if (XRRMonitorInfo* monitors = answered(x_.XRRGetMonitors(display_, root, True, &count))) {
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& info = monitors[i];
        RandrMonitor monitor;
        monitor.name = atom_name(info.name);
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
        screen.root_icc.push_back(property_bytes(
            PropertyOf::Window, root, answered(x_.XInternAtom(display_, icc_name.c_str(), True))));
      }
      x_.XRRFreeMonitors(monitors);
    }
    return screen;
  }

 private:
  template <typename T>
  T answered(T value) {
    if (on_answer_)
      on_answer_();
    return value;
  }

  // A property of 8-bit items; empty when it is unset, has another format or cannot be read.
  Bytes property_bytes(PropertyOf owner, XID id, Atom property) {
    if (property == None)
      return {};
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = answered(
        owner == PropertyOf::Output
            ? x_.XRRGetOutputProperty(display_, id, property, 0, MAX_PROPERTY_LONGS, False, False,
                                      AnyPropertyType, &type, &format, &items, &after, &data)
            : x_.XGetWindowProperty(display_, id, property, 0, MAX_PROPERTY_LONGS, False,
                                    AnyPropertyType, &type, &format, &items, &after, &data));
    Bytes bytes;
    if (status == Success && data != nullptr && format == 8)
      bytes.assign(data, data + items);
    if (data != nullptr)
      x_.XFree(data);
    return bytes;
  }

  std::string atom_name(Atom atom) {
    char* name = answered(x_.XGetAtomName(display_, atom));
    if (name == nullptr)
      return {};
    std::string text(name);
    x_.XFree(name);
    return text;
  }

  const XFunctions& x_;
  ::Display* display_;
  const std::function<void()>& on_answer_;
};

// The Wayland compositor's name: `named`, else $WAYLAND_DISPLAY; nothing when neither is set.
std::optional<std::string> wayland_session(const std::optional<std::string>& named) {
  auto name = named ? named : env_setting("WAYLAND_DISPLAY");
  if (name && name->empty())
    name.reset();
  return name;
}

// On a Wayland session, the compositor's outputs. Without the client library the screen stays
// as RandR gave it (the outputs are then matched by EDID alone, as on X11).
void add_compositor(RandrScreen& screen, const std::optional<std::string>& wayland_display,
                    const std::string& wayland_library) {
  if (!wayland_display && !is_xwayland(screen))
    return;
  try {
    screen.compositor = read_compositor_outputs(wayland_display, wayland_library);
  } catch (const HostError&) {
    screen.compositor.clear();
  }
}

// The child's report on the pipe: one ANSWER byte per answer of the server (CONNECTED for the
// connection), then NO_SCREEN, or SCREEN followed by the screen as CBOR up to the end.
constexpr char CONNECTED = 'c';
constexpr char ANSWER = 'a';
constexpr char NO_SCREEN = 'n';
constexpr char SCREEN = 's';

Json::binary_t binary(const Bytes& bytes) {
  return Json::binary_t(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Bytes bytes_of(const Json& value) {
  const auto& data = value.get_binary();
  return Bytes(data.begin(), data.end());
}

Json rect_json(const Rect& r) {
  return Json::array({r.x, r.y, r.width, r.height});
}

Rect rect_of(const Json& value) {
  return Rect{value.at(0).get<int>(), value.at(1).get<int>(), value.at(2).get<int>(),
              value.at(3).get<int>()};
}

std::vector<std::uint8_t> screen_cbor(const RandrScreen& screen) {
  Json outputs = Json::array();
  for (const RandrOutput& output : screen.outputs) {
    outputs.push_back(Json::object({
        {"name", output.name},
        {"connected", output.connected},
        {"edid", binary(output.edid)},
        {"icc", binary(output.icc)},
        {"crtc", output.crtc ? rect_json(*output.crtc) : Json()},
        {"preferred", output.preferred
                          ? Json::array({output.preferred->width, output.preferred->height})
                          : Json()},
    }));
  }
  Json monitors = Json::array();
  for (const RandrMonitor& monitor : screen.monitors) {
    monitors.push_back(Json::object({{"name", monitor.name},
                                     {"rect", rect_json(monitor.rect)},
                                     {"primary", monitor.primary},
                                     {"outputs", monitor.outputs}}));
  }
  Json root_icc = Json::array();
  for (const Bytes& icc : screen.root_icc)
    root_icc.push_back(binary(icc));
  Json compositor = Json::array();
  for (const CompositorOutput& output : screen.compositor) {
    compositor.push_back(Json::object({
        {"name", output.name},
        {"description", output.description},
        {"make", output.make},
        {"model", output.model},
        {"logical", output.logical ? rect_json(*output.logical) : Json()},
        {"mode", output.mode ? Json::array({output.mode->width, output.mode->height}) : Json()},
        {"scale", output.scale},
        {"transform", output.transform},
    }));
  }
  return Json::to_cbor(Json::object({{"outputs", std::move(outputs)},
                                     {"monitors", std::move(monitors)},
                                     {"root_icc", root_icc},
                                     {"compositor", std::move(compositor)}}));
}

RandrScreen screen_of_cbor(std::string_view cbor) {
  const Json json = Json::from_cbor(cbor.begin(), cbor.end());
  RandrScreen screen;
  for (const Json& item : json.at("outputs")) {
    RandrOutput output;
    output.name = item.at("name").get<std::string>();
    output.connected = item.at("connected").get<bool>();
    output.edid = bytes_of(item.at("edid"));
    output.icc = bytes_of(item.at("icc"));
    if (!item.at("crtc").is_null())
      output.crtc = rect_of(item.at("crtc"));
    if (const Json& size = item.at("preferred"); !size.is_null())
      output.preferred = Size{size.at(0).get<int>(), size.at(1).get<int>()};
    screen.outputs.push_back(std::move(output));
  }
  for (const Json& item : json.at("monitors")) {
    screen.monitors.push_back(RandrMonitor{item.at("name").get<std::string>(),
                                           rect_of(item.at("rect")), item.at("primary").get<bool>(),
                                           item.at("outputs").get<std::vector<std::string>>()});
  }
  for (const Json& icc : json.at("root_icc"))
    screen.root_icc.push_back(bytes_of(icc));
  for (const Json& item : json.at("compositor")) {
    CompositorOutput output;
    output.name = item.at("name").get<std::string>();
    output.description = item.at("description").get<std::string>();
    output.make = item.at("make").get<std::string>();
    output.model = item.at("model").get<std::string>();
    if (!item.at("logical").is_null())
      output.logical = rect_of(item.at("logical"));
    if (const Json& size = item.at("mode"); !size.is_null())
      output.mode = Size{size.at(0).get<int>(), size.at(1).get<int>()};
    output.scale = item.at("scale").get<int>();
    output.transform = item.at("transform").get<int>();
    screen.compositor.push_back(std::move(output));
  }
  return screen;
}

void write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      ::_exit(1);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A lost connection ends the child at once, with nothing more on the pipe.
int end_child_on_io_error(::Display* /*display*/) {
  ::_exit(1);
}

// The child: connects, reads and reports on `fd`, then ends without running the parent's exit
// handlers or flushing its copies of the parent's streams.
[[noreturn]] void read_in_child(const XFunctions& x, const std::string& display_name,
                                const std::optional<std::string>& wayland_display,
                                const std::string& wayland_library, int fd) {
  try {
    x.XSetIOErrorHandler(end_child_on_io_error);
    ::Display* display = x.XOpenDisplay(display_name.c_str());
    if (display == nullptr) {
      write_all(fd, &NO_SCREEN, 1);
      ::_exit(0);
    }
    write_all(fd, &CONNECTED, 1);
    const std::function<void()> tell = [fd] { write_all(fd, &ANSWER, 1); };
    auto screen = RandrReader(x, display, tell).read();
    if (screen) {
      add_compositor(*screen, wayland_display, wayland_library);
      tell();
    }
    if (!screen) {
      write_all(fd, &NO_SCREEN, 1);
    } else {
      const std::vector<std::uint8_t> cbor = screen_cbor(*screen);
      write_all(fd, &SCREEN, 1);
      write_all(fd, cbor.data(), cbor.size());
    }
  } catch (...) {
    ::_exit(1);
  }
  ::_exit(0);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

class ChildReader {
 public:
  ChildReader(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~ChildReader() {
    ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  // Everything the child writes until it closes the pipe; throws SdkError when the server
  // leaves a step unanswered past `answer_limit` or the whole read runs past `read_limit`.
  std::string receive(const std::string& display_name, std::chrono::milliseconds answer_limit,
                      std::chrono::milliseconds read_limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last_answer = start;
    std::string received;
    for (;;) {
      const auto now = Clock::now();
      const auto answer_deadline = last_answer + answer_limit;
      const auto read_deadline = start + read_limit;
      if (now >= answer_deadline || now >= read_deadline) {
        const bool connected = received.find(CONNECTED) != std::string::npos;
        if (now >= read_deadline && now < answer_deadline) {
          throw SdkError(fmt::format("the X display {} did not complete the RandR read within {}",
                                     display_name, seconds_text(read_limit)));
        }
        throw SdkError(fmt::format("the X display {} did not answer within {} while {}",
                                   display_name, seconds_text(answer_limit),
                                   connected ? "reading RandR" : "connecting"));
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          std::min(answer_deadline, read_deadline) - now);
      pollfd wait{fd_, POLLIN, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR)
        throw SdkError(std::string("cannot wait for the X display: ") + std::strerror(errno));
      if (ready <= 0)
        continue;
      char buffer[65536];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      received.append(buffer, static_cast<std::size_t>(got));
      last_answer = Clock::now();
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return received;
  }

 private:
  pid_t pid_;
  int fd_;
};

}  // namespace

std::optional<RandrScreen> read_randr(::Display& display) {
  auto screen = RandrReader(x_functions(X11_LIBRARY, XRANDR_LIBRARY), &display, {}).read();
  if (screen)
    add_compositor(*screen, wayland_session(std::nullopt), WAYLAND_LIBRARY);
  return screen;
}

std::optional<RandrScreen> read_randr(const LinuxSystem& system) {
  const std::string display_name = system.x_display.value_or(env_setting("DISPLAY").value_or(""));
  if (display_name.empty())
    return std::nullopt;
  const XFunctions& x = x_functions(system.x11_library, system.xrandr_library);
  const auto wayland_display = wayland_session(system.wayland_display);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw SdkError(std::string("cannot read the X display: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    read_in_child(x, display_name, wayland_display, system.wayland_library, fds[1]);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw SdkError(std::string("cannot read the X display: ") + std::strerror(errno));
  }
  const std::string received =
      ChildReader(pid, fds[0])
          .receive(display_name, system.x_answer_time_limit, system.x_read_time_limit);
  const char progress[] = {CONNECTED, ANSWER, '\0'};
  const std::size_t report = received.find_first_not_of(progress);
  if (report != std::string::npos && received[report] == NO_SCREEN)
    return std::nullopt;
  if (report == std::string::npos || received[report] != SCREEN)
    throw SdkError(
        fmt::format("the RandR read of the X display {} ended without a result", display_name));
  return screen_of_cbor(std::string_view(received).substr(report + 1));
}

}  // namespace ov
