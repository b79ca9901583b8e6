// Running a child program to completion: argument vector (no shell), captured output, a time
// limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

struct ProcessResult {
  bool started = false;    // false when the program could not be started
  bool timed_out = false;  // the time limit was reached and the program was killed
  int exit_status = -1;    // the program's exit status; -1 when it did not exit by itself
  std::string out;         // everything it wrote to standard output, as raw bytes
  std::string err;         // everything it wrote to standard error, as raw bytes
};

// Runs argv[0] with the arguments argv[1...], standard input empty. A program name without a
// directory is looked up on the program search path. The program is killed when it runs past
// `time_limit`, also when it closed its output but keeps running. Never throws for a program
// that cannot be run: `started` is false. On Windows a bare name is tried with the program
// extensions of PATHEXT, and only programs (.exe, .com) run: batch files, which the command
// interpreter would re-parse, do not start.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds time_limit);

// The Windows command line that a program's C runtime splits back into exactly `argv`
// (UTF-8): argv[0], a program path (never holding a quote), between quotes; every other
// element as it is when it holds no blank, tab, newline or quote, else between quotes with
// each quote and the backslashes before it, and the backslashes at its end, escaped.
std::string windows_command_line(const std::vector<std::string>& argv);

// Bytes as UTF-8 text with every invalid byte replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace ov
