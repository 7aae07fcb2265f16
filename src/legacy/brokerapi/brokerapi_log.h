#pragma once

// The older module's own log, brokerapi.log: opened in the log folder of the day the module was
// first used (a process running past midnight keeps that file), appended to, never rotated, lines
// without a logger name, and scrubbed like every other log because the classes log whole header
// maps, argument maps and replies.

#include "base/log.h"

#include <string>

namespace velmora::legacy::brokerapi {

// Opens brokerapi.log unless it is open (again after close_loggers()); returns the path of the log
// folder of this moment. Every BAPI_* line goes there.
std::string loggerx();

}  // namespace velmora::legacy::brokerapi

#define BAPI_LOG_AT(level, ...)             \
  (::velmora::legacy::brokerapi::loggerx(), \
   ::velmora::base::log_line("brokerapi", (level), __func__, __LINE__, ::fmt::format(__VA_ARGS__)))
#define BAPI_INFO(...) BAPI_LOG_AT(::velmora::base::LogLevel::info, __VA_ARGS__)
#define BAPI_WARN(...) BAPI_LOG_AT(::velmora::base::LogLevel::warning, __VA_ARGS__)
#define BAPI_ERROR(...) BAPI_LOG_AT(::velmora::base::LogLevel::error, __VA_ARGS__)
