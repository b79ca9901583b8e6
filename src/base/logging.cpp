// Logging set-up: the fixed line format on the error stream.
#include "base/logging.h"

#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ov {

namespace {

// Writes the level as INFO, WARNING, ERROR (and DEBUG, CRITICAL).
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*time*/,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "TRACE";
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      case spdlog::level::critical:
        return "CRITICAL";
      default:
        return "NOTSET";
    }
  }
};

std::unique_ptr<spdlog::formatter> line_format() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
  return formatter;
}

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void configure_logging() {
  // The format is the sink's, set once where get_logger makes it: every clone of a pattern
  // formatter compiles the pattern again.
  spdlog::set_level(spdlog::level::info);
  spdlog::flush_on(spdlog::level::info);
}

Logger get_logger(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  if (Logger existing = spdlog::get(name))
    return existing;
  // The error stream is unbuffered and may be the log file the launcher pointed it at.
  static const auto sink = [] {
    auto shared = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    shared->set_formatter(line_format());
    return shared;
  }();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

Logger runtime_logger() {
  static const Logger logger = get_logger("host_common");
  return logger;
}

}  // namespace ov
