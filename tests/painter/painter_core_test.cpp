// The painter core without a window system: dither tile, geometry, the view, commands, keys.
#include "painter/painter_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using namespace ov::painter;
namespace pp = ov::painter_protocol;

TEST(DitherTile, BayerIsTheRecursiveIndexMatrix) {
  // M(2n) = [4M, 4M+2; 4M+3, 4M+1], from M(1) = [0].
  std::vector<std::vector<int>> m{{0}};
  while (m.size() < 8) {
    std::size_t n = m.size();
    std::vector<std::vector<int>> next(2 * n, std::vector<int>(2 * n));
    for (std::size_t y = 0; y < n; ++y) {
      for (std::size_t x = 0; x < n; ++x) {
        next[y][x] = 4 * m[y][x];
        next[y][x + n] = 4 * m[y][x] + 2;
        next[y + n][x] = 4 * m[y][x] + 3;
        next[y + n][x + n] = 4 * m[y][x] + 1;
      }
    }
    m = next;
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(BAYER[y][x], m[y][x]) << y << "," << x;
    }
  }
}

TEST(DitherTile, MixesTheTwoNearestCodesInBayerCells) {
  auto half = dither_tile({127.5, 127.5, 127.5});
  int high = 0;
  for (int y = 0; y < TILE; ++y) {
    for (int x = 0; x < TILE; ++x) {
      int want = BAYER[y / 2][x / 2] < 32 ? 128 : 127;
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(half[y * TILE + x][c], want) << x << "," << y;
      }
      high += want == 128;
    }
  }
  EXPECT_EQ(high, 128);

  auto quarter = dither_tile({0.25, 0, 0});
  for (int i = 0; i < TILE * TILE; ++i) {
    int cell = BAYER[(i / TILE) / 2][(i % TILE) / 2];
    EXPECT_EQ(quarter[i][0], cell < 16 ? 1 : 0);
    EXPECT_EQ(quarter[i][1], 0);
    EXPECT_EQ(quarter[i][2], 0);
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Flat {
    double in;
    int code;
  } flats[] = {{255, 255}, {300, 255}, {-5, 0}, {nan, 0}, {17, 17}};
  for (auto f : flats) {
    for (const auto& px : dither_tile({f.in, f.in, f.in})) {
      ASSERT_EQ(px[0], f.code) << f.in;
    }
  }
}

TEST(DitherTile, NearestCodeRoundsHalvesToEven) {
  struct Case {
    double v;
    int bits;
    unsigned code;
  } cases[] = {{127.5, 8, 128}, {126.5, 8, 126}, {200.3, 8, 200}, {127.5, 10, 512},
               {255, 10, 1023}, {300, 10, 1023}, {-1, 10, 0},     {255.0 * 401 / 1023, 10, 401}};
  for (auto c : cases) {
    EXPECT_EQ(nearest_code(c.v, c.bits), c.code) << c.v << " at " << c.bits;
  }
}

TEST(Geometry, ScaleAndStartPosition) {
  // 1920 x 1080 units over 270 mm: 4 units per millimetre.
  auto g = compute_geometry(1920, 1080, 270, {65, 65}, {0, 0}, pp::NO_POS);
  EXPECT_DOUBLE_EQ(g.ppmm, 4);
  EXPECT_DOUBLE_EQ(g.patch.centre().x, 960);
  EXPECT_DOUBLE_EQ(g.patch.centre().y, 540);
  EXPECT_DOUBLE_EQ(g.patch.w, 260);

  // No physical size: the patch is half the screen high.
  g = compute_geometry(1920, 1080, 0, {50, 400}, {0, 0}, pp::NO_POS);
  EXPECT_DOUBLE_EQ(g.ppmm, 1.35);
  EXPECT_DOUBLE_EQ(g.ph, 540);
  EXPECT_DOUBLE_EQ(g.pw, 67.5);

  // --pos wins over --shift; each coordinate decided on its own; positions are clamped.
  g = compute_geometry(1920, 1080, 270, {65, 65}, {100, 0}, {0.5, 0.5});
  EXPECT_DOUBLE_EQ(g.patch.centre().x, 960);
  g = compute_geometry(1920, 1080, 270, {65, 65}, {0, 10}, {0.25, -1});
  EXPECT_DOUBLE_EQ(g.patch.centre().x, 480);
  EXPECT_DOUBLE_EQ(g.patch.centre().y, 540 + 40);  // 10 mm below the centre
  g = compute_geometry(1920, 1080, 270, {65, 65}, {0, 0},
                       {1.5, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_DOUBLE_EQ(g.patch.centre().x, 1920);
  EXPECT_DOUBLE_EQ(g.patch.centre().y, 540);
}

// Sizes and shifts from the command line are bounded to what the screen can show, so every
// coordinate stays finite and small enough for a window system.
TEST(Geometry, ExtremeSizesAndShiftsStayOnTheScreen) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double mm_h;
    std::array<double, 2> size, shift, pos;
  } cases[] = {
      {270, {1e308, 1e308}, {0, 0}, pp::NO_POS},
      {0, {1e308, 1e308}, {0, 0}, pp::NO_POS},
      {0, {1e308, 1}, {1e300, -1e300}, pp::NO_POS},
      {270, {65, 65}, {1e300, 0}, pp::NO_POS},
      {270, {-5, 65}, {-1e308, 1e308}, pp::NO_POS},
      {1e-320, {65, 65}, {0, 0}, {0.5, inf}},  // a physical height too small to divide by
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mm_h << " " << c.size[0] << " " << c.shift[0]);
    auto g = compute_geometry(1920, 1080, c.mm_h, c.size, c.shift, c.pos);
    for (double v : {g.ppmm, g.pw, g.ph, g.shift[0], g.shift[1], g.patch.x, g.patch.y}) {
      ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_GT(g.ppmm, 0);
    EXPECT_GE(g.pw, 0);
    EXPECT_LE(std::max(g.pw, g.ph), PATCH_REACH * 1920);
    // The patch at least touches the screen, and the shift reported is the one in use.
    EXPECT_GE(g.patch.x + g.pw, 0);
    EXPECT_LE(g.patch.x, 1920);
    EXPECT_GE(g.patch.y + g.ph, 0);
    EXPECT_LE(g.patch.y, 1080);
    if (c.pos == pp::NO_POS) {
      EXPECT_NEAR(g.patch.centre().x, 960 + g.shift[0] * g.ppmm, 1e-6);
    }
  }
  auto g = compute_geometry(1920, 1080, 270, {65, 65}, {1e300, 0}, pp::NO_POS);
  EXPECT_DOUBLE_EQ(g.patch.centre().x, 1920 + 130);  // just touching the right edge
  EXPECT_DOUBLE_EQ(g.shift[0], (960 + 130) / 4.0);
}

// A 900 x 600 screen at 3 units per millimetre with a 20 mm patch in the middle.
PatchView sample_view() {
  return PatchView(900, 600, 3, {420, 270, 60, 60});
}

TEST(PatchView, MarkCaptionAndPosition) {
  auto v = sample_view();
  EXPECT_DOUBLE_EQ(v.mark_ring(), 30 + 45);
  EXPECT_TRUE(v.inside_mark({450 + 75, 300}));
  EXPECT_FALSE(v.inside_mark({450 + 54, 300 + 54}));
  EXPECT_EQ(v.position(), "0.50000 0.50000");

  // The caption sits 24 units above the patch's top edge, or above the mark's arm.
  EXPECT_DOUBLE_EQ(v.caption_origin(100).x, 400);
  EXPECT_DOUBLE_EQ(v.caption_origin(100).y, 270 - 24);
  v.mark = true;
  EXPECT_DOUBLE_EQ(v.caption_origin(100).y, 300 - (75 + 45) - 24);
  EXPECT_DOUBLE_EQ(v.mark_shape().dot, 15);
}

TEST(PatchView, NudgesOnlyWithTheMark) {
  auto v = sample_view();
  EXPECT_EQ(v.nudge(1, 0, false), std::nullopt);
  EXPECT_DOUBLE_EQ(v.patch.x, 420);
  v.mark = true;
  EXPECT_EQ(v.nudge(1, 0, false), "position 0.51667 0.50000");  // 15 units right
  EXPECT_EQ(v.nudge(0, 1, true), "position 0.51667 0.49500");   // 3 units up
  EXPECT_DOUBLE_EQ(v.patch.x, 435);
  EXPECT_DOUBLE_EQ(v.patch.y, 267);

  // Holding an arrow key stops where the patch would leave the screen.
  for (int i = 0; i < 100000; ++i) {
    v.nudge(-1, 1, false);
  }
  EXPECT_EQ(v.nudge(-1, 1, false), "position -0.03333 -0.05000");
  EXPECT_DOUBLE_EQ(v.patch.x, -60);
  EXPECT_DOUBLE_EQ(v.patch.y, -60);
}

TEST(Caption, CutToTheWidthWithAMark) {
  // Every character 10 units wide, the cut mark 5, combining accents nothing.
  auto advance = [](char32_t c) { return c == CAPTION_CUT ? 5.0 : c == U'\u0301' ? 0.0 : 10.0; };
  struct Case {
    std::string caption;
    double width;
    std::u32string text;
  } cases[] = {
      {"Place it", 80, U"Place it"},
      {"Place it", 79, U"Place i\u2026"},
      {"Place it", 64, U"Place\u2026"},
      {"Place it", 5, U"\u2026"},
      {"Place it", 4, U""},
      {"caf\xc3\xa9\xff", 100, U"caf\u00e9\ufffd"},  // whole characters, whatever the bytes
  };
  for (const auto& c : cases) {
    auto f = fit_caption(c.caption, c.width, advance);
    EXPECT_EQ(f.text, c.text) << c.caption << " in " << c.width;
    EXPECT_LE(f.width, c.width);
  }
  // However narrow the characters, no more than CAPTION_MAX_CHARS are drawn.
  std::string accents;
  for (int i = 0; i < 300000; ++i) {
    accents += "\xcc\x81";
  }
  auto f = fit_caption(accents, 1920, advance);
  EXPECT_EQ(f.text.size(), CAPTION_MAX_CHARS + 1);
  EXPECT_EQ(f.text.back(), CAPTION_CUT);
  EXPECT_EQ(f.width, 5);
}

TEST(PatchView, DragsFromInsideTheRingPastTheThreshold) {
  auto v = sample_view();
  // Without the mark a click confirms and nothing moves.
  v.press({10, 10});
  EXPECT_FALSE(v.drag({100, 100}));
  EXPECT_EQ(v.release(), "key space");

  v.mark = true;
  v.press({10, 10});  // outside the ring
  EXPECT_FALSE(v.drag({100, 100}));
  EXPECT_EQ(v.release(), "key space");
  EXPECT_DOUBLE_EQ(v.patch.x, 420);

  v.press({450, 300});
  EXPECT_TRUE(v.drag({452, 301}));  // 3 units: follows, but no drag yet
  EXPECT_EQ(v.release(), "key space");
  EXPECT_DOUBLE_EQ(v.patch.x, 422);
  EXPECT_DOUBLE_EQ(v.patch.y, 271);

  v.press({452, 301});
  v.drag({600, 400});
  v.mark = false;                                      // hiding the mark does not end a drag
  EXPECT_TRUE(v.drag({452 + 898, 301 + 5}));           // centre at 1350, 306
  EXPECT_EQ(v.release(), "position 1.50000 0.51000");  // not clamped
}

// Records what the core asks of a backend.
class FakeSurface : public Surface {
 public:
  int redraws = 0;
  int refusals = 0;                   // the next redraws to refuse
  std::vector<std::string> captions;  // what each redraw showed
  std::vector<bool> cursor;
  GammaTable gamma;
  void redraw(const PatchView& view) override {
    ++redraws;
    if (refusals > 0) {
      --refusals;
      throw SurfaceError("X server refused request 62.0: BadDrawable");
    }
    captions.push_back(view.caption);
  }
  void show_cursor(bool visible) override { cursor.push_back(visible); }
  ModeReport apply_mode(PaintMode mode) override {
    return {mode == PaintMode::Deep ? 10 : 8, 10, "none"};
  }
  GammaTable gamma_table() override { return gamma; }
};

class Lines : public LineSink {
 public:
  std::vector<std::string> lines;
  void write(std::string_view line) override { lines.emplace_back(line); }
};

class PainterTest : public ::testing::Test {
 protected:
  ScreenInfo screen() {
    ScreenInfo s;
    s.display_id = "HDMI-1";
    s.names = {"HDMI-1"};
    s.name = "HDMI-1";
    s.width = 1920;
    s.height = 1080;
    s.pixels_w = 1920;
    s.pixels_h = 1080;
    s.mm_w = 480;
    s.mm_h = 270;
    return s;
  }
  FakeSurface surface;
  Lines out;
  Painter painter{"linux", screen(), pp::PainterArgs{}, surface, out, [] { return 1712345678.5; }};

  // The lines written for one input line.
  std::vector<std::string> run(const std::string& line) {
    out.lines.clear();
    EXPECT_EQ(painter.handle(line), Next::Serve) << line;
    return out.lines;
  }
  ov::Json info() { return ov::Json::parse(painter.info()); }
};

using L = std::vector<std::string>;

TEST_F(PainterTest, AnswersCommands) {
  struct Case {
    const char* line;
    L answer;
  } cases[] = {
      {"rgb 255 127.5 0", {"painted 1712345678.5"}},
      {"rgb 1 2", {"error rgb needs three numbers"}},
      {"surround 1 2 3 4", {"error surround needs three numbers"}},
      {"surround 10 20 30", {"surround"}},
      {"move 0.5", {"error move needs two fractions"}},
      {"mark ON", {"mark off"}},
      {"mark on ", {"mark off"}},
      {"text", {"text"}},
      {"mode Deep", {"error mode is flat, dither or deep"}},
      {"mode", {"error mode is flat, dither or deep"}},
      {"mode deep", {"mode deep window_bits 10 screen_bits 10 layer none"}},
      {"", {}},
      {"   ", {}},
      {"RGB 1 2 3", {"error unknown command"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.line), c.answer) << c.line;
  }
  EXPECT_EQ(painter.view().surround, (Rgb{10, 20, 30}));

  // Lenient numbers: pieces that are not numbers are skipped.
  run("rgb 1 x 2 3");
  EXPECT_EQ(painter.view().rgb, (Rgb{1, 2, 3}));
  run("text  Place it ");
  EXPECT_EQ(painter.view().caption, " Place it ");
  run("text ");
  EXPECT_EQ(painter.view().caption, "");

  out.lines.clear();
  EXPECT_EQ(painter.handle("quit"), Next::End);
  EXPECT_TRUE(out.lines.empty());
}

TEST_F(PainterTest, InfoRecordFollowsMovesAndModes) {
  ov::Json r = info();
  EXPECT_EQ(r["platform"], "linux");
  EXPECT_EQ(r["display_id"], "HDMI-1");
  EXPECT_EQ(r["pixels"], ov::Json({1920, 1080}));
  EXPECT_EQ(r["size_mm"], ov::Json({480, 270}));
  EXPECT_EQ(r["patch_mm"], ov::Json({65.0, 65.0}));
  EXPECT_EQ(r["shift_mm"], ov::Json({0.0, 0.0}));
  EXPECT_EQ(r["position"], ov::Json({0.5, 0.5}));
  EXPECT_EQ(r["surround"], "black, the whole screen");
  EXPECT_EQ(r["paint"], "dither");
  EXPECT_EQ(r["gamma_table"], ov::Json::parse("[[],[],[]]"));

  EXPECT_EQ(run("move 1.5 -0.2"), L{"moved"});
  EXPECT_EQ(info()["position"], ov::Json({1.0, 0.0}));
  run("move nan 2");
  EXPECT_EQ(info()["position"], ov::Json({0.0, 1.0}));
  EXPECT_EQ(info()["patch_mm"], ov::Json({65.0, 65.0}));  // a move keeps the size
  run("mode flat");
  EXPECT_EQ(info()["paint"], "flat");

  surface.gamma = {{0, 0.5, 1}, {0, 0.5, 1}, {0, 0.25, 1}};
  auto line = run("info");
  ASSERT_EQ(line.size(), 1u);
  ASSERT_EQ(line[0].rfind("info {", 0), 0u);
  EXPECT_EQ(ov::Json::parse(line[0].substr(5))["gamma_table"][2], ov::Json({0, 0.25, 1}));

  out.lines.clear();
  painter.announce();
  EXPECT_EQ(out.lines.at(0).rfind("ready {\"platform\":\"linux\"", 0), 0u);
}

TEST_F(PainterTest, PointerFollowsTheMarkAndRedrawsPrecedeAnswers) {
  run("mark on");
  run("mark on");
  run("mark off");
  run("mark off");
  EXPECT_EQ(surface.cursor, (std::vector<bool>{true, false}));
  int before = surface.redraws;
  run("rgb 1 2 3");
  run("rgb 1 2");
  EXPECT_EQ(surface.redraws, before + 1);
}

TEST_F(PainterTest, CaptionsAreOneLineWhateverTheLineHolds) {
  run(
      std::string("text a\0b\vc\xc2\x85"
                  "d\xe2\x80\xa8"
                  "e\x80\r\r\n",
                  21));
  EXPECT_EQ(painter.view().caption, "a b c d e\xef\xbf\xbd ");
}

TEST_F(PainterTest, ARefusedCommandIsAnErrorAndChangesNothing) {
  run("text Place it");
  run("mark on");
  surface.refusals = 1;
  EXPECT_EQ(run("text Measuring"), L{"error X server refused request 62.0: BadDrawable"});
  EXPECT_EQ(painter.view().caption, "Place it");
  EXPECT_EQ(surface.captions.back(), "Place it");  // the old picture was drawn again
  surface.refusals = 1;
  EXPECT_EQ(run("mark off"), L{"error X server refused request 62.0: BadDrawable"});
  EXPECT_TRUE(painter.view().mark);
  EXPECT_EQ(surface.cursor, (std::vector<bool>{true, false, true}));  // shown again
  surface.refusals = 2;  // even when the old picture cannot be drawn either
  EXPECT_EQ(run("rgb 1 2 3"), L{"error X server refused request 62.0: BadDrawable"});
  EXPECT_EQ(painter.view().rgb, (Rgb{0, 0, 0}));
  EXPECT_EQ(run("rgb 1 2 3"), L{"painted 1712345678.5"});

  // The operator's input is answered by no command: the line is written all the same.
  out.lines.clear();
  surface.refusals = 1;
  painter.key(Key::Right, false);
  EXPECT_EQ(out.lines, L{"position 0.51042 0.50000"});
}

TEST(PainterInfo, ExtremeArgumentsGiveNumbersEverywhere) {
  ScreenInfo s;
  s.display_id = "R";
  s.width = 960;
  s.height = 1080;
  s.mm_h = 286;
  FakeSurface surface;
  Lines out;
  for (auto args : {pp::parse_painter_args({"--mm", "1e308", "1e308"}),
                    pp::parse_painter_args({"--shift", "1e300", "0"}),
                    pp::parse_painter_args({"--mm", "1e308", "1", "--shift", "-1e308", "1e308"})}) {
    Painter painter("linux", s, args, surface, out, [] { return 0.0; });
    auto info = ov::Json::parse(painter.info());
    SCOPED_TRACE(info.dump());
    for (const char* key : {"patch_mm", "shift_mm", "position"}) {
      ASSERT_EQ(info[key].size(), 2u) << key;
      EXPECT_TRUE(info[key][0].is_number() && info[key][1].is_number()) << key;
    }
  }
}

TEST_F(PainterTest, KeysWriteUnaskedLines) {
  EXPECT_EQ(painter.key(Key::Confirm, false), Next::Serve);
  EXPECT_EQ(painter.key(Key::Right, false), Next::Serve);  // no mark: nothing
  EXPECT_EQ(painter.key(Key::Other, false), Next::Serve);
  EXPECT_EQ(out.lines, L{"key space"});
  run("mark on");
  out.lines.clear();
  painter.key(Key::Right, false);  // 5 mm at 4 units per mm: 20 units
  painter.key(Key::Down, true);    // 1 mm: 4 units
  EXPECT_EQ(out.lines, (L{"position 0.51042 0.50000", "position 0.51042 0.50370"}));
  out.lines.clear();
  EXPECT_EQ(painter.key(Key::Escape, false), Next::End);
  EXPECT_EQ(out.lines, L{"closed"});
}

TEST(ChooseScreen, ByNameOrMain) {
  std::vector<ScreenInfo> screens(3);
  screens[0].names = {"L"};
  screens[1].names = {"R", "HDMI-1"};
  screens[1].main = true;
  screens[2].names = {"screen"};
  EXPECT_EQ(choose_screen(screens, std::nullopt), 1u);
  EXPECT_EQ(choose_screen(screens, "HDMI-1"), 1u);
  EXPECT_EQ(choose_screen(screens, "screen"), 2u);
  EXPECT_EQ(choose_screen(screens, "7"), std::nullopt);
  screens[1].main = false;
  EXPECT_EQ(choose_screen(screens, std::nullopt), 0u);
  EXPECT_EQ(choose_screen({}, std::nullopt), std::nullopt);
}

TEST(LineMailbox, HandsLinesOverOneAtATime) {
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  LineMailbox box([&] {
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  });
  // The reader counts a post before making it; while a line is being handled the reader is
  // still inside the post of that line, so the count never runs ahead of the lines seen.
  std::atomic<int> posts = 0;
  std::vector<std::optional<std::string>> seen;
  std::thread reader([&] {
    for (std::optional<std::string> line :
         {std::optional<std::string>("a"), std::optional<std::string>("b"),
          std::optional<std::string>()}) {
      ++posts;
      box.post(line);
    }
  });
  while (seen.size() < 3) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return wakes > static_cast<int>(seen.size()); });
    lock.unlock();
    EXPECT_TRUE(box.serve([&](const std::optional<std::string>& l) {
      seen.push_back(l);
      EXPECT_EQ(posts.load(), static_cast<int>(seen.size()));
    }));
  }
  reader.join();
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"a", "b", std::nullopt}));
  EXPECT_FALSE(box.serve([&](const std::optional<std::string>&) { ADD_FAILURE(); }));
}

// The Win32 rules: a 740 x 370 monitor of 100 mm height, 3.7 pixels per millimetre, so the
// default 65 mm patch is 240.5 pixels and its start rectangle (250, 65)-(490, 305).
class Win32PainterTest : public ::testing::Test {
 protected:
  static ScreenInfo screen() {
    ScreenInfo s;
    s.display_id = R"(\\.\DISPLAY1)";
    s.names = {R"(\\.\DISPLAY1)"};
    s.main = true;
    s.width = s.pixels_w = 740;
    s.height = s.pixels_h = 370;
    s.mm_w = 200;
    s.mm_h = 100;
    s.profile = "Zo\xc3\xab.icm";
    return s;
  }
  FakeSurface surface;
  Lines out;
  Painter painter{"win32",       screen(), pp::PainterArgs{},
                  surface,       out,      [] { return 1712345678.5; },
                  Flavour::Win32};

  std::vector<std::string> run(const std::string& line) {
    out.lines.clear();
    EXPECT_EQ(painter.handle(line), Next::Serve) << line;
    return out.lines;
  }
};

TEST_F(Win32PainterTest, ReadsStrictlyAndPaintsWholeCodes) {
  struct Case {
    const char* line;
    L answer;
    Rgb rgb;  // the patch colour afterwards
  } cases[] = {
      {"rgb 127.5 127.5 127.5", {"painted 1712345678.500000"}, {128, 128, 128}},
      {"rgb 126.5 300 -4", {"painted 1712345678.500000"}, {126, 255, 0}},
      {" rgb 1\t2  3 \r\n", {"painted 1712345678.500000"}, {1, 2, 3}},
      {"rgb\t4 5 6", {"error unknown command"}, {1, 2, 3}},  // the command ends at a blank
      {"rgb 1 x 2 3", {"error rgb needs three numbers"}, {1, 2, 3}},
      {"rgb nan 7 7", {"painted 1712345678.500000"}, {0, 7, 7}},
      {"surround 10.5 20 x", {"error surround needs three numbers"}, {0, 7, 7}},
      {"move 0.5 0.5 0.5", {"error move needs two fractions"}, {0, 7, 7}},
      {"mode deep", {"error unknown command"}, {0, 7, 7}},
      {"mark on   ", {"mark on"}, {0, 7, 7}},
      {"   ", {}, {0, 7, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.line), c.answer) << c.line;
    EXPECT_EQ(painter.view().rgb, c.rgb) << c.line;
  }
  run("surround 10.5 20 30");
  EXPECT_EQ(painter.view().surround, (Rgb{10, 20, 30}));
  run("text  Place it  ");
  EXPECT_EQ(painter.view().caption, " Place it");
}

TEST_F(Win32PainterTest, InfoRecordIsSpacedAsciiJson) {
  EXPECT_EQ(painter.info(),
            R"({"platform": "win32", "display_id": "\\\\.\\DISPLAY1", "pixels": [740, 370], )"
            R"("size_mm": [200, 100], "patch_mm": [65.0, 65.0], "shift_mm": [0.0, 0.0], )"
            R"("position": [0.5, 0.5], "profile": "Zo\u00eb.icm", )"
            R"("surround": "black, the whole screen", "gamma_table": []})");
  surface.gamma = {{0, 1}, {0, 1}, {0, 0.5}};
  EXPECT_EQ(ov::Json::parse(painter.info())["gamma_table"],
            ov::Json::parse("[[0,1],[0,1],[0,0.5]]"));
}

TEST_F(Win32PainterTest, WholePixelStepsAndTheRectangleAsGrabArea) {
  const Rect start{250, 65, 240, 240};
  auto expect_patch = [&](Rect r) {
    EXPECT_EQ(painter.view().patch.x, r.x);
    EXPECT_EQ(painter.view().patch.y, r.y);
    EXPECT_EQ(painter.view().patch.w, r.w);
    EXPECT_EQ(painter.view().patch.h, r.h);
  };
  expect_patch(start);
  run("mark on");
  out.lines.clear();
  painter.key(Key::Right, false);  // 5 x 3.7 = 18.5: 18 pixels
  painter.key(Key::Down, true);    // 3.7: 4 pixels
  EXPECT_EQ(out.lines, (L{"position 0.52432 0.50000", "position 0.52432 0.51081"}));
  expect_patch({268, 69, 240, 240});

  // The rectangle's corner pixel grabs the patch, though it lies outside the disc; one pixel
  // beyond it does not.
  out.lines.clear();
  painter.press({267, 69});
  painter.drag({367, 169});
  painter.release();
  painter.press({268, 69});
  painter.drag({278, 69});
  painter.release();
  EXPECT_EQ(out.lines, (L{"key space", "position 0.53784 0.51081"}));
  expect_patch({278, 69, 240, 240});

  // A move rounds each edge to a whole pixel from the unrounded size.
  run("move 0 1");
  expect_patch({-120, 250, 240, 240});
}

TEST(Win32Geometry, RoundsEdgesHalvesToEvenAndTakesPosOnlyWhole) {
  // 1 pixel per millimetre, a 21 mm patch: the edges 39.5 and 60.5 round to 40 and 60.
  auto g = compute_geometry(100, 100, 100, {21, 21}, {0, 0}, pp::NO_POS, Flavour::Win32);
  EXPECT_EQ(g.patch.x, 40);
  EXPECT_EQ(g.patch.w, 20);
  EXPECT_EQ(g.pw, 21);
  PatchView v(g, Flavour::Win32);
  v.move_to(0.3, 0.5);  // 30 - 10.5 and 30 + 10.5
  EXPECT_EQ(v.patch.x, 20);
  EXPECT_EQ(v.patch.w, 20);

  // --pos counts only when both values are 0 or more.
  g = compute_geometry(100, 100, 100, {21, 21}, {10, 0}, {0.25, -1}, Flavour::Win32);
  EXPECT_EQ(g.patch.centre().x, 60);
  g = compute_geometry(100, 100, 100, {21, 21}, {10, 0}, {0.2, 0.7}, Flavour::Win32);
  EXPECT_EQ(g.patch.centre().x, 20);
  EXPECT_EQ(g.patch.centre().y, 70);

  // The mark: fixed pixel sizes around the edges' mean, rounded down.
  v.patch = {-11, 0, 11, 10};  // edges -11 and 0
  v.mark = true;
  EXPECT_EQ(v.mark_shape().centre.x, -6);
  EXPECT_EQ(v.mark_shape().arm, 60);
  EXPECT_EQ(v.mark_shape().ring, 30);
}

TEST(ChooseScreen, Win32FallsBackToThePrimaryMonitor) {
  std::vector<ScreenInfo> screens(2);
  screens[0].names = {R"(\\.\DISPLAY1)"};
  screens[1].names = {R"(\\.\DISPLAY2)"};
  screens[1].main = true;
  EXPECT_EQ(choose_screen(screens, R"(\\.\DISPLAY1)", Flavour::Win32), 0u);
  EXPECT_EQ(choose_screen(screens, R"(\\.\DISPLAY9)", Flavour::Win32), 1u);
  EXPECT_EQ(choose_screen(screens, std::nullopt, Flavour::Win32), 1u);
  screens[1].main = false;
  EXPECT_EQ(choose_screen(screens, std::nullopt, Flavour::Win32), std::nullopt);
  EXPECT_EQ(choose_screen({}, std::nullopt, Flavour::Win32), std::nullopt);
}

TEST(LineReader, SplitsARawInputIntoLines) {
  // The reader thread is detached, as in the painter, and may still be returning from its
  // last hand-over when the test ends: what it touches lives as long as the program.
  static const std::vector<std::string> chunks{"rgb 1", " 2 3\r\nin", "fo\n\nlast"};
  static std::size_t next = 0;
  static std::mutex m;
  static std::condition_variable cv;
  static int wakes = 0;
  static LineMailbox box([] {
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  });
  start_line_reader(box, [](char* buffer, std::size_t size) -> std::size_t {
    if (next == chunks.size()) {
      return 0;
    }
    const std::string& c = chunks[next++];
    EXPECT_LE(c.size(), size);
    std::copy(c.begin(), c.end(), buffer);
    return c.size();
  });
  std::vector<std::optional<std::string>> seen;
  while (seen.empty() || seen.back()) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return wakes > static_cast<int>(seen.size()); });
    lock.unlock();
    box.serve([&](const std::optional<std::string>& l) { seen.push_back(l); });
  }
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"rgb 1 2 3\r", "info", "", "last",
                                                           std::nullopt}));
}

}  // namespace
