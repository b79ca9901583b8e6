// spdlog's Windows colour console sinks (the registry's default sink on Windows), compiled once
// from Debian's headers.
#ifndef SPDLOG_COMPILED_LIB
#error "SPDLOG_COMPILED_LIB must be defined for the compiled spdlog glue"
#endif

#include <mutex>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/wincolor_sink-inl.h>

namespace spdlog {

template class SPDLOG_API sinks::wincolor_sink<details::console_mutex>;
template class SPDLOG_API sinks::wincolor_sink<details::console_nullmutex>;
template class SPDLOG_API sinks::wincolor_stdout_sink<details::console_mutex>;
template class SPDLOG_API sinks::wincolor_stdout_sink<details::console_nullmutex>;
template class SPDLOG_API sinks::wincolor_stderr_sink<details::console_mutex>;
template class SPDLOG_API sinks::wincolor_stderr_sink<details::console_nullmutex>;

}  // namespace spdlog
