// The painter program's window-system-free core: commands, info record, keys and the reader.
#include "painter/painter_core.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace ov::painter {

namespace pp = ov::painter_protocol;

std::optional<std::size_t> choose_screen(const std::vector<ScreenInfo>& screens,
                                         const std::optional<std::string>& wanted,
                                         Flavour flavour) {
  if (flavour == Flavour::Win32) {
    for (std::size_t i = 0; i < screens.size(); ++i) {
      for (const auto& n : screens[i].names) {
        if (n == wanted.value_or("")) {
          return i;
        }
      }
    }
    for (std::size_t i = 0; i < screens.size(); ++i) {
      if (screens[i].main) {
        return i;
      }
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (wanted) {
      for (const auto& n : screens[i].names) {
        if (n == *wanted) {
          return i;
        }
      }
    } else if (screens[i].main) {
      return i;
    }
  }
  if (!wanted && !screens.empty()) {
    return 0;
  }
  return std::nullopt;
}

void StdoutSink::write(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Painter::Painter(std::string platform, ScreenInfo screen, const pp::PainterArgs& args,
                 Surface& surface, LineSink& out, std::function<double()> now, Flavour flavour)
    : flavour_(flavour),
      platform_(std::move(platform)),
      screen_(std::move(screen)),
      geometry_(compute_geometry(screen_.width, screen_.height, screen_.mm_h, args.mm, args.shift,
                                 args.pos, flavour)),
      view_(geometry_, flavour),
      surface_(surface),
      out_(out),
      now_(std::move(now)) {}

namespace {

// JSON text with a blank after each comma and colon, pure ASCII.
std::string spaced_json(const Json& v) {
  std::string out;
  if (v.is_object()) {
    out += '{';
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) {
        out += ", ";
      }
      out += Json(it.key()).dump(-1, ' ', true) + ": " + spaced_json(it.value());
    }
    return out + '}';
  }
  if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      out += (i > 0 ? ", " : "") + spaced_json(v[i]);
    }
    return out + ']';
  }
  return v.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace

pp::Dialect Painter::dialect() const {
  return flavour_ == Flavour::Win32 ? pp::Dialect::Strict : pp::Dialect::Lenient;
}

Rgb Painter::colour(const std::vector<double>& n) const {
  Rgb c{n[0], n[1], n[2]};
  if (flavour_ == Flavour::Win32) {
    for (double& v : c) {
      v = whole(clamp_component(v));
    }
  }
  return c;
}

std::string Painter::info() {
  if (flavour_ == Flavour::Win32) {
    Json r = Json::object();
    r["platform"] = platform_;
    r["display_id"] = screen_.display_id;
    r["pixels"] = {screen_.pixels_w, screen_.pixels_h};
    // Whole millimetres, as the device capabilities give them.
    r["size_mm"] = {static_cast<long long>(screen_.mm_w), static_cast<long long>(screen_.mm_h)};
    r["patch_mm"] = {geometry_.pw / geometry_.ppmm, geometry_.ph / geometry_.ppmm};
    r["shift_mm"] = {geometry_.shift[0], geometry_.shift[1]};
    r["position"] =
        pp::read_numbers(view_.position(), pp::Dialect::Lenient).value_or(std::vector<double>{});
    r["profile"] = screen_.profile;
    r["surround"] = "black, the whole screen";
    GammaTable g = surface_.gamma_table();
    r["gamma_table"] = g.red.empty() ? Json::array() : Json{g.red, g.green, g.blue};
    return spaced_json(r);
  }
  Json r = Json::object();
  r["platform"] = platform_;
  r["display_id"] = screen_.display_id;
  if (screen_.name) {
    r["name"] = *screen_.name;
  }
  r["pixels"] = {screen_.pixels_w, screen_.pixels_h};
  r["size_mm"] = {screen_.mm_w, screen_.mm_h};
  r["patch_mm"] = {view_.patch.w / geometry_.ppmm, view_.patch.h / geometry_.ppmm};
  r["shift_mm"] = {geometry_.shift[0], geometry_.shift[1]};
  auto pos =
      pp::read_numbers(view_.position(), pp::Dialect::Lenient).value_or(std::vector<double>{});
  r["position"] = pos;
  r["profile"] = screen_.profile;
  r["surround"] = "black, the whole screen";
  r["paint"] = std::string(mode_name(view_.mode));
  GammaTable g = surface_.gamma_table();
  r["gamma_table"] = {g.red, g.green, g.blue};
  // One line, pure ASCII, as the host's channel writes JSON.
  return r.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

void Painter::announce() {
  out_.write(pp::ready_line(info()));
}

void Painter::show_cursor(bool visible) {
  if (visible && cursor_hidden_) {
    surface_.show_cursor(true);
    cursor_hidden_ = false;
  } else if (!visible && !cursor_hidden_) {
    surface_.show_cursor(false);
    cursor_hidden_ = true;
  }
}

Next Painter::handle(std::string_view line) {
  auto cmd = pp::split_command(line, dialect());
  if (!cmd) {
    return Next::Serve;
  }
  if (cmd->command == pp::Command::Quit) {
    return Next::End;
  }
  const PatchView before = view_;
  try {
    apply(*cmd);
  } catch (const SurfaceError& e) {
    // The picture goes back to what it was before the command, as far as the window system
    // lets it.
    view_ = before;
    show_cursor(view_.mark);
    try {
      if (cmd->command == pp::Command::Mode) {
        surface_.apply_mode(view_.mode);
      }
      surface_.redraw(view_);
    } catch (const SurfaceError&) {
    }
    out_.write("error " + std::string(e.what()));
  }
  return Next::Serve;
}

void Painter::apply(const pp::CommandLine& cmd) {
  // Strict reading gives none for an unreadable piece: as malformed as a wrong count.
  auto nums = [&] {
    return pp::read_numbers(cmd.argument, dialect()).value_or(std::vector<double>{});
  };
  switch (cmd.command) {
    case pp::Command::Rgb: {
      auto n = nums();
      if (n.size() != 3) {
        out_.write(pp::ERROR_RGB);
        break;
      }
      view_.rgb = colour(n);
      surface_.redraw(view_);
      out_.write(pp::painted_line(now_(), dialect()));
      break;
    }
    case pp::Command::Move: {
      auto n = nums();
      if (n.size() != 2) {
        out_.write(pp::ERROR_MOVE);
        break;
      }
      view_.move_to(n[0], n[1]);
      surface_.redraw(view_);
      out_.write(pp::MOVED);
      break;
    }
    case pp::Command::Surround: {
      auto n = nums();
      if (n.size() != 3) {
        out_.write(pp::ERROR_SURROUND);
        break;
      }
      view_.surround = colour(n);
      surface_.redraw(view_);
      out_.write(pp::SURROUND_DONE);
      break;
    }
    case pp::Command::Mark:
      view_.mark = cmd.argument == "on";
      show_cursor(view_.mark);
      surface_.redraw(view_);
      out_.write(pp::mark_line(view_.mark));
      break;
    case pp::Command::Text:
      view_.caption = pp::caption_text(cmd.argument, dialect());
      surface_.redraw(view_);
      out_.write(pp::TEXT_DONE);
      break;
    case pp::Command::Mode: {
      if (flavour_ == Flavour::Win32) {
        out_.write(pp::ERROR_UNKNOWN);
        break;
      }
      auto mode = parse_mode(cmd.argument);
      if (!mode) {
        out_.write(pp::ERROR_MODE);
        break;
      }
      view_.mode = *mode;
      ModeReport report = surface_.apply_mode(*mode);
      surface_.redraw(view_);
      out_.write(
          pp::mode_line(mode_name(*mode), report.window_bits, report.screen_bits, report.layer));
      break;
    }
    case pp::Command::Info:
      out_.write(pp::info_line(info()));
      break;
    case pp::Command::Quit:
      break;  // handled before
    case pp::Command::Unknown:
      out_.write(pp::ERROR_UNKNOWN);
      break;
  }
}

void Painter::redraw_for_operator() {
  try {
    surface_.redraw(view_);
  } catch (const SurfaceError& e) {
    std::fprintf(stderr, "ov-patch-window: %s\n", e.what());
  }
}

Next Painter::key(Key key, bool shift) {
  std::optional<std::string> line;
  switch (key) {
    case Key::Confirm:
      out_.write(pp::KEY_SPACE);
      return Next::Serve;
    case Key::Escape:
      out_.write(pp::CLOSED);
      return Next::End;
    case Key::Left:
      line = view_.nudge(-1, 0, shift);
      break;
    case Key::Right:
      line = view_.nudge(1, 0, shift);
      break;
    case Key::Down:
      line = view_.nudge(0, -1, shift);
      break;
    case Key::Up:
      line = view_.nudge(0, 1, shift);
      break;
    case Key::Other:
      return Next::Serve;
  }
  if (line) {
    redraw_for_operator();
    out_.write(*line);
  }
  return Next::Serve;
}

void Painter::press(Point p) {
  view_.press(p);
}

void Painter::drag(Point p) {
  if (view_.drag(p)) {
    redraw_for_operator();
  }
}

void Painter::release() {
  out_.write(view_.release());
}

LineMailbox::LineMailbox(std::function<void()> wake) : shared_(std::make_shared<Shared>()) {
  shared_->wake = std::move(wake);
}

void LineMailbox::post(std::optional<std::string> line) const {
  shared_->lines.push(std::move(line));
  shared_->wake();
  shared_->handled.pop();
}

bool LineMailbox::serve(
    const std::function<void(const std::optional<std::string>&)>& handler) const {
  std::optional<std::optional<std::string>> line =
      shared_->lines.pop(std::chrono::duration<double>(0));
  if (!line) {
    return false;
  }
  handler(*line);
  shared_->handled.push(true);
  return true;
}

void start_stdin_reader(LineMailbox& mailbox) {
  std::thread([mailbox] {
    std::string line;
    // getline takes the LF; a CR before it is left to the command reader, which removes
    // the line end once (a second CR is part of the line).
    while (std::getline(std::cin, line)) {
      mailbox.post(line);
    }
    mailbox.post(std::nullopt);
  }).detach();
}

void start_line_reader(LineMailbox& mailbox, std::function<std::size_t(char*, std::size_t)> read) {
  std::thread([mailbox, read = std::move(read)] {
    std::string pending;
    char chunk[4096];
    while (std::size_t got = read(chunk, sizeof chunk)) {
      pending.append(chunk, got);
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        mailbox.post(pending.substr(start, end - start));
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) {
      mailbox.post(pending);
    }
    mailbox.post(std::nullopt);
  }).detach();
}

}  // namespace ov::painter
