// Wayland compositors with Xwayland for tests: weston headless, mutter headless with two
// virtual monitors, and KWin nested in an Xvfb with two outputs. Each runs in a process group
// of its own with a private 0700 XDG_RUNTIME_DIR and Wayland socket; while it runs, DISPLAY,
// XAUTHORITY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR name it for the test and its children.
// Users link Xlib and RandR (readiness is the Xwayland server showing every output).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace ov::testing {

enum class CompositorKind { weston, mutter, kwin };

inline const char* compositor_name(CompositorKind kind) {
  switch (kind) {
    case CompositorKind::weston:
      return "weston";
    case CompositorKind::mutter:
      return "mutter";
    case CompositorKind::kwin:
      return "kwin";
  }
  return "?";
}

struct CompositorSetup {
  CompositorKind kind = CompositorKind::weston;
  // weston: the output's integer scale. mutter: the first monitor's scale (1.5 shows its
  // 1920 x 1080 mode as 1280 x 720 logical pixels, the second monitor stays at 1).
  double scale = 1;
};

class Compositor {
 public:
  // Starts the compositor and waits, within a generous deadline, until its Xwayland server
  // answers and shows every output. Throws, naming what is missing, when it cannot start.
  explicit Compositor(CompositorSetup setup)
      : setup_(setup), runtime_dir_("ov-wayland"), runtime_(runtime_dir_.path()) {
    socket_ = "ov-wl-" + std::to_string(::getpid()) + "-" + compositor_name(setup.kind);
    log_ = runtime_ / "compositor.log";
    save_env();
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XAUTHORITY");
    try {
      start();
      await_ready();
    } catch (...) {
      end();
      throw;
    }
    ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    ::setenv("DISPLAY", display_.c_str(), 1);
    if (!xauthority_.empty())
      ::setenv("XAUTHORITY", xauthority_.c_str(), 1);
  }
  ~Compositor() { end(); }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  CompositorKind kind() const { return setup_.kind; }
  double scale() const { return setup_.scale; }
  const std::string& display() const { return display_; }  // Xwayland's
  const std::string& wayland_display() const { return socket_; }
  int outputs() const { return setup_.kind == CompositorKind::weston ? 1 : 2; }
  // What the compositor wrote, for failure messages.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::vector<std::string> command() {
    namespace fs = std::filesystem;
    switch (setup_.kind) {
      case CompositorKind::weston:
        return {"weston",
                "--backend=headless-backend.so",
                "--xwayland",
                "--socket=" + socket_,
                "--width=1024",
                "--height=768",
                "--scale=" + std::to_string(static_cast<int>(setup_.scale)),
                "--idle-time=0"};
      case CompositorKind::mutter: {
        // mutter wants a session bus. Scaled, its first monitor is 1920 x 1080.
        const bool scaled = setup_.scale != 1;
        if (scaled)
          write_mutter_scaling();
        return {"dbus-run-session",
                "--",
                "mutter",
                "--headless",
                "--wayland",
                "--sm-disable",
                "--wayland-display",
                socket_,
                "--virtual-monitor",
                scaled ? "1920x1080" : "1024x768",
                "--virtual-monitor",
                "800x600"};
      }
      case CompositorKind::kwin: {
        // The installed binary carries a file capability that an unprivileged exec (or one in
        // a container) refuses; a copy has none. KWin's platform plugin insists on the name.
        xvfb_ = std::make_unique<Xvfb>();
        const fs::path bin = runtime_ / "bin";
        fs::create_directories(bin);
        const char* installed = "/usr/bin/kwin_wayland";
        if (!fs::exists(installed))
          throw std::runtime_error("cannot start KWin: install the kwin-wayland package");
        fs::copy_file(installed, bin / "kwin_wayland");
        return {"dbus-run-session",
                "--",
                (bin / "kwin_wayland").string(),
                "--x11-display",
                xvfb_->name(),
                "--output-count",
                "2",
                "--width",
                "1024",
                "--height",
                "768",
                "--xwayland",
                "--socket",
                socket_};
      }
    }
    return {};
  }

  // Fractional scaling in mutter: the experimental feature through a settings key file, and
  // the monitors' layout in a monitors.xml of the test's own (virtual monitors have the
  // serials 0x00, 0x01, ...).
  void write_mutter_scaling() {
    namespace fs = std::filesystem;
    const fs::path config = runtime_ / "config";
    fs::create_directories(config / "glib-2.0" / "settings");
    std::ofstream(config / "glib-2.0" / "settings" / "keyfile")
        << "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
    const auto monitor = [](int x, double scale, const char* connector, const char* serial,
                            int width, int height, bool primary) {
      std::ostringstream m;
      m << "<logicalmonitor><x>" << x << "</x><y>0</y><scale>" << scale << "</scale><primary>"
        << (primary ? "yes" : "no") << "</primary><monitor><monitorspec><connector>" << connector
        << "</connector><vendor>MetaVendor</vendor><product>MetaVirtualMonitor</product><serial>"
        << serial << "</serial></monitorspec><mode><width>" << width << "</width><height>" << height
        << "</height><rate>60.000</rate></mode></monitor></logicalmonitor>";
      return m.str();
    };
    const int first_width = static_cast<int>(1920 / setup_.scale);
    std::ofstream(config / "monitors.xml")
        << "<monitors version=\"2\"><configuration>"
        << monitor(0, setup_.scale, "Meta-0", "0x00", 1920, 1080, true)
        << monitor(first_width, 1, "Meta-1", "0x01", 800, 600, false)
        << "</configuration></monitors>\n";
    child_env_ = {{"XDG_CONFIG_HOME", config.string()}, {"GSETTINGS_BACKEND", "keyfile"}};
  }

  void start() {
    const std::vector<std::string> args = command();
    const std::string program = args.front();
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("cannot start " + program + ": fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // A test that dies (a crash, a kill) takes its compositor with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      for (const auto& [name, value] : child_env_)
        ::setenv(name.c_str(), value.c_str(), 1);
      if (xvfb_)
        ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
      else
        ::unsetenv("DISPLAY");
      std::FILE* out = std::fopen(log_.c_str(), "w");
      if (out != nullptr) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      std::vector<char*> argv;
      for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      std::fprintf(stderr, "cannot run %s\n", argv[0]);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }

  // The compositor's Xwayland: weston and mutter name its display in their log; KWin does not,
  // and its Xwayland process in the group tells. mutter's needs the cookie it wrote.
  std::optional<std::string> find_display() const {
    const std::string text = log();
    for (const char* marker : {"xserver listening on display ", "Using public X11 display "}) {
      const auto at = text.find(marker);
      if (at != std::string::npos) {
        const auto start = at + std::string(marker).size();
        const auto end = text.find_first_not_of(":0123456789", start);
        return text.substr(start, end - start);
      }
    }
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const ProcessStat stat = process_stat(std::stoi(pid));
      if (stat.name != "Xwayland" || stat.group != pid_)
        continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string arg;
      while (std::getline(cmdline, arg, '\0')) {
        if (!arg.empty() && arg.front() == ':')
          return arg;
      }
    }
    return std::nullopt;
  }

  std::string find_xauthority() const {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path newest;
    fs::file_time_type when{};
    for (const auto& entry : fs::directory_iterator(runtime_, error)) {
      if (entry.path().filename().string().rfind(".mutter-Xwaylandauth", 0) == 0 &&
          (newest.empty() || entry.last_write_time() > when)) {
        newest = entry.path();
        when = entry.last_write_time();
      }
    }
    return newest.string();
  }

  // Whether Xwayland answers with every output placed.
  bool x_ready() {
    if (!xauthority_.empty())
      ::setenv("XAUTHORITY", xauthority_.c_str(), 1);
    ::Display* dpy = XOpenDisplay(display_.c_str());
    if (dpy == nullptr)
      return false;
    int placed = 0;
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy))) {
      for (int i = 0; i < res->noutput; ++i) {
        if (XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i])) {
          placed += info->crtc != None ? 1 : 0;
          XRRFreeOutputInfo(info);
        }
      }
      XRRFreeScreenResources(res);
    }
    XCloseDisplay(dpy);
    return placed >= outputs();
  }

  void await_ready() {
    const auto until = Clock::now() + std::chrono::seconds(60);
    const std::string name = compositor_name(setup_.kind);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        throw std::runtime_error(name + " ended at its start (is it installed? its log:)\n" +
                                 log());
      }
      if (display_.empty()) {
        if (auto found = find_display())
          display_ = *found;
      }
      if (!display_.empty() && setup_.kind == CompositorKind::mutter && xauthority_.empty())
        xauthority_ = find_xauthority();
      if (!display_.empty() && (setup_.kind != CompositorKind::mutter || !xauthority_.empty()) &&
          x_ready())
        return;
      if (Clock::now() >= until)
        throw std::runtime_error(name + " did not show its Xwayland outputs within 60 s; log:\n" +
                                 log());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void save_env() {
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }

  void end() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      const auto until = Clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    xvfb_.reset();
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    saved_.clear();
  }

  CompositorSetup setup_;
  TempDir runtime_dir_;  // the compositor's XDG_RUNTIME_DIR, removed last
  std::filesystem::path runtime_;
  std::filesystem::path log_;
  std::string socket_;
  std::string display_;
  std::string xauthority_;
  std::unique_ptr<Xvfb> xvfb_;
  std::vector<std::pair<std::string, std::string>> child_env_;  // for the compositor only
  pid_t pid_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ov::testing
