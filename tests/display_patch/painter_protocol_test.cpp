// The painter line protocol: command lines, numbers, options and the lines both sides write.
#include "display_patch/painter_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pp = ov::painter_protocol;
using pp::Dialect;

namespace {

struct SplitCase {
  const char* line;
  Dialect dialect;
  bool empty;
  const char* word;
  const char* argument;
};

TEST(PainterProtocol, SplitsCommandLinesByDialect) {
  const SplitCase cases[] = {
      {"", Dialect::Lenient, true, "", ""},
      {"    ", Dialect::Lenient, true, "", ""},
      {" \t ", Dialect::Strict, true, "", ""},
      {"text", Dialect::Lenient, false, "text", ""},
      {"text ", Dialect::Lenient, false, "text", ""},
      {"text  word", Dialect::Lenient, false, "text", " word"},
      {"mark on ", Dialect::Lenient, false, "mark", "on "},
      {"mark on  \r\n", Dialect::Strict, false, "mark", "on"},
      {"  rgb 1 2 3\r\n", Dialect::Lenient, false, "rgb", "1 2 3"},
      {"rgb 1 2 3\n", Dialect::Lenient, false, "rgb", "1 2 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = pp::split_command(c.line, c.dialect);
    ASSERT_EQ(!got, c.empty);
    if (got) {
      EXPECT_EQ(got->word, c.word);
      EXPECT_EQ(got->argument, c.argument);
    }
  }
  EXPECT_EQ(pp::split_command("quit", Dialect::Lenient)->command, pp::Command::Quit);
  EXPECT_EQ(pp::split_command("Quit", Dialect::Lenient)->command, pp::Command::Unknown);
}

TEST(PainterProtocol, ReadsNumbersLenientlyOrStrictly) {
  using V = std::vector<double>;
  EXPECT_EQ(pp::read_numbers("1 x 2 3", Dialect::Lenient), V({1, 2, 3}));
  EXPECT_EQ(pp::read_numbers("1 x 2 3", Dialect::Strict), std::nullopt);
  EXPECT_EQ(pp::read_numbers("  1\t2  3 ", Dialect::Strict), V({1, 2, 3}));
  EXPECT_EQ(pp::read_numbers("1\t2 3", Dialect::Lenient), V({3}));  // only blanks split
  EXPECT_EQ(pp::read_numbers("+5 -2.5e1 .5", Dialect::Lenient), V({5, -25, 0.5}));

  auto special = *pp::read_numbers("NaN inf 1e400 -1e400 1e-400", Dialect::Lenient);
  ASSERT_EQ(special.size(), 5u);
  EXPECT_TRUE(std::isnan(special[0]));
  EXPECT_EQ(special[1], std::numeric_limits<double>::infinity());
  EXPECT_EQ(special[2], std::numeric_limits<double>::infinity());
  EXPECT_EQ(special[3], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(special[4], 0.0);

  for (const char* bad : {"", " 1", "1 ", "--1", "+-1", "1,5", "0x10", "1e"}) {
    EXPECT_EQ(pp::read_number(bad), std::nullopt) << bad;
  }
}

TEST(PainterProtocol, ReadsTheCommandLineWithItsOddRules) {
  auto args = [](std::initializer_list<const char*> a) { return pp::Args(a.begin(), a.end()); };

  // --mm with one value swallows --shift as its second value: the size falls back.
  auto p = pp::parse_painter_args(args({"--mm", "65", "--shift", "0", "10"}));
  EXPECT_EQ(p.mm, (std::array<double, 2>{65, 65}));
  EXPECT_EQ(p.shift, (std::array<double, 2>{0, 10}));
  EXPECT_EQ(p.pos, pp::NO_POS);
  EXPECT_EQ(p.display, std::nullopt);

  // Only the first occurrence counts; too few values count as absent.
  p = pp::parse_painter_args(
      args({"--mm", "10", "20", "--mm", "30", "40", "--pos", "0.25", "-1", "--display"}));
  EXPECT_EQ(p.mm, (std::array<double, 2>{10, 20}));
  EXPECT_EQ(p.pos, (std::array<double, 2>{0.25, -1}));
  EXPECT_EQ(p.display, std::nullopt);

  p = pp::parse_painter_args(args({"--display", "7", "--profile-state", "--assign", "none"}));
  EXPECT_EQ(p.display, "7");
  EXPECT_TRUE(p.profile_state);
  EXPECT_EQ(p.assign, "none");
  EXPECT_EQ(pp::numbers(args({"--mm", "50", "x"}), "--mm", {1, 2}), (std::array<double, 2>{1, 2}));

  // A size or shift that is not finite cannot place a patch and falls back like an unreadable one.
  p = pp::parse_painter_args(args({"--mm", "inf", "40", "--shift", "nan", "0"}));
  EXPECT_EQ(p.mm, (std::array<double, 2>{65, 65}));
  EXPECT_EQ(p.shift, (std::array<double, 2>{0, 0}));

  EXPECT_EQ(pp::parse_display_id("7"), 7u);
  EXPECT_EQ(pp::parse_display_id("4294967295"), 4294967295u);
  for (const char* bad : {"4294967296", "-1", "", "12a", " 7", "+7", "DP-1"}) {
    EXPECT_EQ(pp::parse_display_id(bad), std::nullopt) << bad;
  }
}

TEST(PainterProtocol, WritesPaintedTimesPerDialect) {
  EXPECT_EQ(pp::painted_line(1712345678.25, Dialect::Lenient), "painted 1712345678.25");
  EXPECT_EQ(pp::painted_line(1712345678.25, Dialect::Strict), "painted 1712345678.250000");
  // The lenient form is the shortest text that reads back as the same double.
  double t = 1712345678.1234567;
  auto text = pp::painted_line(t, Dialect::Lenient).substr(8);
  EXPECT_EQ(pp::read_number(text), t);
  EXPECT_EQ(text.find('e'), std::string::npos);
}

TEST(PainterProtocol, WritesPainterLines) {
  EXPECT_EQ(pp::position_line(1.234564, -0.5), "position 1.23456 -0.50000");
  EXPECT_EQ(pp::mode_line("deep", 10, 10, "none"),
            "mode deep window_bits 10 screen_bits 10 layer none");
  EXPECT_EQ(pp::no_screen_line("7"), "error no screen 7");
  EXPECT_EQ(pp::mark_line(false), "mark off");
  EXPECT_EQ(pp::ready_line("{}"), "ready {}");
}

TEST(PainterProtocol, HostReadsPainterLines) {
  using K = pp::PainterLine::Kind;
  EXPECT_EQ(pp::read_painter_line("key space\r\n")->kind, K::KeySpace);
  EXPECT_EQ(pp::read_painter_line("closed")->kind, K::Closed);
  auto pos = pp::read_painter_line("position 1.20000 -0.05000\r");
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->kind, K::Position);
  EXPECT_DOUBLE_EQ(pos->fx, 1.2);
  EXPECT_DOUBLE_EQ(pos->fy, -0.05);
  EXPECT_EQ(pp::read_painter_line("position x 1"), std::nullopt);
  auto answer = pp::read_painter_line("key spacebar");
  EXPECT_EQ(answer->kind, K::Answer);
  EXPECT_EQ(answer->text, "key spacebar");

  EXPECT_TRUE(pp::is_error_answer("error rgb needs three numbers"));
  EXPECT_FALSE(pp::is_error_answer("painted 1.5"));
  EXPECT_EQ(pp::answer_rest("painted  1712345678.5 ", "painted"), "1712345678.5");
  EXPECT_EQ(pp::answer_rest("mark on", "mark"), "on");
  EXPECT_EQ(pp::answer_rest("moved", "painted"), std::nullopt);
}

TEST(PainterProtocol, HostWritesCommandsAndArguments) {
  EXPECT_EQ(pp::rgb_command(255, 127.5, 0), "rgb 255.0000 127.5000 0.0000");
  EXPECT_EQ(pp::surround_command(0, 10, 255), "surround 0 10 255");
  EXPECT_EQ(pp::move_command(0.5, 0.123456), "move 0.50000 0.12346");
  EXPECT_EQ(pp::text_command(""), "text");
  EXPECT_EQ(pp::text_command("Place the instrument"), "text Place the instrument");
  // What the painter would clamp is clamped here, so huge values stay short lines.
  EXPECT_EQ(pp::rgb_command(1e300, std::nan(""), -5), "rgb 255.0000 0.0000 0.0000");
  EXPECT_EQ(pp::move_command(1e200, 0.5), "move 1.00000 0.50000");
  EXPECT_EQ(pp::painter_command_args("DP-1", {65, 62.5}, {0, -10}, std::nullopt),
            (pp::Args{"--display", "DP-1", "--mm", "65", "62.5", "--shift", "0", "-10"}));
  EXPECT_EQ(pp::painter_command_args("7", {65, 65}, {0, 0}, std::array<double, 2>{0.5, 0.25}),
            (pp::Args{"--display", "7", "--mm", "65", "65", "--shift", "0", "0", "--pos", "0.50000",
                      "0.25000"}));
}

// Numbers are written whole, however large: nothing is cut short and every value reads back.
TEST(PainterProtocol, NumbersOfAnySizeReadBack) {
  const double values[] = {1e300, -1e300, 1.7976931348623157e308, 5e-324, 62.123456789012, -0.0};
  for (double v : values) {
    SCOPED_TRACE(v);
    auto args = pp::painter_command_args("DP-1", {v, 65}, {0, v}, std::nullopt);
    auto p = pp::parse_painter_args(args);
    EXPECT_EQ(p.mm, (std::array<double, 2>{v, 65}));
    EXPECT_EQ(p.shift, (std::array<double, 2>{0, v}));
    EXPECT_EQ(pp::read_number(pp::painted_line(v, Dialect::Lenient).substr(8)), v);
    auto pos = pp::read_painter_line(pp::position_line(v, 0.25));
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->fy, 0.25);
    EXPECT_NEAR(pos->fx, v, std::abs(v) * 1e-15 + 5e-6);
  }
  EXPECT_EQ(
      pp::painter_command_args("DP-1", {65, 65}, {0, 0}, std::array<double, 2>{1e200, -3}).back(),
      "0.00000");  // a known position is a fraction of the screen
}

struct CaptionCase {
  std::string page;     // what the page asked for
  std::string lenient;  // the caption both sides agree on
  std::string strict;
};

TEST(PainterProtocol, CaptionsStayOneLine) {
  // Ill-formed UTF-8 (a stray continuation, an overlong LF, a surrogate, a cut sequence) reads
  // as U+FFFD per byte, so no decoder further on can find a line end in it.
  const std::string fffd = "\xef\xbf\xbd";
  const std::string BAD_BYTES =
      fffd + "|" + fffd + fffd + "|" + fffd + fffd + fffd + "|" + fffd + fffd;
  const CaptionCase cases[] = {
      {"Place it\nquit", "Place it quit", "Place it quit"},
      {"a\r\nb", "a  b", "a  b"},
      {std::string("nul\0x", 5), "nul x", "nul x"},
      {"tab\tvt\vff\fdel\x7f.", "tab vt ff del .", "tab vt ff del ."},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9"
       "c1\xc2\x9f",
       "nel ls ps c1 ", "nel ls ps c1"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa8 ", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa8 ",
       "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa8"},
      {"\x80|\xc0\x8a|\xed\xa0\x80|\xe2\x80", BAD_BYTES, BAD_BYTES},
      {"  two leading", "  two leading", "  two leading"},
      {"\n", " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.page));
    EXPECT_EQ(pp::caption_text(c.page, Dialect::Lenient), c.lenient);
    EXPECT_EQ(pp::caption_text(c.page, Dialect::Strict), c.strict);
    // The line the host writes holds no line end, and the painter reads back the same caption.
    for (Dialect d : {Dialect::Lenient, Dialect::Strict}) {
      std::string line = pp::text_command(c.page, d);
      EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
      auto cmd = pp::split_command(line + "\n", d);
      ASSERT_TRUE(cmd);
      EXPECT_EQ(cmd->command, pp::Command::Text);
      EXPECT_EQ(pp::caption_text(cmd->argument, d), pp::caption_text(c.page, d));
    }
  }
}

}  // namespace
