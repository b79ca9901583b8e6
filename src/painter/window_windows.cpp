// The GDI backend of the painter: a topmost borderless window over one monitor. The window's
// thread runs the message loop, draws, takes keys and the mouse, and handles every input line:
// the standard-input reader hands each line over with WM_APP and waits until it was answered,
// so every answer follows the finished repaint and the painter's state is only ever touched on
// the window's thread.
#include "painter/window_windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <optional>

#include "painter/painter_core.h"
#include "platform/shared_library.h"
#include "platform/wide_text.h"

namespace ov::painter {
namespace {

namespace pp = ov::painter_protocol;

constexpr wchar_t CLASS_NAME[] = L"OVPatchWindow";
constexpr wchar_t TITLE[] = L"Ovalis patch";
// A line waits in the mailbox.
constexpr UINT WM_LINE = WM_APP;

constexpr wchar_t NOTE[] = L"Esc - stop";
constexpr COLORREF TEXT_GREY = RGB(90, 90, 90);
constexpr COLORREF MARK_RED = RGB(191, 26, 26);
constexpr int MARK_PEN_WIDTH = 2;
// The note's box starts 24 pixels from the left edge, its top 40 pixels above the bottom.
constexpr int NOTE_LEFT = 24;
constexpr int NOTE_RISE = 40;
// The caption's band runs across the monitor, from 60 to 24 pixels above the patch's top.
constexpr int CAPTION_TOP = 60;
constexpr int CAPTION_BOTTOM = 24;

constexpr WORD ARROW_POINTER = 32512;  // IDC_ARROW
constexpr DWORD PROFILE_PATH_CHARS = 260;
constexpr int GAMMA_ENTRIES = 256;

using SetProcessDpiAwarenessContextFn = BOOL WINAPI(HANDLE);
// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 and _V1.
const HANDLE PER_MONITOR_AWARE_V2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
const HANDLE PER_MONITOR_AWARE_V1 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3));

// Per-monitor DPI awareness, so that every coordinate is a device pixel. Systems that predate
// V2 (and Wine) refuse it and get V1, which gives the same pixels for one window on one
// monitor; a refusal of both leaves the system's scaled coordinates.
void ask_per_monitor_dpi() {
  try {
    SharedLibrary user32("user32.dll");
    auto* set =
        user32.find_function<SetProcessDpiAwarenessContextFn>("SetProcessDpiAwarenessContext");
    if (set != nullptr && !set(PER_MONITOR_AWARE_V2)) {
      set(PER_MONITOR_AWARE_V1);
    }
  } catch (const std::exception&) {
  }
}

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (GetMonitorInfoW(monitor, &info)) {
    reinterpret_cast<std::vector<MONITORINFOEXW>*>(list)->push_back(info);
  }
  return TRUE;
}

// Every monitor the system reports, in its order.
std::vector<MONITORINFOEXW> monitors() {
  std::vector<MONITORINFOEXW> list;
  EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list));
  return list;
}

// What the monitor's device context tells: its millimetres, gamma ramp and colour profile.
struct DeviceFacts {
  int mm_w = 0, mm_h = 0;
  GammaTable gamma;
  std::string profile;
};

DeviceFacts device_facts(const wchar_t* device) {
  DeviceFacts f;
  HDC dc = CreateDCW(device, nullptr, nullptr, nullptr);
  if (dc == nullptr) {
    return f;
  }
  f.mm_w = GetDeviceCaps(dc, HORZSIZE);
  f.mm_h = GetDeviceCaps(dc, VERTSIZE);
  WORD ramp[3][GAMMA_ENTRIES] = {};
  if (GetDeviceGammaRamp(dc, ramp)) {
    std::vector<double>* channels[3] = {&f.gamma.red, &f.gamma.green, &f.gamma.blue};
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < GAMMA_ENTRIES; ++i) {
        channels[c]->push_back(ramp[c][i] / 65535.0);
      }
    }
  }
  wchar_t path[PROFILE_PATH_CHARS] = {};
  DWORD size = PROFILE_PATH_CHARS;
  if (GetICMProfileW(dc, &size, path)) {
    f.profile = utf8_text(path);
  }
  DeleteDC(dc);
  return f;
}

ScreenInfo screen_of(const MONITORINFOEXW& monitor) {
  ScreenInfo s;
  const std::string device = utf8_text(monitor.szDevice);
  s.display_id = device;
  s.names = {device};
  s.main = (monitor.dwFlags & MONITORINFOF_PRIMARY) != 0;
  s.pixels_w = monitor.rcMonitor.right - monitor.rcMonitor.left;
  s.pixels_h = monitor.rcMonitor.bottom - monitor.rcMonitor.top;
  s.width = s.pixels_w;
  s.height = s.pixels_h;
  return s;
}

// A coordinate for GDI. The core keeps the patch within a few screens of the monitor; the
// clamp only guards the conversion.
int px(double v) {
  return static_cast<int>(std::clamp(v, double(INT_MIN / 2), double(INT_MAX / 2)));
}

COLORREF colorref(const Rgb& c) {
  return RGB(nearest_code(c[0], 8), nearest_code(c[1], 8), nearest_code(c[2], 8));
}

Key key_of(WPARAM vk) {
  switch (vk) {
    case VK_SPACE:
    case VK_RETURN:  // the keypad's Enter too
      return Key::Confirm;
    case VK_ESCAPE:
      return Key::Escape;
    case VK_LEFT:
      return Key::Left;
    case VK_RIGHT:
      return Key::Right;
    case VK_UP:
      return Key::Up;
    case VK_DOWN:
      return Key::Down;
    default:
      return Key::Other;
  }
}

Point point_of(LPARAM lparam) {
  // Signed: on a monitor left of or above the primary one, coordinates can be negative.
  return {double(GET_X_LPARAM(lparam)), double(GET_Y_LPARAM(lparam))};
}

// The window and its drawing.
class GdiWindow final : public Surface {
 public:
  GdiWindow(const MONITORINFOEXW& monitor, GammaTable gamma)
      : area_(monitor.rcMonitor), gamma_(std::move(gamma)) {}

  // Registers the class and creates the window; the error line when either fails.
  std::optional<std::string_view> open(Painter& painter) {
    painter_ = &painter;
    arrow_ = LoadCursorW(nullptr, MAKEINTRESOURCEW(ARROW_POINTER));
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &GdiWindow::procedure;
    wc.hInstance = instance;
    wc.lpszClassName = CLASS_NAME;
    if (RegisterClassW(&wc) == 0) {
      return "error RegisterClass failed";
    }
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, CLASS_NAME, TITLE, WS_POPUP | WS_VISIBLE, area_.left,
                            area_.top, area_.right - area_.left, area_.bottom - area_.top, nullptr,
                            nullptr, instance, this);
    if (hwnd_ == nullptr) {
      return "error CreateWindow failed";
    }
    return std::nullopt;
  }

  // Input lines come from here from now on.
  void take_lines(LineMailbox& mailbox) { mailbox_ = &mailbox; }

  HWND hwnd() const { return hwnd_; }

  void redraw(const PatchView&) override {
    InvalidateRect(hwnd_, nullptr, FALSE);
    UpdateWindow(hwnd_);  // paints now
    GdiFlush();
    // A zero wait for messages: Windows returns at once; Wine publishes the window's drawing
    // to the X server when its thread waits, and its GdiFlush does not.
    MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0);
  }

  void show_cursor(bool visible) override {
    cursor_visible_ = visible;
    POINT p;
    if (GetCursorPos(&p) && WindowFromPoint(p) == hwnd_) {
      SetCursor(visible ? arrow_ : nullptr);
    }
  }

  ModeReport apply_mode(PaintMode) override { return {}; }  // this painter has no modes

  GammaTable gamma_table() override { return gamma_; }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<GdiWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
      return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return self->handle(hwnd, message, wparam, lparam);
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_PAINT:
        paint(hwnd);
        return 0;
      case WM_LINE:
        serve_line(hwnd);
        return 0;
      case WM_KEYDOWN:
        if (painter_->key(key_of(wparam), (GetKeyState(VK_SHIFT) & 0x8000) != 0) == Next::End) {
          DestroyWindow(hwnd);
        }
        return 0;
      case WM_LBUTTONDOWN:
        SetForegroundWindow(hwnd);
        painter_->press(point_of(lparam));
        SetCapture(hwnd);
        return 0;
      case WM_MOUSEMOVE:
        painter_->drag(point_of(lparam));  // nothing without a drag
        return 0;
      case WM_LBUTTONUP:
        ReleaseCapture();
        painter_->release();
        return 0;
      case WM_SETCURSOR:
        SetCursor(cursor_visible_ ? arrow_ : nullptr);
        return TRUE;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  void serve_line(HWND hwnd) {
    if (mailbox_ == nullptr) {
      return;
    }
    mailbox_->serve([&](const std::optional<std::string>& line) {
      if (ending_) {
        return;  // quit or the end of input was seen; the window is closing
      }
      if (!line || painter_->handle(*line) == Next::End) {
        ending_ = true;
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
      }
    });
  }

  void paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    const PatchView& v = painter_->view();
    const int sw = area_.right - area_.left, sh = area_.bottom - area_.top;

    RECT all{0, 0, sw, sh};
    HBRUSH surround = CreateSolidBrush(colorref(v.surround));
    FillRect(dc, &all, surround);
    DeleteObject(surround);

    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, TEXT_GREY);
    RECT note{NOTE_LEFT, sh - NOTE_RISE, sw, sh};
    DrawTextW(dc, NOTE, -1, &note, 0);

    // The patch rectangle's right and bottom edges are part of it.
    const int left = px(v.patch.x), top = px(v.patch.y);
    const int right = px(v.patch.x + v.patch.w), bottom = px(v.patch.y + v.patch.h);
    if (!v.caption.empty()) {
      const std::wstring caption = wide_text(v.caption);
      RECT band{0, top - CAPTION_TOP, sw, top - CAPTION_BOTTOM};
      DrawTextW(dc, caption.c_str(),
                static_cast<int>(std::min<std::size_t>(caption.size(), INT_MAX)), &band, DT_CENTER);
    }

    HBRUSH disc = CreateSolidBrush(colorref(v.rgb));
    HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    HGDIOBJ old_brush = SelectObject(dc, disc);
    Ellipse(dc, left, top, right + 1, bottom + 1);
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(disc);

    if (v.mark) {
      const MarkShape m = v.mark_shape();
      const int cx = px(m.centre.x), cy = px(m.centre.y);
      const int arm = px(m.arm), ring = px(m.ring);
      HPEN pen = CreatePen(PS_SOLID, MARK_PEN_WIDTH, MARK_RED);
      old_pen = SelectObject(dc, pen);
      old_brush = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
      MoveToEx(dc, cx - arm, cy, nullptr);
      LineTo(dc, cx + arm, cy);
      MoveToEx(dc, cx, cy - arm, nullptr);
      LineTo(dc, cx, cy + arm);
      Ellipse(dc, cx - ring, cy - ring, cx + ring, cy + ring);
      SelectObject(dc, old_pen);
      SelectObject(dc, old_brush);
      DeleteObject(pen);
    }
    EndPaint(hwnd, &ps);
  }

  RECT area_;
  GammaTable gamma_;
  Painter* painter_ = nullptr;
  LineMailbox* mailbox_ = nullptr;
  HWND hwnd_ = nullptr;
  HCURSOR arrow_ = nullptr;
  bool cursor_visible_ = false;  // the pointer is hidden until the mark is shown
  bool ending_ = false;
};

// The raw standard input: no C runtime lock is held while the reader waits, so the process
// can end while it does.
std::size_t read_stdin(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, chunk, &got, nullptr)) {
    return 0;  // a broken pipe is the end of the input
  }
  return got;
}

}  // namespace

int window_main(const std::vector<std::string>& args) {
  // Lines leave with a bare LF, one write and one flush each.
  _setmode(_fileno(stdout), _O_BINARY);
  StdoutSink out;
  const pp::PainterArgs options = pp::parse_painter_args(args);

  ask_per_monitor_dpi();
  const std::vector<MONITORINFOEXW> found = monitors();
  std::vector<ScreenInfo> screens;
  for (const auto& m : found) {
    screens.push_back(screen_of(m));
  }
  const auto chosen = choose_screen(screens, options.display, Flavour::Win32);
  if (!chosen) {
    out.write(pp::no_screen_line(options.display.value_or("")));
    return 1;
  }
  const MONITORINFOEXW& monitor = found[*chosen];
  DeviceFacts facts = device_facts(monitor.szDevice);
  ScreenInfo screen = screens[*chosen];
  screen.mm_w = facts.mm_w;
  screen.mm_h = facts.mm_h;
  screen.profile = facts.profile;

  GdiWindow window(monitor, std::move(facts.gamma));
  Painter painter("win32", screen, options, window, out, wall_clock_seconds, Flavour::Win32);
  if (auto error = window.open(painter)) {
    out.write(*error);
    return 1;
  }

  // Take the foreground: the system lets a process that has just had input do so.
  keybd_event(VK_MENU, 0, 0, 0);
  keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
  SetForegroundWindow(window.hwnd());

  // The reader thread is abandoned, blocked in its read, when the process ends: the mailbox
  // it posts to is never freed.
  auto* mailbox = new LineMailbox([hwnd = window.hwnd()] { PostMessageW(hwnd, WM_LINE, 0, 0); });
  window.take_lines(*mailbox);
  painter.announce();
  start_line_reader(*mailbox, read_stdin);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace ov::painter
