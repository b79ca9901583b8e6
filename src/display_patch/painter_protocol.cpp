// The painter line protocol: the one reader and writer of painter arguments and lines.
#include "display_patch/painter_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/text.h"

namespace ov::painter_protocol {
namespace {

// A fixed set instead of std::isspace, which depends on the locale and is undefined for the
// negative char values UTF-8 bytes can have.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Pieces of s between separators, empty pieces dropped.
std::vector<std::string_view> pieces(std::string_view s, bool any_space) {
  // The pieces are views into s and last only as long as the text behind it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto sep = [&](char c) { return any_space ? is_space(c) : c == ' '; };
    while (i < s.size() && sep(s[i])) {
      ++i;
    }
    std::size_t start = i;
    while (i < s.size() && !sep(s[i])) {
      ++i;
    }
    // Separators at the end of s leave start at its end, which must not add an empty piece.
    if (i > start) {
      out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

// The shortest text that reads back as the same number.
std::string shortest(double v) {
  return fmt::format("{}", v);
}

std::string fixed(double v, int decimals) {
  return fmt::format("{:.{}f}", v, decimals);
}

// The code point of the well-formed UTF-8 sequence at the start of s and its length, or none.
std::optional<std::pair<char32_t, std::size_t>> decode_one(std::string_view s) {
  // Reads s[0] at once, so s must not be empty; the loop in code_points() sees to that.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    return std::pair{char32_t{lead}, std::size_t{1}};
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || s.size() < length) {
    return std::nullopt;
  }
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
  // E2 82 AC it keeps 2, then 2 << 6 | 0x02 is 0x82, and 0x82 << 6 | 0x2C is 0x20AC.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  // Indexed by length: the lowest code point that needs that many bytes. C0 80 decodes to 0, which
  // is below 0x80, and is refused.
  constexpr char32_t SHORTEST[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < SHORTEST[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;  // overlong, beyond Unicode, or a surrogate
  }
  return std::pair{cp, length};
}

// Characters that end or break a line, and control characters, which a caption shows as blanks.
bool breaks_line(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

Command command_of(std::string_view word) {
  if (word == "rgb")
    return Command::Rgb;
  if (word == "surround")
    return Command::Surround;
  if (word == "move")
    return Command::Move;
  if (word == "mark")
    return Command::Mark;
  if (word == "text")
    return Command::Text;
  if (word == "mode")
    return Command::Mode;
  if (word == "info")
    return Command::Info;
  if (word == "quit")
    return Command::Quit;
  return Command::Unknown;
}

}  // namespace

// The first match decides, and none is returned when fewer than n arguments follow it. Names are
// not told from values, so a value spelled like the option matches too.
std::optional<std::vector<std::string>> option(const Args& args, std::string_view name,
                                               std::size_t n) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (args.size() - i - 1 < n) {
        return std::nullopt;
      }
      return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                      args.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
    }
  }
  return std::nullopt;
}

bool has_flag(const Args& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name) {
      return true;
    }
  }
  return false;
}

// The pair stands or falls together: one unreadable value gives the whole fallback. Infinity and
// NaN count as readable here, which is why parse_painter_args() tests size and shift again.
std::array<double, 2> numbers(const Args& args, std::string_view name,
                              std::array<double, 2> fallback) {
  auto values = option(args, name, 2);
  if (!values) {
    return fallback;
  }
  auto a = read_number((*values)[0]);
  auto b = read_number((*values)[1]);
  if (!a || !b) {
    return fallback;
  }
  return {*a, *b};
}

// Never rejects a command line: unknown arguments are ignored, and a missing or unreadable size,
// shift or position takes its default.
PainterArgs parse_painter_args(const Args& args) {
  PainterArgs p;
  if (auto d = option(args, "--display", 1)) {
    p.display = (*d)[0];
  }
  // A size or shift that is not a finite number cannot place a patch: it reads as unreadable.
  auto finite_or = [](std::array<double, 2> v, std::array<double, 2> fallback) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) ? v : fallback;
  };
  p.mm = finite_or(numbers(args, "--mm", DEFAULT_MM), DEFAULT_MM);
  p.shift = finite_or(numbers(args, "--shift", DEFAULT_SHIFT), DEFAULT_SHIFT);
  p.pos = numbers(args, "--pos", NO_POS);
  p.profile_state = has_flag(args, "--profile-state");
  if (auto a = option(args, "--assign", 1)) {
    p.assign = (*a)[0];
  }
  return p;
}

// The whole text must be decimal digits that fit 32 bits: "12a" stops before the end and
// "4294967296" overflows, so both give none.
std::optional<std::uint32_t> parse_display_id(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Size and shift are written so that they read back exactly, whereas the position is clamped and
// rounded: 1.2 is sent as 1.00000. Without a position the option is left out, and
// parse_painter_args() falls back to NO_POS.
Args painter_command_args(const std::string& device, std::array<double, 2> mm,
                          std::array<double, 2> shift,
                          const std::optional<std::array<double, 2>>& pos) {
  Args a{"--display",
         device,
         "--mm",
         shortest(mm[0]),
         shortest(mm[1]),
         "--shift",
         shortest(shift[0]),
         shortest(shift[1])};
  if (pos) {
    a.insert(a.end(),
             {"--pos", fixed(clamp_fraction((*pos)[0]), 5), fixed(clamp_fraction((*pos)[1]), 5)});
  }
  return a;
}

std::optional<double> read_number(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // from_chars takes no plus sign; accept one in front of the number itself.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would be read as -5 once the plus is gone.
    if (text.empty() || text.front() == '-' || text.front() == '+') {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested before the range error, so trailing characters make a text unreadable even when its
  // number overflows.
  if (end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    // Beyond double's range: a negative exponent reads as zero, anything else as infinity.
    auto e = text.find_first_of("eE");
    // In "1e-999" a minus follows the e, so the result is 0; in "-1e999" a 9 follows it, so the
    // result is minus infinity.
    bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return text.front() == '-' ? -magnitude : magnitude;
  }
  if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

// For "10 x 30" Strict gives none, while the other dialect skips the x and returns 10 and 30. An
// empty argument gives an empty list, not none, so the caller has to check the count.
std::optional<std::vector<double>> read_numbers(std::string_view argument, Dialect dialect) {
  std::vector<double> out;
  for (auto piece : pieces(argument, dialect == Dialect::Strict)) {
    auto v = read_number(piece);
    if (v) {
      out.push_back(*v);
    } else if (dialect == Dialect::Strict) {
      return std::nullopt;
    }
  }
  return out;
}

double clamp_component(double v) {
  // NaN is caught first because std::clamp would hand it back unchanged; infinities end at the
  // limits.
  return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 255.0);
}

double clamp_fraction(double v) {
  return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    auto one = decode_one(utf8);
    out += one ? one->first : char32_t{0xFFFD};
    // A bad sequence costs one byte, so the loop always advances and picks up again at the next
    // valid character: E2 82 41 becomes two U+FFFD and then A.
    utf8.remove_prefix(one ? one->second : 1);
  }
  return out;
}

// Each line-breaking character becomes its own blank, so a CR LF pair leaves two.
std::string caption_text(std::string_view caption, Dialect dialect) {
  std::string out;
  out.reserve(caption.size());
  for (char32_t cp : code_points(caption)) {
    append_utf8(out, breaks_line(cp) ? U' ' : cp);
  }
  if (dialect == Dialect::Strict) {
    // When the text is all blanks the search returns npos, and npos + 1 wraps to 0, which erases
    // everything.
    out.erase(out.find_last_not_of(' ') + 1);
  }
  return out;
}

// The order matters: the CR of a CR LF pair is last only once the LF is gone. At most one of each
// is removed.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

// Only the first blank separates word from argument; further blanks stay in the argument, where a
// caption may need them. A line with nothing left after trimming gives none.
std::optional<CommandLine> split_command(std::string_view line, Dialect dialect) {
  line = strip_line_end(line);
  if (dialect == Dialect::Strict) {
    line = trim(line);
  } else {
    while (!line.empty() && line.front() == ' ') {
      line.remove_prefix(1);
    }
  }
  if (line.empty()) {
    return std::nullopt;
  }
  CommandLine c;
  auto blank = line.find(' ');
  c.word = std::string(line.substr(0, blank));
  if (blank != std::string_view::npos) {
    c.argument = std::string(line.substr(blank + 1));
  }
  c.command = command_of(c.word);
  return c;
}

// For 0.25 Strict writes "painted 0.250000", the other dialect "painted 0.25".
std::string painted_line(double seconds, Dialect dialect) {
  return "painted " + (dialect == Dialect::Strict ? fixed(seconds, 6) : shortest(seconds));
}

// Shared by the position report and the move command, so both directions carry the same five
// decimals.
std::string position_text(double fx, double fy) {
  return fixed(fx, 5) + " " + fixed(fy, 5);
}

std::string position_line(double fx, double fy) {
  return "position " + position_text(fx, fy);
}

std::string mark_line(bool on) {
  return on ? "mark on" : "mark off";
}

std::string mode_line(std::string_view name, int window_bits, int screen_bits,
                      std::string_view layer) {
  return "mode " + std::string(name) + " window_bits " + std::to_string(window_bits) +
         " screen_bits " + std::to_string(screen_bits) + " layer " + std::string(layer);
}

// Begins with "error", so is_error_answer() recognises it and Painter::wait_for() throws instead
// of waiting on.
std::string no_screen_line(std::string_view requested) {
  return "error no screen " + std::string(requested);
}

// The JSON must hold no line break, as Painter::read_lines() ends a line at each one.
std::string ready_line(std::string_view info_json) {
  return "ready " + std::string(info_json);
}

std::string info_line(std::string_view info_json) {
  return "info " + std::string(info_json);
}

// None is returned only for a position line without two readable numbers; words after the second
// are ignored. A line that matches no known form keeps the kind a new PainterLine starts with and
// carries its text.
std::optional<PainterLine> read_painter_line(std::string_view line) {
  line = strip_line_end(line);
  PainterLine p;
  if (line == KEY_SPACE) {
    p.kind = PainterLine::Kind::KeySpace;
  } else if (line == CLOSED) {
    p.kind = PainterLine::Kind::Closed;
  } else if (line.substr(0, 9) == "position ") {
    auto words = pieces(line.substr(9), false);
    std::optional<double> fx, fy;
    if (words.size() >= 2) {
      fx = read_number(words[0]);
      fy = read_number(words[1]);
    }
    if (!fx || !fy) {
      return std::nullopt;
    }
    p.kind = PainterLine::Kind::Position;
    p.fx = *fx;
    p.fy = *fy;
  } else {
    p.text = std::string(line);
  }
  return p;
}

// Painter::wait_for() asks this before answer_rest(), so an error ends the wait whatever answer
// was expected.
bool is_error_answer(std::string_view answer) {
  return answer.substr(0, 5) == "error";
}

// A plain prefix test without a word boundary. Expecting "mark" from "mark on" returns "on";
// expecting "mark on" returns an empty string, which is still a match, unlike none.
std::optional<std::string> answer_rest(std::string_view answer, std::string_view expect) {
  if (answer.substr(0, expect.size()) != expect) {
    return std::nullopt;
  }
  return std::string(trim(answer.substr(expect.size())));
}

// Four decimals keep fractions of a code; 300 is sent as 255.0000 and NaN as 0.0000.
std::string rgb_command(double r, double g, double b) {
  return fmt::format("rgb {:.4f} {:.4f} {:.4f}", clamp_component(r), clamp_component(g),
                     clamp_component(b));
}

// The codes are written as given, so their range is up to the caller.
std::string surround_command(int r, int g, int b) {
  return "surround " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b);
}

std::string move_command(double fx, double fy) {
  return "move " + position_text(clamp_fraction(fx), clamp_fraction(fy));
}

std::string mark_command(bool on) {
  return on ? "mark on" : "mark off";
}

std::string text_command(std::string_view caption, Dialect dialect) {
  // Cleaning comes first, so a line break in the caption cannot end the line early and turn the
  // remainder into another command.
  std::string text = caption_text(caption, dialect);
  return text.empty() ? "text" : "text " + text;
}

}  // namespace ov::painter_protocol
