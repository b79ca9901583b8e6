// The painter line protocol: command-line options, command lines, answers and unasked lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::painter_protocol {

// The two ways painters read lines. Lenient: only the line end is removed, arguments split at
// blanks, pieces that are not numbers are skipped (the AppKit and X11 painters). Strict: white
// space is trimmed at both ends, arguments split at any white space, and one unreadable piece
// rejects the command (the Win32 painter).
enum class Dialect { Lenient, Strict };

// ---- Command line of a painter --------------------------------------------------------------

using Args = std::vector<std::string>;  // the arguments after the program name

// The n values after the first occurrence of name; none when name is absent or fewer follow.
std::optional<std::vector<std::string>> option(const Args& args, std::string_view name,
                                               std::size_t n);
// True when some argument is exactly name.
bool has_flag(const Args& args, std::string_view name);
// The two values of option(name, 2) when both read as numbers, else fallback.
std::array<double, 2> numbers(const Args& args, std::string_view name,
                              std::array<double, 2> fallback);

inline constexpr std::array<double, 2> DEFAULT_MM{65.0, 65.0};
inline constexpr std::array<double, 2> DEFAULT_SHIFT{0.0, 0.0};
inline constexpr std::array<double, 2> NO_POS{-1.0, -1.0};

struct PainterArgs {
  std::optional<std::string> display;  // --display, as given
  std::array<double, 2> mm = DEFAULT_MM;
  std::array<double, 2> shift = DEFAULT_SHIFT;
  std::array<double, 2> pos = NO_POS;  // a coordinate below 0 (or NaN) means not given
  bool profile_state = false;
  std::optional<std::string> assign;
};
PainterArgs parse_painter_args(const Args& args);

// A numeric display identifier: an unsigned 32-bit decimal; anything else is none.
std::optional<std::uint32_t> parse_display_id(std::string_view text);

// The host's side: the painter's arguments for a display, a disc size and shift (shortest
// texts that read back as the same numbers), and a start position ("%.5f", clamped to 0..1)
// when one is known.
Args painter_command_args(const std::string& device, std::array<double, 2> mm,
                          std::array<double, 2> shift,
                          const std::optional<std::array<double, 2>>& pos);

// ---- Numbers ---------------------------------------------------------------------------------

// A decimal number taking the whole text (optional sign, digits, fraction, exponent, or
// inf/nan); no surrounding white space.
std::optional<double> read_number(std::string_view text);
// The numbers of an argument text. Strict: none when any piece is unreadable.
std::optional<std::vector<double>> read_numbers(std::string_view argument, Dialect dialect);

// A colour component on the 0..255 scale clamped to 0..255; NaN gives 0.
double clamp_component(double v);
// A fraction of the screen clamped to 0..1; NaN gives 0.
double clamp_fraction(double v);

// ---- Captions --------------------------------------------------------------------------------

// The code points of UTF-8 text; each byte that is not part of a well-formed sequence reads as
// U+FFFD.
std::u32string code_points(std::string_view utf8);

// A caption as one line of well-formed UTF-8: every character that could end or break a line
// or that is a control character (C0 and C1 controls with CR, LF, NEL and NUL among them, DEL,
// the line and paragraph separators U+2028 and U+2029) becomes a blank, and ill-formed bytes
// become U+FFFD. Strict also drops trailing blanks, which that painter's trimming would lose.
// The host sends this text and the painter shows it, so both sides agree on the caption.
std::string caption_text(std::string_view caption, Dialect dialect);

// ---- Command lines (host to painter) --------------------------------------------------------

enum class Command { Rgb, Surround, Move, Mark, Text, Mode, Info, Quit, Unknown };

struct CommandLine {
  std::string word;      // the command as written
  std::string argument;  // the rest after the blank that ends the command
  Command command = Command::Unknown;
};

// The line without its LF or CR LF end.
std::string_view strip_line_end(std::string_view line);
// The command of one input line (its line end already removed or not); none for an empty
// line or one of blanks only.
std::optional<CommandLine> split_command(std::string_view line, Dialect dialect);

// ---- Lines a painter writes -----------------------------------------------------------------

inline constexpr std::string_view KEY_SPACE = "key space";
inline constexpr std::string_view CLOSED = "closed";
inline constexpr std::string_view SURROUND_DONE = "surround";
inline constexpr std::string_view MOVED = "moved";
inline constexpr std::string_view TEXT_DONE = "text";

inline constexpr std::string_view ERROR_RGB = "error rgb needs three numbers";
inline constexpr std::string_view ERROR_SURROUND = "error surround needs three numbers";
inline constexpr std::string_view ERROR_MOVE = "error move needs two fractions";
inline constexpr std::string_view ERROR_MODE = "error mode is flat, dither or deep";
inline constexpr std::string_view ERROR_UNKNOWN = "error unknown command";

// "painted " and seconds since 1970: Lenient the shortest text that reads back as the same
// double, Strict six decimals.
std::string painted_line(double seconds, Dialect dialect);
// "position FX FY", five decimals each, not clamped.
std::string position_line(double fx, double fy);
// The centre fractions as "%.5f %.5f".
std::string position_text(double fx, double fy);
std::string mark_line(bool on);
std::string mode_line(std::string_view name, int window_bits, int screen_bits,
                      std::string_view layer);
// "error no screen " and the requested display.
std::string no_screen_line(std::string_view requested);
// "ready " / "info " and the info record's JSON text.
std::string ready_line(std::string_view info_json);
std::string info_line(std::string_view info_json);

// ---- Reading the painter's lines (host side) ------------------------------------------------

struct PainterLine {
  enum class Kind { KeySpace, Position, Closed, Answer };
  Kind kind = Kind::Answer;
  double fx = 0, fy = 0;  // Position
  std::string text;       // Answer: the whole line without its line end
};
// One line from a painter; none for a "position" line whose numbers cannot be read.
std::optional<PainterLine> read_painter_line(std::string_view line);
bool is_error_answer(std::string_view answer);
// When answer begins with the awaited word: the rest after the word, trimmed.
std::optional<std::string> answer_rest(std::string_view answer, std::string_view expect);

// The lines the host sends. Colours and positions are clamped as the painter would clamp them.
std::string rgb_command(double r, double g, double b);  // four decimals
std::string surround_command(int r, int g, int b);      // whole numbers
std::string move_command(double fx, double fy);         // five decimals
std::string mark_command(bool on);
// "text" and caption_text(caption); "text" alone clears.
std::string text_command(std::string_view caption, Dialect dialect = Dialect::Lenient);

}  // namespace ov::painter_protocol
