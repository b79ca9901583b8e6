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
// `time_limit`. Never throws for a program that cannot be run: `started` is false.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds time_limit);

// Bytes as UTF-8 text with every invalid byte replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace ov
