// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace ov {

// Stops the run with a message when a property of the code under test does not hold; the
// fuzzer then keeps the input as a crash.
inline void fuzz_check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// The input cut at line feeds (the line feeds themselves dropped; a final empty piece too).
inline std::vector<std::string_view> fuzz_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    lines.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos)
      break;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

// Registers the named loggers with a sink that drops every record, so that the code's own
// logging does not drown the fuzzer's output (get_logger returns a registered logger as it
// is).
inline void fuzz_silence_loggers(std::initializer_list<const char*> names) {
  const auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  for (const char* name : names) {
    if (!spdlog::get(name))
      spdlog::register_logger(std::make_shared<spdlog::logger>(name, sink));
  }
}

}  // namespace ov
