// The patch session against a scripted stand-in painter: the exact lines the host sends, its
// timeouts and failure paths, the measured read and the calibration on demand.
#include "display_patch/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "display_patch/painter_handle.h"
#include "runtime/hooks.h"
#include "standin_fixture.h"
#include "support/scoped_env.h"

namespace ov {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Adds nothing to StandinTest but a suite name of its own. Each test gets a new fixture object,
// and with it an empty folder, an empty painter log and cleared hooks.
class SessionTest : public StandinTest {};

// With a wait of 0 s, patch_open returns without the operator's confirmation, so its reply says
// ready false. Tests that are not about placement open the window this way.
const Json OPEN_NOW = {{"wait_s", 0}};

// Pins the whole exchange of a plain open and close. The lines are compared as one list, so an
// added, missing or reordered line fails as surely as a wrong one.
TEST_F(SessionTest, OpenWithoutWaitingPaintsBlackAndShowsTheCrossOnce) {
  ScopedEnv mode("STANDIN_MODE", "");
  Session session(options());
  const Json reply = session.patch_open(OPEN_NOW);
  EXPECT_EQ(reply["ready"], false);
  EXPECT_EQ(reply["run_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(reply["run_id"].get<std::string>()[12], '4');  // a version 4 UUID
  EXPECT_EQ(reply["display"], LEFT);
  // The command named no size, so this is the default patch of 65 x 65 mm, the same numbers the
  // painter got as --mm.
  EXPECT_EQ(reply["painter"]["patch_mm"], Json::parse("[65,65]"));
  EXPECT_EQ(reply["position"], Json::parse("[0.5,0.5]"));  // from the info record
  EXPECT_EQ(reply["calibration"], Json());
  EXPECT_EQ(reply["os_profile"], Json::parse(R"({"name":"","sha1":"","icc_base64":""})"));
  EXPECT_EQ(painter_args(), "--display DP-1 --mm 65 65 --shift 0 0");
  // Black comes first, so the cross and caption appear on a dark patch. Even with nothing to wait
  // for, the placement runs through once and takes both off again: "text" with no words after it
  // clears the caption.
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"rgb 0.0000 0.0000 0.0000", "mark on",
                                      std::string("text ") + PLACE_TEXT, "mark off", "text"}));
  // The black painted by the open is not a shown patch, so the count is still 0. The run id is the
  // one the open gave out.
  const Json closed = session.patch_close({});
  EXPECT_EQ(closed, (Json{{"run_id", reply["run_id"]}, {"shown", 0}}));
  EXPECT_EQ(sent().back(), "quit");
}

// Follows a position from the painter to the file and back: the first open saves where the disc
// was dragged, and the later opens on the same session show when that place is used and when it is
// not.
TEST_F(SessionTest, OpenArgumentsAndTheRememberedPosition) {
  ScopedEnv mode("STANDIN_MODE", "confirm position");
  Session session(options());
  // The operator drags the disc during the placement: that place is remembered.
  session.patch_open({{"wait_s", 5}, {"patch_mm", {2, 500}}, {"caption", "Put it here"}});
  // The patch size is held to 5..400 mm on each side, so 2 becomes 5 and 500 becomes 400.
  EXPECT_EQ(painter_args(), "--display DP-1 --mm 5 400 --shift 0 0");
  EXPECT_EQ(sent()[2], "text Put it here");
  std::ifstream saved(folder_ / "support" / "patch_positions.json");
  std::stringstream text;
  text << saved.rdbuf();
  // The key is the display's manufacturer, model and serial joined by colons; the device name is
  // not part of it. The text is compared exactly, down to the one-space indent and the missing
  // newline at the end.
  EXPECT_EQ(text.str(), "{\n \"ABC:XY27Q:12AB34\": [\n  0.25,\n  0.75\n ]\n}");

  struct Case {
    Json command;
    std::string args;
  };
  // In order: a size that is no pair falls back to 65 65, and the remembered place is passed as
  // --pos; a shift in the command, even 0 0, keeps the remembered place out; "3" is read as a
  // number and 2000 is held to 1000; a given position replaces the remembered one and is held to
  // 0..1, so 1.5 and -0.2 become 1 and 0.
  const Case cases[] = {
      {{{"wait_s", 0}, {"patch_mm", "x"}},
       "--display DP-1 --mm 65 65 --shift 0 0 --pos 0.25000 0.75000"},
      {{{"wait_s", 0}, {"shift_mm", {0, 0}}}, "--display DP-1 --mm 65 65 --shift 0 0"},
      {{{"wait_s", 0}, {"shift_mm", {"3", 2000}}}, "--display DP-1 --mm 65 65 --shift 3 1000"},
      {{{"wait_s", 0}, {"position", {1.5, -0.2}}},
       "--display DP-1 --mm 65 65 --shift 0 0 --pos 1.00000 0.00000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.dump());
    // painter_args returns the first args line of the log, so a line from an earlier open would
    // hide the one under test.
    fs::remove(folder_ / "painter.log");
    session.patch_open(c.command);
    EXPECT_EQ(painter_args(), c.args);
  }
}

// With two displays attached, an open must say which one it means. The check comes before a
// painter is started, so a refused command leaves nothing to clean up.
TEST_F(SessionTest, DisplayMatchingFailuresReachTheCommand) {
  ScopedEnv mode("STANDIN_MODE", "");
  Session two(options({LEFT, RIGHT}));
  EXPECT_EQ(error_of([&] { two.patch_open(OPEN_NOW); }),
            "PatchError: say which display: send the entry of the displays reply the patch is for");
  // Same make, model and device as LEFT but another serial: that is enough to be a different
  // display. The message names the make and model only.
  Json gone = LEFT;
  gone["serial"] = "0";
  EXPECT_EQ(error_of([&] {
              two.patch_open({{"wait_s", 0}, {"display", gone}});
            }),
            "PatchError: display ABC:XY27Q is not attached now");
  EXPECT_TRUE(painter_log().empty());  // no painter was started
  // The two refusals did not spoil the session; the same object opens normally once the display is
  // one of those attached.
  EXPECT_EQ(two.patch_open({{"wait_s", 0}, {"display", RIGHT}})["display"], RIGHT);
}

// Checks what reaches the painter for a colour, and that the reply reports the value really
// painted rather than the one asked for.
TEST_F(SessionTest, ShowRoundsForGdiAndSendsTheSurroundOnlyOnChange) {
  ScopedEnv mode("STANDIN_MODE", "");
  struct Case {
    bool gdi;
    std::string line;
    Json rgb;
  };
  // 0.5 * 255 = 127.5 and 0.3 * 255 = 76.5. For the GDI painter they become the whole codes 128
  // and 76, each half going to the even neighbour, and the reply gives 128/255 and 76/255 back.
  // Otherwise the fractions are sent as they are and the reply keeps 0.5 and 0.3.
  const Case cases[] = {
      {true, "rgb 128.0000 76.0000 255.0000", {128 / 255.0, 76 / 255.0, 1.0}},
      {false, "rgb 127.5000 76.5000 255.0000", {0.5, 0.3, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gdi);
    fs::remove(folder_ / "painter.log");
    SessionOptions o = options();
    o.gdi_painter = c.gdi;
    Session session(o);
    session.patch_open(OPEN_NOW);
    // Numbers may come as text ("0.3"), a device value above 1 is held to 1.0, and a negative
    // settle time counts as 0.
    const Json reply = session.patch_show({{"rgb", {0.5, "0.3", 1.2}}, {"settle_ms", -5}});
    EXPECT_EQ(sent().back(), c.line);
    EXPECT_EQ(reply["rgb"], c.rgb);
    EXPECT_EQ(reply["painted"], 1700000001.25);
    EXPECT_EQ(reply["settled_ms"], 0);
    EXPECT_EQ(reply["index"], 1);
    EXPECT_EQ(reply["surround"], Json::parse("[0.0,0.0,0.0]"));
  }

  // sent() reads the whole log, so the lines of the two sessions above must go before the surround
  // lines are counted.
  fs::remove(folder_ / "painter.log");
  Session session(options());
  session.patch_open(OPEN_NOW);
  // Three shows, two surround lines. The first sends 0.5 * 255 = 127.5 as 128; the second repeats
  // it and sends none; the third names no surround, which means black again and sends 0 0 0. Its
  // settle time of 10.9 ms is cut to 10.
  const Json grey = {{"rgb", {1, 1, 1}}, {"settle_ms", 0}, {"surround", {0.5, 0.5, 0.5}}};
  session.patch_show(grey);
  session.patch_show(grey);
  EXPECT_EQ(session.patch_show({{"rgb", {1, 1, 1}}, {"settle_ms", 10.9}})["settled_ms"], 10);
  std::vector<std::string> surrounds;
  for (const std::string& line : sent())
    if (line.rfind("surround", 0) == 0)
      surrounds.push_back(line);
  EXPECT_EQ(surrounds, (std::vector<std::string>{"surround 128 128 128", "surround 0 0 0"}));
  EXPECT_EQ(session.patch_close({})["shown"], 3);
}

// Which check speaks first is part of the contract: a missing window is reported before the
// arguments are looked at, and bad arguments leave the window open for the next command.
TEST_F(SessionTest, CommandChecksAndTheirOrder) {
  ScopedEnv mode("STANDIN_MODE", "");
  Session session(options());
  // Closing a session that was never opened is no error; it reports an empty run id and 0 patches.
  EXPECT_EQ(session.patch_close({}), (Json{{"run_id", ""}, {"shown", 0}}));
  EXPECT_EQ(error_of([&] {
              session.patch_show({{"rgb", {1, 1, 1}}});
            }),
            "PatchError: no patch window: send patch_open first");
  EXPECT_EQ(error_of([&] {
              session.patch_move({{"position", {0.5, 0.5}}});
            }),
            "PatchError: no patch window: send patch_open first");
  session.patch_open(OPEN_NOW);
  // Two kinds of error: a value of the wrong shape, such as two numbers or a word instead of three
  // numbers, is a PatchError, while a list of the right length with a bad element is a
  // RequestError that quotes the element.
  const std::pair<Json, std::string> bad[] = {
      {{{"rgb", {1, 1}}}, "PatchError: rgb is three device values 0..1"},
      {{{"rgb", "white"}}, "PatchError: rgb is three device values 0..1"},
      {{{"rgb", {1, 1, "x"}}}, "RequestError: rgb values must be numbers, not \"x\""},
      {{{"rgb", {1, 1, 1}}, {"surround", {1, 1}}},
       "PatchError: surround is three device values 0..1"},
      {{{"rgb", {1, 1, 1}}, {"settle_ms", "soon"}},
       "RequestError: settle_ms must be a number, not \"soon\""},
  };
  // Capturing the structured binding by name gives the lambda a plain reference; C++17 does not
  // let a lambda capture such a binding directly.
  for (const auto& [command, error] : bad)
    EXPECT_EQ(error_of([&, &command = command] { session.patch_show(command); }), error)
        << command.dump();
  EXPECT_EQ(error_of([&] {
              session.patch_move({{"position", "middle"}});
            }),
            "PatchError: position is [fx, fy], fractions of the screen from its top-left");
  // A bad surround with a pending re-placement fails only after the operator placed it.
  session.needs_placement = true;
  // The surround {1} is wrong too, but the placement runs first and its timeout is the error that
  // comes out. The message gives whole seconds, so a wait of 0.2 s reads as 0 s.
  EXPECT_EQ(error_of([&] {
              session.patch_show({{"rgb", {1, 1, 1}}, {"surround", {1}}, {"wait_s", 0.2}});
            }),
            "PatchError: nobody confirmed the instrument's placement within 0 s");
}

// A plain move only changes the position, while one with confirm runs the full placement again at
// the new place and remembers it once the operator agrees.
TEST_F(SessionTest, MoveWithAndWithoutConfirmation) {
  ScopedEnv mode("STANDIN_MODE", "confirm");
  Session session(options());
  session.patch_open(OPEN_NOW);
  // The y fraction 2 is held to 1.0, as in patch_open.
  EXPECT_EQ(session.patch_move({{"position", {0.1, 2}}})["position"], Json::parse("[0.1,1.0]"));
  // The open and the first move have already filled the log; counting here leaves the comparison
  // below with the lines of the confirmed move alone.
  const auto before = sent().size();
  EXPECT_EQ(session.patch_move({{"position", {0.3, 0.4}}, {"confirm", true}})["position"],
            Json::parse("[0.3,0.4]"));
  const std::vector<std::string> lines = sent();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
            (std::vector<std::string>{"move 0.30000 0.40000", "rgb 0.0000 0.0000 0.0000", "mark on",
                                      std::string("text ") + PLACE_TEXT, "mark off", "text"}));
  // Read back through the store under the display's own key, so this checks that the confirmed
  // place was saved and not merely sent to the painter.
  EXPECT_EQ(session.positions().load("ABC:XY27Q:12AB34"), (Position{0.3, 0.4}));
}

// Each case breaks the open at a different stage: no ready line, a ready line that can't be
// parsed, an error in answer to the first black, and Esc while the caption is up.
TEST_F(SessionTest, PainterFailuresAreExactAndLeaveNoPainter) {
  struct Case {
    const char* mode;
    std::string error;
  };
  const Case cases[] = {
      {"silent", "PatchError: the patch window did not answer 'ready'"},
      {"bad_ready", "PatchError: the patch window's ready line holds no info record: {not json"},
      {"error_rgb", "PatchError: patch window: error rgb needs three numbers"},
      {"esc_on_text", "PatchError: the operator stopped the run (Esc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(folder_ / "painter.log");
    ScopedEnv mode("STANDIN_MODE", c.mode);
    SessionOptions o = options();
    // The silent case uses up this whole limit, so it is cut from the fixture's 2 s to keep the
    // test short.
    o.timing.ready = Seconds(0.5);
    Session session(o);
    EXPECT_EQ(error_of([&] { session.patch_open({{"wait_s", 5}}); }), c.error);
    EXPECT_EQ(session.painter, nullptr);
    // The painter was told to quit, then killed when it did not.
    EXPECT_NE(::kill(painter_pid(), 0), 0);
    // After a failed open the session is as if never opened. That holds for Esc too: the message
    // is the missing window, unlike Esc during a shown patch, which later commands go on
    // reporting.
    EXPECT_EQ(error_of([&] {
                session.patch_show({{"rgb", {1, 1, 1}}});
              }),
              "PatchError: no patch window: send patch_open first");
  }
}

TEST_F(SessionTest, StaleAnswersAreDroppedAndAnEndedPainterStopsTheRun) {
  {
    ScopedEnv mode("STANDIN_MODE", "stale");
    Session session(options());
    session.patch_open(OPEN_NOW);
    // The paint time must be the one from the answer to this rgb line; an answer left over from
    // before must not be taken for it.
    EXPECT_EQ(session.patch_show({{"rgb", {1, 0, 0}}, {"settle_ms", 0}})["painted"], 1700000001.25);
  }
  {
    ScopedEnv mode("STANDIN_MODE", "die_on_rgb");
    Session session(options());
    session.patch_open(OPEN_NOW);
    const auto start = SteadyClock::now();
    EXPECT_EQ(error_of([&] {
                session.patch_show({{"rgb", {1, 0, 0}}});
              }),
              "PatchError: the operator stopped the run (Esc)");
    EXPECT_LT(SteadyClock::now() - start,
              std::chrono::seconds(1));  // noticed within a poll, not 2 s
  }
  {
    // Esc during the settle wait; later commands fail alike until the next open.
    ScopedEnv mode("STANDIN_MODE", "close_after_paint");
    Session session(options());
    session.patch_open(OPEN_NOW);
    const auto start = SteadyClock::now();
    EXPECT_EQ(error_of([&] {
                // The settle time is 20 s and the test allows 2 s, so it passes only if the wait
                // watches the painter instead of sleeping through.
                session.patch_show({{"rgb", {1, 0, 0}}, {"settle_ms", 20000}});
              }),
              "PatchError: the operator stopped the run (Esc)");
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(error_of([&] {
                session.patch_move({{"position", {0.5, 0.5}}});
              }),
              "PatchError: the operator stopped the run (Esc)");
    // The patch was painted but its settle wait was cut short, so it does not count as shown.
    EXPECT_EQ(session.patch_close({})["shown"], 0);
  }
}

// Uses Painter directly with a small shell script, because the point is what happens when the
// other end of the pipe stops reading.
TEST(PainterHandle, APainterThatStopsReadingIsEndedInsteadOfBlockingTheHost) {
  PainterTiming timing;
  timing.answer = Seconds(0.5);
  timing.quit = Seconds(0.5);
  // The script gives an empty info record and then becomes sleep, which never reads its input.
  // Through exec the sleep keeps the shell's process id, so ending the painter ends it too and no
  // child is left holding the output open.
  Painter painter({"/bin/sh", {"-c", "echo 'ready {}'; exec sleep 30"}}, timing);
  painter.wait_for("ready");
  // Far more than a pipe holds, to a painter that reads nothing.
  const std::string caption(100000, 'c');
  const auto start = SteadyClock::now();
  // A Linux pipe holds 65536 bytes by default and this line is over 100000, so the write can't
  // finish. The answer limit of 0.5 s must therefore cover the writing as well as the waiting; a
  // plain blocking write would hang here.
  EXPECT_EQ(error_of([&] { painter.ask("text " + caption, "text"); }),
            "PatchError: the patch window did not answer 'text'");
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(10));
  // It was ended: its output ends, and the next question is told so at once.
  const auto until = SteadyClock::now() + std::chrono::seconds(10);
  // closed() turns true only some time after the process has ended, so it is polled; the 10 s
  // limit makes a painter that lives on a failed test and not a hung one.
  while (!painter.closed() && SteadyClock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(painter.closed());
  EXPECT_EQ(error_of([&] { painter.ask("mark on", "mark"); }),
            "PatchError: the operator stopped the run (Esc)");
}

// A line that cannot be written: a painter that has ended stops the run even before its reader
// has seen the end of its output (here a child of its own still holds that open for a second),
// and only one that still runs but no longer reads is gone.
TEST(PainterHandle, AFailedWriteTellsAnEndedPainterFromOneThatStillRuns) {
  struct Case {
    const char* script;
    const char* error;
  };
  // In the first script the shell exits while its background child, with its own input closed,
  // keeps the output open for 1 s: nobody reads, yet the output has not ended. The second closes
  // its input before it says ready and then goes on as sleep, so the process runs but the pipe has
  // no reader.
  const Case cases[] = {
      {"echo 'ready {}'; (exec 0<&-; sleep 1) & exit 0",
       "PatchError: the operator stopped the run (Esc)"},
      {"exec 0<&-; echo 'ready {}'; exec sleep 30", "PatchError: the patch window is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    PainterTiming timing;
    timing.quit = Seconds(0.5);
    Painter painter({"/bin/sh", {"-c", c.script}}, timing);
    painter.wait_for("ready");
    // Time for the first shell to end, so that the line meets a closed pipe. Written sooner,
    // the line waits in the pipe and the run stops all the same when the output ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(error_of([&] { painter.ask("mark on", "mark"); }), c.error);
  }
}

// A sequence number equal to the previous one means the reading may be an old one, so read()
// measures once more and takes what comes.
TEST_F(SessionTest, ReadMeasuresAgainWhenTheSequenceRepeats) {
  ScopedEnv mode("STANDIN_MODE", "");
  // One entry per call of the hook. The first read takes 1; the second gets 1 again and then 2;
  // the third gets 2 twice and keeps the second of them. That is 1 + 2 + 2 = 5 calls, and at()
  // throws if a sixth is made.
  std::vector<int> seqs = {1, 1, 2, 2, 2};
  std::size_t calls = 0;
  MEASURE = [&](const Json& request) -> HandlerResult {
    EXPECT_EQ(request, (Json{{"type", "emission"}, {"display", LEFT}}));
    return Json{{"xyz", {1, 2, 3}},
                {"seq", seqs.at(calls++)},
                {"serial_number", "S9"},
                {"correction", nullptr}};
  };
  Session session(options());
  session.patch_open(OPEN_NOW);
  EXPECT_EQ(session.read({1, 1, 1}, 0)["seq"], 1);
  EXPECT_EQ(session.read({1, 1, 1}, 0)["seq"], 2);  // 1 again: read once more
  EXPECT_EQ(session.read({1, 1, 1}, 0)["seq"], 2);  // 2 again, and again: not tested twice
  EXPECT_EQ(calls, 5u);
  // Counts the extra measurements, one in the second read and one in the third, whether or not the
  // number had moved on.
  EXPECT_EQ(session.repeats, 2);
  EXPECT_EQ(session.instrument_serial, "S9");
  // The reading's null correction must arrive as no value, not as an empty one.
  EXPECT_FALSE(session.correction.has_value());

  // This reply has neither xyz nor seq. It is refused with a message of its own instead of failing
  // later on a missing field.
  MEASURE = [](const Json&) -> HandlerResult { return Json{{"Y", 1}}; };
  EXPECT_EQ(error_of([&] {
              session.read({1, 1, 1}, 0);
            }),
            "PatchError: the instrument gave no emission reading");
  MEASURE = nullptr;
  EXPECT_EQ(error_of([&] {
              session.read({1, 1, 1}, 0);
            }),
            "PatchError: this host has no emission measurement for display checks");
}

// Runs the calibration both ways, before the placement in patch_open and in the middle of a read,
// with one failure and one success each time, and then with failures only.
TEST_F(SessionTest, CalibrationInTheWindowOnOpenAndOnDemand) {
  ScopedEnv mode("STANDIN_MODE", "confirm");
  int calibrations = 0;
  int measures = 0;
  std::vector<std::string> calls;
  HOST_HANDLERS["open"] = [&](const Json&) -> HandlerResult {
    calls.push_back("open");
    return Json::object();
  };
  // The newline in the error text is there on purpose: the painter's protocol is one command per
  // line, so the caption below must show it as a space.
  HOST_HANDLERS["calibrate"] = [&](const Json& c) -> HandlerResult {
    calls.push_back("calibrate " + c["type"].get<std::string>());
    if (++calibrations == 1)
      throw SdkError("the white tile is\ndirty");
    return Json{{"calibrated", "emission"}};
  };
  // Tied to the counter, so the session counts as calibrated after the second attempt, and setting
  // the counter back to 0 later makes it uncalibrated again.
  CALIBRATED = [&](const std::string&) -> std::optional<bool> { return calibrations >= 2; };
  // Only the first measurement asks for a calibration. patch_open takes none, so that first one
  // falls to the read further down.
  MEASURE = [&](const Json&) -> HandlerResult {
    if (++measures == 1)
      throw SdkError("calibrate first: no emission calibration in this session");
    return Json{{"xyz", {1, 2, 3}}, {"seq", measures}};
  };
  Session session(options());
  // The first attempt fails; the second succeeds, then the operator places the instrument.
  const Json reply = session.patch_open({{"wait_s", 5}});
  EXPECT_EQ(reply["calibration"], (Json{{"calibrated", "emission"}}));
  EXPECT_EQ(reply["ready"], true);
  const std::vector<std::string> lines = sent();
  // Black from the open, then black and "mark off" as the calibration takes over the window, the
  // request, the first attempt, its failure with a new request, the second attempt, and the
  // caption cleared. The placement's own lines come after these eight and are not compared here.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8),
            (std::vector<std::string>{
                "rgb 0.0000 0.0000 0.0000", "rgb 0.0000 0.0000 0.0000", "mark off",
                std::string("text ") + CALIBRATE_TEXT, std::string("text ") + CALIBRATING_TEXT,
                "text Calibration failed (the white tile is dirty). Put the instrument on its "
                "calibration cap or tile, then press Space to try again.   Esc stops.",
                std::string("text ") + CALIBRATING_TEXT, "text"}));

  // Calibration on demand: the measure asks for one; the same patch is shown again.
  calibrations = 0;
  calls.clear();
  // The first measurement throws, the calibration fails once and then succeeds, the patch is
  // painted again and the second measurement gives seq 2. Each attempt opens the instrument anew,
  // hence two pairs of calls.
  const Json reading = session.read({0.5, 0.5, 0.5}, 0);
  EXPECT_EQ(reading["seq"], 2);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"open", "calibrate emission", "open", "calibrate emission"}));
  // The patch was painted before and after the calibration, and both count, in the session and in
  // the record kept for its run.
  EXPECT_EQ(session.shown, 2);
  EXPECT_EQ(session.runs[session.run_id].shown, 2);

  // Three failures end it.
  HOST_HANDLERS["calibrate"] = [](const Json&) -> HandlerResult { throw SdkError("no tile"); };
  CALIBRATED = [](const std::string&) -> std::optional<bool> { return false; };
  // The message carries the count and the text of the last failure, so the reader learns the cause
  // and not just that it gave up.
  EXPECT_EQ(error_of([&] {
              session.patch_open({{"wait_s", 5}});
            }),
            "PatchError: the emission calibration failed 3 times: no tile");
}

// A cross or caption left on the screen would lie in the instrument's view and spoil later
// readings without any error.
TEST_F(SessionTest, APlacementEndedWithoutConfirmationLeavesNoMarkOnTheNextPatch) {
  // However the placement ends, the cross and the caption are off the screen before the next
  // patch is painted for measuring.
  struct Case {
    const char* name;
    std::function<void(Session&)> fail;
  };
  // Two ways into a placement that nobody confirms, each given 0.1 s: a move with confirm, and a
  // show while needs_placement is set.
  const Case cases[] = {
      {"move timing out",
       [](Session& s) {
         s.patch_move({{"position", {0.3, 0.4}}, {"confirm", true}, {"wait_s", 0.1}});
       }},
      {"re-placement timing out",
       [](Session& s) {
         s.needs_placement = true;
         s.patch_show({{"rgb", {1, 1, 1}}, {"wait_s", 0.1}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ / "painter.log");
    ScopedEnv mode("STANDIN_MODE", "");
    Session session(options());
    session.patch_open(OPEN_NOW);
    EXPECT_EQ(error_of([&] { c.fail(session); }),
              "PatchError: nobody confirmed the instrument's placement within 0 s");
    // With the flag still set the next show would start a placement of its own, and the "mark off"
    // of that one could hide a missing clean-up after the first.
    session.needs_placement = false;
    session.patch_show({{"rgb", {0, 0, 1}}, {"settle_ms", 0}});
    const std::vector<std::string> lines = sent();
    // Searches backwards for the last "mark on"; base() then gives the forward position just
    // behind it.
    const auto mark_on = std::find(lines.rbegin(), lines.rend(), "mark on").base();
    // Blue is used for this patch because neither the black of a placement nor the white of the
    // failing show can be mistaken for it.
    const auto patch = std::find(mark_on, lines.end(), "rgb 0.0000 0.0000 255.0000");
    ASSERT_NE(patch, lines.end());
    // Whole lines are compared, so "text" matches only the line that clears the caption, not one
    // that sets it. The order of the two lines is left open.
    const std::vector<std::string> between(mark_on, patch);
    EXPECT_NE(std::find(between.begin(), between.end(), "mark off"), between.end());
    EXPECT_NE(std::find(between.begin(), between.end(), "text"), between.end());
  }
}

// A bad wait_s is harmless as long as no placement needs it: the show and the plain move accept
// "soon", and the confirmed move refuses it.
TEST_F(SessionTest, TheOperatorsTimeIsReadOnlyWhereItIsUsed) {
  ScopedEnv mode("STANDIN_MODE", "confirm");
  Session session(options());
  session.patch_open(OPEN_NOW);
  EXPECT_EQ(session.patch_show({{"rgb", {1, 1, 1}}, {"settle_ms", 0}, {"wait_s", "soon"}})["index"],
            1);
  EXPECT_EQ(session.patch_move({{"position", {0.2, 0.2}}, {"wait_s", "soon"}})["position"],
            Json::parse("[0.2,0.2]"));
  EXPECT_EQ(error_of([&] {
              session.patch_move({{"position", {0.2, 0.2}}, {"confirm", true}, {"wait_s", "soon"}});
            }),
            "RequestError: wait_s must be a number, not \"soon\"");
  // A wait far beyond any operator's patience is a long wait, not an overflow into the past.
  const auto now = std::chrono::steady_clock::now();
  // A 64-bit count of nanoseconds ends at about 9.22e9 s, some 292 years. 1e10 and 9.3e9 both lie
  // beyond that, so an unguarded conversion would overflow; the test asks only for a deadline more
  // than 30 years ahead. A negative wait ends at once.
  EXPECT_GT(placement_deadline(now, 1e10), now + std::chrono::hours(24 * 365 * 30));
  EXPECT_GT(placement_deadline(now, 9.3e9), now + std::chrono::hours(24 * 365 * 30));
  EXPECT_EQ(placement_deadline(now, -1), now);
}

}  // namespace
}  // namespace ov
