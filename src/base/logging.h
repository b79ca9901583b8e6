// Process logging: one line per record on the error stream, in the host's fixed format.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "base/format.h"

namespace ov {

using Logger = std::shared_ptr<spdlog::logger>;

// Sets the level of every logger, present and future: records of level INFO and above. Safe to
// call more than once.
void configure_logging();
// The logger of that name (a link name, "host_common" or "display_patch"), created on first
// use, writing to the error stream in the line format
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL name: message".
Logger get_logger(const std::string& name);
// The shared runtime's logger.
Logger runtime_logger();

}  // namespace ov
