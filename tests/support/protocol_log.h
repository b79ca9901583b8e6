// What the hosts send in the program tests, kept for one check against the protocol schema at
// the end of the run: each message a test reads from a host is appended, as one line
// {"host": link name, "test": test name, "message": the payload}, to a file of this test process
// in OV_PROTOCOL_LOG_DIR (a folder the build names). The CTest fixture `protocol_log` empties
// the folder before the tests and validates every line after them
// (tests/protocol/validate_log.py).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json.h"
#include "runtime/framing.h"

namespace ov::testing {

// Appends one message `payload` that the host `host` (its link name, or a path ending in it)
// sent.
inline void log_host_message(std::string_view host, std::string_view payload) {
#ifdef OV_PROTOCOL_LOG_DIR
  static std::mutex mutex;
  const std::string link = std::filesystem::path(host).filename().string();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test =
      info == nullptr ? "" : std::string(info->test_suite_name()) + "." + info->name();
  std::string line =
      R"({"host":)" + Json(link).dump() + R"(,"test":)" + Json(test).dump() + R"(,"message":)";
  // A payload that is not JSON is kept as text, which the check reports.
  if (decode_payload(payload))
    line.append(payload);
  else
    line += R"({"not JSON":)" +
            Json(std::string(payload)).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
  line += "}\n";
  const std::lock_guard guard(mutex);
  const std::filesystem::path folder(OV_PROTOCOL_LOG_DIR);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::ofstream(folder / (std::to_string(::getpid()) + ".jsonl"), std::ios::app) << line;
#else
  (void)host;
  (void)payload;
#endif
}

// read_frame() for a test reading the host `host`: the payload is logged as well.
inline std::optional<std::string> read_host_frame(std::string_view host, const ReadSome& read) {
  auto payload = read_frame(read);
  if (payload)
    log_host_message(host, *payload);
  return payload;
}

}  // namespace ov::testing
