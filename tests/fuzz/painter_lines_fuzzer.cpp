// The painter's line protocol from both ends. The first line is a painter's command line
// (arguments at blanks); every further line is a command line the painter core handles with
// a drawing surface that does the backends' arithmetic, and also a line the host reads back
// from a painter. A line beginning with \x01 is a run of key presses instead (each byte a
// key, bit 3 the shift key). Every line the painter writes is one line, and its info record
// is JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include "display_patch/painter_protocol.h"
#include "fuzz_support.h"
#include "painter/painter_core.h"

namespace {

namespace pp = ov::painter_protocol;
using namespace ov::painter;

// The arithmetic a backend does on every redraw, without a window system.
class ArithmeticSurface final : public Surface {
 public:
  void redraw(const PatchView& view) override {
    (void)dither_tile(view.rgb);
    (void)dither_tile(view.surround);
    for (const int bits : {8, 10, 16}) {
      for (const double v : view.rgb)
        (void)nearest_code(v, bits);
    }
    (void)view.mark_shape();
    (void)view.caption_origin(static_cast<double>(view.caption.size()) * 9.0);
    (void)view.note_origin();
  }
  void show_cursor(bool /*visible*/) override {}
  ModeReport apply_mode(PaintMode mode) override {
    return {8, mode == PaintMode::Deep ? 10 : 8, "none"};
  }
  GammaTable gamma_table() override { return {{0.0, 0.5, 1.0}, {0.0, 0.5, 1.0}, {0.0, 0.5, 1.0}}; }
};

class CheckedSink final : public LineSink {
 public:
  void write(std::string_view line) override {
    ov::fuzz_check(line.find('\n') == std::string_view::npos, "a painter line with a line feed");
    for (const std::string_view prefix : {"ready ", "info "}) {
      if (line.substr(0, prefix.size()) == prefix) {
        const auto record = ov::Json::parse(line.substr(prefix.size()), nullptr, false);
        ov::fuzz_check(record.is_object(), "an info record that is not a JSON object");
      }
    }
  }
};

// The host's side: a painter's answer or unasked line, and the pieces it reads from it.
void read_as_host(std::string_view line) {
  if (const auto read = pp::read_painter_line(line)) {
    if (read->kind == pp::PainterLine::Kind::Answer) {
      (void)pp::is_error_answer(read->text);
      for (const std::string_view expect : {"painted", "mode", "mark", "info", "ready"})
        (void)pp::answer_rest(read->text, expect);
    }
  }
  // The strict reading of the Win32 painter, and the host's own command lines for the
  // numbers read.
  const auto command = pp::split_command(line, pp::Dialect::Strict);
  if (!command)
    return;
  const auto n = pp::read_numbers(command->argument, pp::Dialect::Strict);
  if (n && n->size() >= 4) {
    (void)pp::rgb_command((*n)[0], (*n)[1], (*n)[2]);
    (void)pp::move_command((*n)[0], (*n)[1]);
    (void)pp::painter_command_args(command->word, {(*n)[0], (*n)[1]}, {(*n)[2], (*n)[3]},
                                   std::array<double, 2>{(*n)[0], (*n)[3]});
  }
  (void)pp::text_command(command->argument);
}

Key key_of(unsigned char byte) {
  static constexpr Key KEYS[] = {Key::Confirm, Key::Left,  Key::Right, Key::Up,
                                 Key::Down,    Key::Other, Key::Escape};
  return KEYS[(byte & 0x07) % std::size(KEYS)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = ov::fuzz_lines(bytes);
  if (lines.empty())
    return 0;

  pp::Args args;
  std::string_view first = lines[0];
  while (!first.empty()) {
    const std::size_t blank = first.find(' ');
    args.emplace_back(first.substr(0, blank));
    if (blank == std::string_view::npos)
      break;
    first.remove_prefix(blank + 1);
  }
  const pp::PainterArgs painter_args = pp::parse_painter_args(args);
  (void)pp::parse_display_id(painter_args.display.value_or(""));

  ScreenInfo screen;
  screen.display_id = 1;
  screen.names = {"1"};
  screen.main = true;
  screen.width = 1920;
  screen.height = 1080;
  screen.mm_w = 600;
  screen.mm_h = 340;
  screen.pixels_w = 1920;
  screen.pixels_h = 1080;
  ArithmeticSurface surface;
  CheckedSink sink;
  Painter painter("fuzz", screen, painter_args, surface, sink, [] { return 1.7e9; });
  painter.announce();

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.empty() && line.front() == '\x01') {
      for (const char c : line.substr(1)) {
        const auto byte = static_cast<unsigned char>(c);
        if (painter.key(key_of(byte), (byte & 0x08) != 0) == Next::End)
          return 0;
      }
      continue;
    }
    read_as_host(line);
    if (painter.handle(line) == Next::End)
      return 0;
  }
  return 0;
}
