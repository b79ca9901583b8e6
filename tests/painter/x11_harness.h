// Test harness for the X11 painter: an Xvfb server with a second client that reads pixels and
// sends XTEST input, and an ov-patch-window process on pipes.
#pragma once

// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "painter/window_x11.h"

namespace ov::painter::testing {

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(20);

inline int ms_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// An Xvfb server started with -displayfd and -noreset.
class Xvfb {
 public:
  explicit Xvfb(int depth) {
    int fds[2];
    if (pipe(fds) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that died
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      std::string screen = "1920x1080x" + std::to_string(depth);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen",
             "0", screen.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The display number up to its newline; closing the pipe earlier would end the server.
    std::string number;
    auto until = Clock::now() + DEADLINE;
    char c = 0;
    while (number.empty() || number.back() != '\n') {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, ms_left(until)) <= 0 || read(fds[0], &c, 1) != 1) {
        throw std::runtime_error("Xvfb did not report its display");
      }
      number += c;
    }
    close(fds[0]);
    name_ = ":" + number.substr(0, number.size() - 1);
    dpy_ = XOpenDisplay(name_.c_str());
    if (!dpy_) {
      throw std::runtime_error("cannot open " + name_);
    }
  }
  ~Xvfb() {
    XCloseDisplay(dpy_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }
  Display* dpy() const { return dpy_; }

  void run(const std::string& command) const {
    std::string line = "DISPLAY=" + name_ + " " + command;
    if (std::system(line.c_str()) != 0) {
      throw std::runtime_error("failed: " + line);
    }
  }

  // Makes the screen the simulator's lab reads: one monitor the size of a 23" panel
  // (508 x 286 mm) over the whole screen, with an identity gamma ramp.
  void make_lab_screen() const {
    run("xrandr --setmonitor LAB 1920/508x1080/286+0+0 screen >/dev/null");
    load_identity_gamma();
  }

  // Loads an identity gamma ramp on every CRTC (a fresh server has all zeros).
  void load_identity_gamma() const {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, DefaultRootWindow(dpy_));
    for (int i = 0; res && i < res->ncrtc; ++i) {
      int size = XRRGetCrtcGammaSize(dpy_, res->crtcs[i]);
      if (size < 2) {
        continue;
      }
      XRRCrtcGamma* g = XRRAllocGamma(size);
      for (int k = 0; k < size; ++k) {
        unsigned short v = static_cast<unsigned short>(k * 65535 / (size - 1));
        g->red[k] = g->green[k] = g->blue[k] = v;
      }
      XRRSetCrtcGamma(dpy_, res->crtcs[i], g);
      XRRFreeGamma(g);
    }
    if (res) {
      XRRFreeScreenResources(res);
    }
    XSync(dpy_, False);
  }

  // The device codes at a root-window pixel, decoded with the image's masks.
  std::array<unsigned, 3> codes(int x, int y) const { return block(x, y, 1, 1)[0]; }
  std::vector<std::array<unsigned, 3>> block(int x, int y, int w, int h) const {
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    std::vector<std::array<unsigned, 3>> out;
    const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        unsigned long p = XGetPixel(image, i, j);
        std::array<unsigned, 3> c{};
        for (int k = 0; k < 3; ++k) {
          c[k] = static_cast<unsigned>((p & masks[k]) >> __builtin_ctzl(masks[k]));
        }
        out.push_back(c);
      }
    }
    XDestroyImage(image);
    return out;
  }

  void key(KeySym sym, bool shift = false) const {
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) {
      throw std::runtime_error("no key code");
    }
    KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
    if (shift) {
      XTestFakeKeyEvent(dpy_, shift_code, True, CurrentTime);
    }
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shift) {
      XTestFakeKeyEvent(dpy_, shift_code, False, CurrentTime);
    }
    XSync(dpy_, False);
  }
  void pointer(int x, int y) const {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
  }
  void button(bool down) const {
    XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* dpy_ = nullptr;
};

// A window manager (openbox) on a server, ready once it has announced itself on the root
// window with _NET_SUPPORTING_WM_CHECK.
class WindowManager {
 public:
  explicit WindowManager(const Xvfb& server) : dpy_(server.dpy()) {
    Window root = DefaultRootWindow(dpy_);
    XSelectInput(dpy_, root, PropertyChangeMask);
    XSync(dpy_, False);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("DISPLAY", server.name().c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto until = Clock::now() + DEADLINE;
    while (!running()) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (poll(&p, 1, ms_left(until)) <= 0) {
        throw std::runtime_error("openbox did not start (is the openbox package installed?)");
      }
      for (XEvent ev; XPending(dpy_) > 0;) {
        XNextEvent(dpy_, &ev);
      }
    }
    XSelectInput(dpy_, root, NoEventMask);
    await_managing(until);
  }
  ~WindowManager() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  // EWMH: the root names a window that names itself, so a stale property is not taken.
  bool running() const {
    auto check = longs_of(dpy_, DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return !check.empty() && longs_of(dpy_, static_cast<Window>(check[0]),
                                      "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) == check;
  }

  // The check window comes early in the window manager's start, before it takes windows in:
  // openbox has been seen to leave a window that asked to be mapped meanwhile unmapped for
  // good, and the first painter then waited for its window in vain. A probe window it has
  // put into a frame of its own shows that it manages windows; the probe asks again until then.
  void await_managing(Clock::time_point until) const {
    Window probe = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 16, 16, 0, 0, 0);
    XSelectInput(dpy_, probe, StructureNotifyMask);
    bool framed = false;
    while (!framed) {
      if (Clock::now() >= until) {
        throw std::runtime_error("the window manager did not take in a window");
      }
      XMapWindow(dpy_, probe);
      XFlush(dpy_);
      const auto ask_again = std::min(until, Clock::now() + std::chrono::milliseconds(200));
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      while (!framed && (XPending(dpy_) > 0 || poll(&p, 1, ms_left(ask_again)) > 0)) {
        for (XEvent ev; XPending(dpy_) > 0;) {
          XNextEvent(dpy_, &ev);
          framed = framed || (ev.type == ReparentNotify && ev.xreparent.window == probe);
        }
      }
    }
    XDestroyWindow(dpy_, probe);
    XSync(dpy_, False);
  }

  Display* dpy_;
  pid_t pid_ = -1;
};

// One painter process with its standard input and output on pipes.
class PainterProcess {
 public:
  PainterProcess(const std::string& display, std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("DISPLAY", display.c_str(), 1);
      std::string program = std::string(OV_BIN_DIR) + "/ov-patch-window";
      std::vector<char*> argv{program.data()};
      for (auto& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~PainterProcess() {
    close_input();
    close(out_);
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Stops the process until resume(); X events meanwhile wait in its queue.
  void pause() {
    kill(pid_, SIGSTOP);
    int s = 0;
    waitpid(pid_, &s, WUNTRACED);
  }
  void resume() { kill(pid_, SIGCONT); }

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("painter input closed");
    }
  }
  void close_input() {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
  }
  // The next line, or none at the end of output or after the deadline.
  std::optional<std::string> line() {
    auto until = Clock::now() + DEADLINE;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, ms_left(until)) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next line when it begins with prefix, else an exception.
  std::string expect(const std::string& prefix) {
    auto l = line();
    if (!l || l->rfind(prefix, 0) != 0) {
      throw std::runtime_error("wanted " + prefix + ", got " + l.value_or("(nothing)"));
    }
    return *l;
  }
  std::string ask(const std::string& command, const std::string& answer) {
    send(command);
    return expect(answer);
  }
  // The exit status, waiting at most the deadline.
  int exit_status() {
    auto until = Clock::now() + DEADLINE;
    while (!status_ && Clock::now() < until) {
      int s = 0;
      if (waitpid(pid_, &s, WNOHANG) == pid_) {
        status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return status_.value_or(-1);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace ov::painter::testing
