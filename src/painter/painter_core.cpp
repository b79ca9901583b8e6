// The painter program's window-system-free core: commands, info record, keys and the reader.
#include "painter/painter_core.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace ov::painter {

namespace pp = ov::painter_protocol;

std::optional<std::size_t> chooseScreen(const std::vector<ScreenInfo>& screens,
                                        const std::optional<std::string>& wanted) {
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

double wallClockSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Painter::Painter(std::string platform, ScreenInfo screen, const pp::PainterArgs& args,
                 Surface& surface, LineSink& out, std::function<double()> now)
    : platform_(std::move(platform)),
      screen_(std::move(screen)),
      shift_(args.shift),
      geometry_(computeGeometry(screen_.width, screen_.height, screen_.mm_h, args.mm, args.shift,
                                args.pos)),
      view_(geometry_.sw, geometry_.sh, geometry_.ppmm, geometry_.patch),
      surface_(surface),
      out_(out),
      now_(std::move(now)) {}

std::string Painter::info() {
  Json r = Json::object();
  r["platform"] = platform_;
  r["display_id"] = screen_.display_id;
  if (screen_.name) {
    r["name"] = *screen_.name;
  }
  r["pixels"] = {screen_.pixels_w, screen_.pixels_h};
  r["size_mm"] = {screen_.mm_w, screen_.mm_h};
  r["patch_mm"] = {view_.patch.w / geometry_.ppmm, view_.patch.h / geometry_.ppmm};
  r["shift_mm"] = {shift_[0], shift_[1]};
  auto pos =
      pp::read_numbers(view_.position(), pp::Dialect::Lenient).value_or(std::vector<double>{});
  r["position"] = pos;
  r["profile"] = screen_.profile;
  r["surround"] = "black, the whole screen";
  r["paint"] = std::string(modeName(view_.mode));
  GammaTable g = surface_.gammaTable();
  r["gamma_table"] = {g.red, g.green, g.blue};
  // One line, pure ASCII, as the host's channel writes JSON.
  return r.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

void Painter::announce() {
  out_.write(pp::ready_line(info()));
}

void Painter::showCursor(bool visible) {
  if (visible && cursorHidden_) {
    surface_.showCursor(true);
    cursorHidden_ = false;
  } else if (!visible && !cursorHidden_) {
    surface_.showCursor(false);
    cursorHidden_ = true;
  }
}

Next Painter::handle(std::string_view line) {
  auto cmd = pp::split_command(line, pp::Dialect::Lenient);
  if (!cmd) {
    return Next::Serve;
  }
  auto nums = [&] { return *pp::read_numbers(cmd->argument, pp::Dialect::Lenient); };
  switch (cmd->command) {
    case pp::Command::Rgb: {
      auto n = nums();
      if (n.size() != 3) {
        out_.write(pp::ERROR_RGB);
        break;
      }
      view_.rgb = {n[0], n[1], n[2]};
      surface_.redraw(view_);
      out_.write(pp::painted_line(now_(), pp::Dialect::Lenient));
      break;
    }
    case pp::Command::Move: {
      auto n = nums();
      if (n.size() != 2) {
        out_.write(pp::ERROR_MOVE);
        break;
      }
      view_.moveTo(n[0], n[1]);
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
      view_.surround = {n[0], n[1], n[2]};
      surface_.redraw(view_);
      out_.write(pp::SURROUND_DONE);
      break;
    }
    case pp::Command::Mark:
      view_.mark = cmd->argument == "on";
      showCursor(view_.mark);
      surface_.redraw(view_);
      out_.write(pp::mark_line(view_.mark));
      break;
    case pp::Command::Text:
      view_.caption = cmd->argument;
      surface_.redraw(view_);
      out_.write(pp::TEXT_DONE);
      break;
    case pp::Command::Mode: {
      auto mode = parseMode(cmd->argument);
      if (!mode) {
        out_.write(pp::ERROR_MODE);
        break;
      }
      view_.mode = *mode;
      ModeReport report = surface_.applyMode(*mode);
      surface_.redraw(view_);
      out_.write(
          pp::mode_line(modeName(*mode), report.window_bits, report.screen_bits, report.layer));
      break;
    }
    case pp::Command::Info:
      out_.write(pp::info_line(info()));
      break;
    case pp::Command::Quit:
      return Next::End;
    case pp::Command::Unknown:
      out_.write(pp::ERROR_UNKNOWN);
      break;
  }
  return Next::Serve;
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
    surface_.redraw(view_);
    out_.write(*line);
  }
  return Next::Serve;
}

void Painter::press(Point p) {
  view_.press(p);
}

void Painter::drag(Point p) {
  if (view_.drag(p)) {
    surface_.redraw(view_);
  }
}

void Painter::release() {
  out_.write(view_.release());
}

void LineMailbox::post(std::optional<std::string> line) {
  lines_.push(std::move(line));
  wake_();
  handled_.pop();
}

bool LineMailbox::serve(const std::function<void(const std::optional<std::string>&)>& handler) {
  std::optional<std::optional<std::string>> line = lines_.pop(std::chrono::duration<double>(0));
  if (!line) {
    return false;
  }
  handler(*line);
  handled_.push(true);
  return true;
}

void startStdinReader(LineMailbox& mailbox) {
  std::thread([&mailbox] {
    std::string line;
    // getline takes the LF; a CR before it is left to the command reader, which removes
    // the line end once (a second CR is part of the line).
    while (std::getline(std::cin, line)) {
      mailbox.post(line);
    }
    mailbox.post(std::nullopt);
  }).detach();
}

}  // namespace ov::painter
