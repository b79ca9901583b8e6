// ov-patch-window on real X servers (Xvfb): exact pixels read by a second client, operator
// input through XTEST, monitors from RandR, error lines and exit statuses.
// GoogleTest comes before Xlib, whose macros (None, Bool, ...) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_common/json.h"
#include "painter/patch_view.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(20);

int msLeft(Clock::time_point until) {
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
      if (poll(&p, 1, msLeft(until)) <= 0 || read(fds[0], &c, 1) != 1) {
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
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // Loads an identity gamma ramp on every CRTC (a fresh server has all zeros).
  void loadIdentityGamma() const {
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
    ASSERT_NE(code, 0);
    KeyCode shiftCode = XKeysymToKeycode(dpy_, XK_Shift_L);
    if (shift) {
      XTestFakeKeyEvent(dpy_, shiftCode, True, CurrentTime);
    }
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shift) {
      XTestFakeKeyEvent(dpy_, shiftCode, False, CurrentTime);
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
    closeInput();
    close(out_);
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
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
      if (poll(&p, 1, msLeft(until)) <= 0) {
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
  std::string expect(const std::string& prefix) {
    auto l = line();
    EXPECT_TRUE(l && l->rfind(prefix, 0) == 0)
        << "wanted " << prefix << ", got " << l.value_or("(nothing)");
    return l.value_or("");
  }
  ov::Json ready() { return ov::Json::parse(expect("ready ").substr(6)); }
  std::string ask(const std::string& command, const std::string& answer) {
    send(command);
    return expect(answer);
  }
  // The exit status, waiting at most the deadline.
  int exitStatus() {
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

std::array<double, 2> positionOf(const std::string& line) {
  double fx = 0, fy = 0;
  EXPECT_EQ(std::sscanf(line.c_str(), "position %lf %lf", &fx, &fy), 2) << line;
  return {fx, fy};
}

using Codes = std::array<unsigned, 3>;

// A 24-bit screen split into two RandR monitors, L (x 0..959) and R (x 960..1919), 286 mm
// high, beside the server's own monitor "screen" over the whole of it.
class X11Painter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb(24);
    server_->run("xrandr --setmonitor L 960/254x1080/286+0+0 none");
    server_->run("xrandr --setmonitor R 960/254x1080/286+960+0 none");
    server_->loadIdentityGamma();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static constexpr double PPMM = 1080.0 / 286.0;
  static Xvfb* server_;
};
Xvfb* X11Painter::server_ = nullptr;

TEST_F(X11Painter, PaintsExactPixelsOnAMonitorNotAtTheLeftEdge) {
  Xvfb& x = *server_;
  PainterProcess p(x.name(), {"--display", "R"});
  ov::Json info = p.ready();
  EXPECT_EQ(info["display_id"], "R");
  EXPECT_EQ(info["pixels"], ov::Json({960, 1080}));
  EXPECT_EQ(info["size_mm"], ov::Json({254.0, 286.0}));
  EXPECT_EQ(info["position"], ov::Json({0.5, 0.5}));
  EXPECT_EQ(x.codes(1440, 540), (Codes{0, 0, 0}));  // starts black

  p.ask("surround 10 20 30", "surround");
  EXPECT_EQ(p.ask("mode flat", "mode "), "mode flat window_bits 8 screen_bits 8 layer none");
  p.ask("rgb 200 100 50.5", "painted ");
  EXPECT_EQ(x.codes(1440, 540), (Codes{200, 100, 50}));      // the disc, 50.5 to even
  EXPECT_EQ(x.codes(961, 1), (Codes{10, 20, 30}));           // the monitor's top-left corner
  EXPECT_EQ(x.codes(1919, 1079), (Codes{10, 20, 30}));       // and its bottom-right one
  EXPECT_EQ(x.codes(1440 + 125, 540), (Codes{10, 20, 30}));  // just outside the disc

  // The 127.5 tile: 2 x 2 cells of 127 and 128 in Bayer order, anchored at the window.
  p.ask("mode dither", "mode dither");
  p.ask("rgb 127.5 127.5 127.5", "painted ");
  auto block = x.block(1440 - 16, 540 - 16, 32, 32);
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 32; ++i) {
      int wx = 480 - 16 + i, wy = 540 - 16 + j;
      unsigned want = ov::painter::BAYER[(wy % 16) / 2][(wx % 16) / 2] < 32 ? 128 : 127;
      ASSERT_EQ(block[j * 32 + i], (Codes{want, want, want})) << wx << "," << wy;
    }
  }

  p.ask("move 0 0", "moved");
  p.ask("rgb 255 0 0", "painted ");
  EXPECT_EQ(x.codes(961, 1), (Codes{255, 0, 0}));  // the disc now centred on the corner
  EXPECT_EQ(x.codes(1440, 540), (Codes{10, 20, 30}));

  p.send("quit");
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.exitStatus(), 0);
}

TEST_F(X11Painter, ChoosesMonitorsAndOutputsByName) {
  Xvfb& x = *server_;
  {
    PainterProcess p(x.name(), {"--display", "L", "--pos", "0.25", "0.5"});
    ov::Json info = p.ready();
    EXPECT_EQ(info["display_id"], "L");
    EXPECT_EQ(info["gamma_table"], ov::Json::parse("[[],[],[]]"));  // no output, no ramp
    p.ask("mode flat", "mode");
    p.ask("rgb 9 8 7", "painted ");
    EXPECT_EQ(x.codes(240, 540), (Codes{9, 8, 7}));
    p.closeInput();
    EXPECT_EQ(p.line(), std::nullopt);
    EXPECT_EQ(p.exitStatus(), 0);
  }
  {
    PainterProcess p(x.name(), {"--display", "screen", "--mm", "65"});
    ov::Json info = p.ready();
    EXPECT_EQ(info["pixels"], ov::Json({1920, 1080}));
    EXPECT_EQ(info["patch_mm"][0].get<double>(), 65.0);
    auto red = info["gamma_table"][0];
    ASSERT_GE(red.size(), 2u);
    EXPECT_EQ(red.front(), 0.0);
    EXPECT_EQ(red.back(), 1.0);
  }
}

TEST_F(X11Painter, KeysConfirmNudgeAndEscape) {
  Xvfb& x = *server_;
  PainterProcess p(x.name(), {"--display", "R"});
  p.ready();
  for (KeySym k : {XK_space, XK_Return, XK_KP_Enter}) {
    x.key(k);
    EXPECT_EQ(p.line(), "key space") << XKeysymToString(k);
  }
  p.ask("mark on", "mark on");
  x.key(XK_Right);
  auto after5 = positionOf(p.expect("position "));
  EXPECT_NEAR(after5[0], (480 + 5 * PPMM) / 960, 1e-5);
  EXPECT_NEAR(after5[1], 0.5, 1e-5);
  x.key(XK_Up, /*shift=*/true);
  auto after1 = positionOf(p.expect("position "));
  EXPECT_NEAR(after1[0], after5[0], 1e-5);
  EXPECT_NEAR(after1[1], (540 - PPMM) / 1080, 1e-5);
  x.key(XK_Tab);
  x.key(XK_Escape);
  EXPECT_EQ(p.line(), "closed");  // the Tab wrote nothing before it
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.exitStatus(), 0);
}

TEST_F(X11Painter, ClicksConfirmAndDragsPastFourUnitsMove) {
  Xvfb& x = *server_;
  PainterProcess p(x.name(), {"--display", "R"});
  p.ready();
  // Without the mark a click anywhere confirms.
  x.pointer(1000, 100);
  x.button(true);
  x.button(false);
  EXPECT_EQ(p.line(), "key space");

  p.ask("mark on", "mark on");
  x.pointer(1440, 540);
  x.button(true);
  x.pointer(1442, 541);  // 3 units: the disc follows, still a confirmation
  x.button(false);
  EXPECT_EQ(p.line(), "key space");

  x.button(true);
  x.pointer(1450, 560);
  x.pointer(1490, 600);
  x.button(false);
  auto pos = positionOf(p.expect("position "));
  EXPECT_NEAR(pos[0], 530.0 / 960, 1e-5);
  EXPECT_NEAR(pos[1], 600.0 / 1080, 1e-5);
  EXPECT_EQ(p.ask("info", "info "), p.ask("info", "info "));
  p.ask("mode flat", "mode");
  p.ask("rgb 1 2 3", "painted ");
  EXPECT_EQ(x.codes(1490 + 40, 600 + 40), (Codes{1, 2, 3}));  // in the disc, off the mark
}

TEST_F(X11Painter, ErrorLinesAndEndOfInput) {
  Xvfb& x = *server_;
  {
    PainterProcess p(x.name(), {"--display", "DP-9"});
    EXPECT_EQ(p.line(), "error no screen DP-9");
    EXPECT_EQ(p.exitStatus(), 1);
  }
  {
    PainterProcess p(":2999", {});  // no server there
    EXPECT_EQ(p.line(), "error no screen main");
    EXPECT_EQ(p.exitStatus(), 1);
  }
  PainterProcess p(x.name(), {});
  p.ready();
  p.send("");
  p.send("rgb 1 2");
  EXPECT_EQ(p.line(), "error rgb needs three numbers");  // the empty line got no answer
  EXPECT_EQ(p.ask("move 1 2 3", "error"), "error move needs two fractions");
  EXPECT_EQ(p.ask("mode Deep", "error"), "error mode is flat, dither or deep");
  EXPECT_EQ(p.ask("paint 1 2 3", "error"), "error unknown command");
  p.ask("text  Place the instrument", "text");
  p.closeInput();
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(p.exitStatus(), 0);
}

TEST(X11Painter30, DeepModePaintsTenBitCodes) {
  Xvfb x(30);
  PainterProcess p(x.name(), {});
  p.ready();
  EXPECT_EQ(p.ask("mode deep", "mode "), "mode deep window_bits 10 screen_bits 10 layer none");
  struct Case {
    std::string rgb;
    Codes codes;
  } cases[] = {
      {"127.5 127.5 127.5", {512, 512, 512}},  // 511.5 to even
      {"255 0 300", {1023, 0, 1023}},
      {std::to_string(255.0 * 401 / 1023) + " 0.25 254.8", {401, 1, 1022}},
  };
  for (const auto& c : cases) {
    p.ask("rgb " + c.rgb, "painted ");
    EXPECT_EQ(x.codes(960, 540), c.codes) << c.rgb;
  }
  // The dither tile's 8-bit codes land on their nearest 10-bit codes.
  p.ask("mode dither", "mode dither window_bits 10");
  p.ask("rgb 127.5 127.5 127.5", "painted ");
  auto block = x.block(960, 540, 16, 1);
  for (int i = 0; i < 16; ++i) {
    unsigned want = ov::painter::BAYER[(540 % 16) / 2][((960 + i) % 16) / 2] < 32 ? 514 : 509;
    EXPECT_EQ(block[i], (Codes{want, want, want})) << i;
  }
}

}  // namespace
