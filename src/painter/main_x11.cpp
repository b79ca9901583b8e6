// ov-patch-window on X11: one thread owns the X connection and writes every line; the
// standard-input reader wakes it through a self-pipe.
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "painter/window_x11.h"
#include "platform/parent_watch.h"

namespace {

using namespace ov::painter;
namespace pp = ov::painter_protocol;

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

// An X error outside any command (an Expose, a click) concerns no answer: it is only noted.
void note_stray_x_error(Display* dpy) {
  if (auto e = take_x_error(dpy)) {
    std::fprintf(stderr, "ov-patch-window: %s\n", e->c_str());
  }
}

Key key_of(KeySym sym) {
  switch (sym) {
    case XK_space:
    case XK_Return:
    case XK_KP_Enter:
      return Key::Confirm;
    case XK_Escape:
      return Key::Escape;
    case XK_Left:
      return Key::Left;
    case XK_Right:
      return Key::Right;
    case XK_Up:
      return Key::Up;
    case XK_Down:
      return Key::Down;
    default:
      return Key::Other;
  }
}

void handle_event(Display* dpy, XEvent& ev, X11Window& window, Painter& painter) {
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.count == 0) {
        window.publish();
      }
      break;
    case KeyPress: {
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      if (painter.key(key_of(sym), (ev.xkey.state & ShiftMask) != 0) == Next::End) {
        finish(0);
      }
      break;
    }
    case ButtonPress:
      if (ev.xbutton.button == Button1) {
        window.take_focus();
        painter.press({double(ev.xbutton.x), double(ev.xbutton.y)});
      }
      break;
    case MotionNotify:
      // Only the latest of consecutive motions matters; a release or press queued between
      // motions keeps its place, so a quick second drag never lends its moves to the first.
      for (XEvent next; XPending(dpy) > 0;) {
        XPeekEvent(dpy, &next);
        if (next.type != MotionNotify || next.xmotion.window != window.window()) {
          break;
        }
        XNextEvent(dpy, &ev);
      }
      if (ev.xmotion.state & Button1Mask) {
        painter.drag({double(ev.xmotion.x), double(ev.xmotion.y)});
      }
      break;
    case ButtonRelease:
      if (ev.xbutton.button == Button1) {
        painter.release();
      }
      break;
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The black window must not outlive the host that started it.
  ov::end_with_parent();
  pp::Args args(argv + 1, argv + argc);
  pp::PainterArgs options = pp::parse_painter_args(args);
  StdoutSink out;

  Display* dpy = XOpenDisplay(nullptr);
  trap_x_errors();
  std::vector<X11Screen> screens = dpy ? x11_screens(dpy) : std::vector<X11Screen>{};
  std::vector<ScreenInfo> infos;
  for (const auto& s : screens) {
    infos.push_back(s.info);
  }
  auto chosen = choose_screen(infos, options.display);
  if (!chosen) {
    out.write(pp::no_screen_line(options.display.value_or("main")));
    finish(1);
  }
  if (options.profile_state || options.assign) {
    out.write("error profile modes exist on macOS only");
    finish(1);
  }

  X11Window window(dpy, screens[*chosen]);
  Painter painter("linux", screens[*chosen].info, options, window, out, wall_clock_seconds);
  try {
    window.show(painter.view());
  } catch (const SurfaceError& e) {
    out.write("error " + std::string(e.what()));
    finish(1);
  }

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("ov-patch-window: pipe");
    finish(1);
  }
  LineMailbox mailbox([fd = wake[1]] {
    char b = 1;
    (void)!write(fd, &b, 1);
  });
  painter.announce();
  start_stdin_reader(mailbox);

  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      handle_event(dpy, ev, window, painter);
    }
    note_stray_x_error(dpy);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      finish(1);  // the X server went away
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
      mailbox.serve([&](const std::optional<std::string>& line) {
        if (!line || painter.handle(*line) == Next::End) {
          finish(0);
        }
      });
    }
  }
}
