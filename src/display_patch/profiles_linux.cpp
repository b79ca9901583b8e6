// Display profiles on Linux: what colour-managed X11 programs read. The profile goes into the
// user's ICC folder and into the _ICC_PROFILE properties of the ICC Profiles in X convention:
// on the root window (_ICC_PROFILE for the first monitor, _ICC_PROFILE_<n> for the others) and
// on the display's RandR output. Xlib and RandR are loaded on first use, as the display
// inventory loads them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors.h"
#include "base/format.h"
#include "base/json.h"
#include "base/logging.h"
#include "display_patch/display_match.h"
#include "display_patch/profiles.h"
#include "display_patch/profiles_colord.h"
#include "displays/displays_linux.h"
#include "displays/displays_macos.h"
#include "platform/apart.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

constexpr long MAX_PROFILE_LONGS = 64 * 1024 * 1024 / 4;

// The Xlib and RandR calls that read and write profile properties.
struct XProfileCalls {
  XProfileCalls() : x11(X11_LIBRARY), xrandr(XRANDR_LIBRARY) {}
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
  OV_X11(XChangeProperty);
  OV_X11(XDeleteProperty);
  OV_X11(XSync);
  OV_XRANDR(XRRQueryExtension);
  OV_XRANDR(XRRGetScreenResourcesCurrent);
  OV_XRANDR(XRRFreeScreenResources);
  OV_XRANDR(XRRGetOutputInfo);
  OV_XRANDR(XRRFreeOutputInfo);
  OV_XRANDR(XRRGetMonitors);
  OV_XRANDR(XRRFreeMonitors);
  OV_XRANDR(XRRGetOutputProperty);
  OV_XRANDR(XRRChangeOutputProperty);
  OV_XRANDR(XRRDeleteOutputProperty);
#undef OV_X11
#undef OV_XRANDR
};

// Loaded once and kept: Xlib is not made to be unloaded.
const XProfileCalls& x_calls() {
  static const auto* calls = new XProfileCalls();
  return *calls;
}

bool x_failed = false;
int note_x_error(::Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}
// A connection lost while apart ends the child at once, without the host's exit handlers.
int end_on_io_error(::Display*) {
  ::_exit(1);
}

// The longest a profile's properties may take to read or write on the X server.
constexpr std::chrono::seconds X_PROFILE_TIME_LIMIT{10};

// Runs `work` against the X server apart from the host, in a child that is given up after
// X_PROFILE_TIME_LIMIT: a server that stops answering fails the command instead of hanging
// the host. `work`'s exceptions come back as PatchError with their text.
std::string on_x_server(const std::function<std::string()>& work) {
  const std::string name = env_setting("DISPLAY").value_or("");
  x_calls();  // loaded here once, not in every child
  std::optional<std::string> answer;
  try {
    answer = run_apart(
        [&]() -> std::string {
          try {
            return "=" + work();
          } catch (const std::exception& e) {
            return "!" + std::string(e.what());
          }
        },
        X_PROFILE_TIME_LIMIT);
  } catch (const ApartEnded&) {
    throw PatchError(fmt::format("the connection to the X display {} was lost", name));
  }
  if (!answer)
    throw PatchError(fmt::format("the X display {} did not answer within {} s", name,
                                 X_PROFILE_TIME_LIMIT.count()));
  if (answer->empty() || (*answer)[0] != '=')
    throw PatchError(answer->empty() ? "the X display gave no answer" : answer->substr(1));
  return answer->substr(1);
}

// Where a display's profile lives on one X server: the root property of its monitor and,
// when RandR names one, its output.
class XProfileTarget {
 public:
  explicit XProfileTarget(const Json& live) : x_(x_calls()) {
    const std::string name = env_setting("DISPLAY").value_or("");
    display_ = x_.XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display_ == nullptr)
      throw PatchError(fmt::format("cannot open the X display {}", name));
    previous_handler_ = x_.XSetErrorHandler(note_x_error);
    x_.XSetIOErrorHandler(end_on_io_error);
    x_failed = false;
    root_ = DefaultRootWindow(display_);
    try {
      locate(live);
    } catch (...) {
      x_.XSetErrorHandler(previous_handler_);
      x_.XCloseDisplay(display_);
      throw;
    }
  }
  ~XProfileTarget() {
    x_.XSync(display_, False);
    x_.XSetErrorHandler(previous_handler_);
    x_.XCloseDisplay(display_);
  }
  XProfileTarget(const XProfileTarget&) = delete;
  XProfileTarget& operator=(const XProfileTarget&) = delete;

  // The property's atom: _ICC_PROFILE for the first monitor, _ICC_PROFILE_<n> after it.
  std::string root_property() const {
    return monitor_ == 0 ? std::string("_ICC_PROFILE") : fmt::format("_ICC_PROFILE_{}", monitor_);
  }

  // The profile in use: the output's property, else the root window's.
  std::string current() {
    std::string bytes;
    if (output_ != None)
      bytes = output_bytes();
    if (bytes.empty())
      bytes = root_bytes();
    return bytes;
  }

  // The display's RandR output, or "" when it has none.
  const std::string& output_name() const { return output_name_; }

  // Sets (or, with nothing, deletes) both properties.
  void set(const std::optional<std::string>& bytes) {
    x_failed = false;
    const Atom root_atom = x_.XInternAtom(display_, root_property().c_str(), False);
    const Atom output_atom = x_.XInternAtom(display_, "_ICC_PROFILE", False);
    const auto* data = bytes ? reinterpret_cast<const unsigned char*>(bytes->data()) : nullptr;
    const int size = bytes ? static_cast<int>(bytes->size()) : 0;
    if (bytes)
      x_.XChangeProperty(display_, root_, root_atom, XA_CARDINAL, 8, PropModeReplace, data, size);
    else
      x_.XDeleteProperty(display_, root_, root_atom);
    if (output_ != None) {
      if (bytes)
        x_.XRRChangeOutputProperty(display_, output_, output_atom, XA_CARDINAL, 8, PropModeReplace,
                                   data, size);
      // An output refuses to delete a property it lacks (BadName), as after the X server was
      // restarted: there is nothing to delete then.
      else if (has_output_property(output_atom))
        x_.XRRDeleteOutputProperty(display_, output_, output_atom);
    }
    x_.XSync(display_, False);
    if (x_failed)
      throw PatchError("the X server refused the _ICC_PROFILE properties");
  }

 private:
  std::string text_of(const Json& live, const char* key) {
    if (!live.is_object() || !live.contains(key) || !live[key].is_string())
      return "";
    return live[key].get<std::string>();
  }

  bool has_output_property(Atom atom) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool read =
        x_.XRRGetOutputProperty(display_, output_, atom, 0, 0, False, False, AnyPropertyType, &type,
                                &format, &items, &after, &data) == Success;
    if (data != nullptr)
      x_.XFree(data);
    return read && type != None;
  }

  std::string atom_name(Atom atom) {
    char* name = x_.XGetAtomName(display_, atom);
    if (name == nullptr)
      return "";
    std::string text = name;
    x_.XFree(name);
    return text;
  }

  // The entry's RandR output (by name) and the index of its monitor. An entry from the DRM
  // connectors names its output in randr_output; one made from a RandR monitor has the
  // monitor's name as its device.
  void locate(const Json& live) {
    const std::string wanted_output = text_of(live, "randr_output");
    const std::string device = text_of(live, "device");
    // Never another monitor's property: a display the server does not show fails, named.
    const auto not_found = [&] {
      return PatchError(fmt::format(
          "display {} is not on the X display {}",
          wanted_output.empty() ? (device.empty() ? display_key(live) : device) : wanted_output,
          env_setting("DISPLAY").value_or("")));
    };
    int event_base = 0;
    int error_base = 0;
    if (!x_.XRRQueryExtension(display_, &event_base, &error_base))
      throw not_found();
    XRRScreenResources* resources = x_.XRRGetScreenResourcesCurrent(display_, root_);
    if (resources == nullptr)
      throw not_found();
    const auto output_name = [&](RROutput id) {
      std::string name;
      if (XRROutputInfo* info = x_.XRRGetOutputInfo(display_, resources, id)) {
        name.assign(info->name, static_cast<std::size_t>(info->nameLen));
        x_.XRRFreeOutputInfo(info);
      }
      return name;
    };
    int count = 0;
    XRRMonitorInfo* monitors = x_.XRRGetMonitors(display_, root_, True, &count);
    bool found = false;
    for (int m = 0; m < count && !found; ++m) {
      const XRRMonitorInfo& monitor = monitors[m];
      if (wanted_output.empty()) {
        found = !device.empty() && atom_name(monitor.name) == device;
        if (found && monitor.noutput > 0)
          output_ = monitor.outputs[0];
      }
      for (int o = 0; !wanted_output.empty() && !found && o < monitor.noutput; ++o) {
        found = output_name(monitor.outputs[o]) == wanted_output;
        if (found)
          output_ = monitor.outputs[o];
      }
      if (found) {
        monitor_ = m;
        if (output_ != None)
          output_name_ = output_name(output_);
      }
    }
    if (monitors != nullptr)
      x_.XRRFreeMonitors(monitors);
    x_.XRRFreeScreenResources(resources);
    if (!found)
      throw not_found();
  }

  std::string take(unsigned char* data, int format, unsigned long items) {
    std::string bytes;
    if (data != nullptr && format == 8)
      bytes.assign(reinterpret_cast<const char*>(data), items);
    if (data != nullptr)
      x_.XFree(data);
    return bytes;
  }

  std::string root_bytes() {
    const Atom atom = x_.XInternAtom(display_, root_property().c_str(), True);
    if (atom == None)
      return "";
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (x_.XGetWindowProperty(display_, root_, atom, 0, MAX_PROFILE_LONGS, False, AnyPropertyType,
                              &type, &format, &items, &after, &data) != Success)
      return "";
    return take(data, format, items);
  }

  std::string output_bytes() {
    const Atom atom = x_.XInternAtom(display_, "_ICC_PROFILE", True);
    if (atom == None)
      return "";
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (x_.XRRGetOutputProperty(display_, output_, atom, 0, MAX_PROFILE_LONGS, False, False,
                                AnyPropertyType, &type, &format, &items, &after, &data) != Success)
      return "";
    return take(data, format, items);
  }

  const XProfileCalls& x_;
  ::Display* display_ = nullptr;
  int (*previous_handler_)(::Display*, XErrorEvent*) = nullptr;
  Window root_ = None;
  RROutput output_ = None;
  std::string output_name_;
  int monitor_ = 0;
};

// The user's ICC folder: $XDG_DATA_HOME/icc, by default ~/.local/share/icc.
fs::path user_icc_folder() {
  const std::string data_home = env_setting("XDG_DATA_HOME").value_or("");
  if (!data_home.empty() && utf8_path(data_home).is_absolute())
    return utf8_path(data_home) / "icc";
  return home_dir() / ".local" / "share" / "icc";
}

class XProfileBackend final : public ProfileBackend {
 public:
  ProfileInUse in_use(const Json& live) override {
    // The root property's name, the output's, each ending in a line end, then the bytes.
    const std::string answer = on_x_server([&] {
      XProfileTarget target(live);
      return target.root_property() + "\n" + target.output_name() + "\n" + target.current();
    });
    const std::size_t end = answer.find('\n');
    const std::size_t output_end = answer.find('\n', end + 1);
    const std::string output = answer.substr(end + 1, output_end - end - 1);
    const std::string bytes = answer.substr(output_end + 1);
    ProfileInUse in_use;
    if (!bytes.empty()) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      in_use.name = icc_description(std::span(data, bytes.size()));
      in_use.bytes = bytes;
      in_use.copy_name = answer.substr(0, end) + ".icc";
    }
    // colord's default for the display, given back on restore.
    if (const auto held = output.empty() ? std::nullopt : colord_default(output))
      in_use.members["colord_profile"] = *held;
    return in_use;
  }

  fs::path install(const Json& live, const std::string& file_name, const std::string& bytes,
                   const ProfileFiles& files) override {
    const fs::path installed = user_icc_folder() / file_name;
    files.write(installed, bytes);
    const std::string output = set(live, bytes);
    log_colord(output.empty() ? no_output(live)
                              : colord_make_default(output, colord_id(live), installed));
    return installed;
  }

  // The kept profile goes back into the properties; colord, given the installed profile as
  // the device's default, has it taken away, so that its earlier default applies again.
  void restore(const Json& live, const Json& record, const ProfileFiles&) override {
    std::string output;
    if (record.contains("copy") && record["copy"].is_string())
      output = set(live, read_whole_file(utf8_path(record["copy"].get<std::string>())));
    else
      output = set(live, std::nullopt);
    const std::string kept =
        record.contains("colord_profile") && record["colord_profile"].is_string()
            ? record["colord_profile"].get<std::string>()
            : std::string();
    log_colord(output.empty() ? no_output(live) : colord_remove(output, colord_id(live), kept));
  }

 private:
  // Sets the properties; the display's RandR output, or "" when it has none.
  static std::string set(const Json& live, const std::optional<std::string>& bytes) {
    return on_x_server([&] {
      XProfileTarget target(live);
      target.set(bytes);
      return target.output_name();
    });
  }

  // colord's name for the profile this host installs on a display.
  static std::string colord_id(const Json& live) {
    return "ov-instrument-host-" + safe_name(display_key(live));
  }
  static std::string no_output(const Json& live) {
    return fmt::format("colord not asked: display {} has no RandR output", display_key(live));
  }
  static void log_colord(const std::string& sentence) {
    get_logger("display_patch")->info("{}", sentence);
  }
};

}  // namespace

std::unique_ptr<ProfileBackend> system_profile_backend(const SessionOptions& /*options*/) {
  return std::make_unique<XProfileBackend>();
}

}  // namespace ov
