// spdlog's console and file sinks and the colour console factories, compiled once from Debian's
// headers (the colour sinks themselves are in spdlog_color_sinks_<system>.cpp).
#ifndef SPDLOG_COMPILED_LIB
#error "SPDLOG_COMPILED_LIB must be defined for the compiled spdlog glue"
#endif

#include <mutex>

#include <spdlog/details/console_globals.h>
#include <spdlog/details/file_helper-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/basic_file_sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>

namespace spdlog {

template class SPDLOG_API sinks::stdout_sink_base<details::console_mutex>;
template class SPDLOG_API sinks::stdout_sink_base<details::console_nullmutex>;
template class SPDLOG_API sinks::stdout_sink<details::console_mutex>;
template class SPDLOG_API sinks::stdout_sink<details::console_nullmutex>;
template class SPDLOG_API sinks::stderr_sink<details::console_mutex>;
template class SPDLOG_API sinks::stderr_sink<details::console_nullmutex>;

template class SPDLOG_API sinks::basic_file_sink<std::mutex>;
template class SPDLOG_API sinks::basic_file_sink<details::null_mutex>;

template SPDLOG_API std::shared_ptr<logger> stdout_logger_mt<synchronous_factory>(
    const std::string& logger_name);
template SPDLOG_API std::shared_ptr<logger> stdout_logger_st<synchronous_factory>(
    const std::string& logger_name);
template SPDLOG_API std::shared_ptr<logger> stderr_logger_mt<synchronous_factory>(
    const std::string& logger_name);
template SPDLOG_API std::shared_ptr<logger> stderr_logger_st<synchronous_factory>(
    const std::string& logger_name);

template SPDLOG_API std::shared_ptr<logger> stdout_color_mt<synchronous_factory>(
    const std::string& logger_name, color_mode mode);
template SPDLOG_API std::shared_ptr<logger> stdout_color_st<synchronous_factory>(
    const std::string& logger_name, color_mode mode);
template SPDLOG_API std::shared_ptr<logger> stderr_color_mt<synchronous_factory>(
    const std::string& logger_name, color_mode mode);
template SPDLOG_API std::shared_ptr<logger> stderr_color_st<synchronous_factory>(
    const std::string& logger_name, color_mode mode);

}  // namespace spdlog
