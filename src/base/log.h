#pragma once

// Per-concern loggers. Every line is formatted in full first and then scrubbed of secrets, so
// a secret can never reach a file through a template argument. Use the macros: they record the
// calling function and line.
//
//   VL_INFO("broker", "login ok for {}", client_id);
//   VL_ERROR_TRACE("app", trace_text, "flush failed");

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::base {

enum class LogLevel { info, warning, error };

// A concern's file (and error.log) rolls over when a line would bring it to this size; 3 backups.
inline constexpr std::uint64_t LOG_ROTATE_BYTES = 5'000'000;
inline constexpr int LOG_BACKUPS = 3;

// Writes one line to the concern's logger ("velmora." + concern). The message and the trace are
// scrubbed before anything is written. Never throws.
void log_line(std::string_view concern, LogLevel level, const char* func, int line, std::string_view message,
              std::string_view trace = {}) noexcept;

// Configures the concern's logger on first use (file in today's log folder, error copy, scrubbing).
// The first call for "app" writes "Working | Velmora v<version>".
void get_logger(std::string_view concern);

// Gives `concern` a logger of its own on `file` instead of a concern file: appended, never rotated,
// no error copy, lines without the logger's name ("[func:line]"), scrubbed like every other line.
// Does nothing when the concern already has a logger.
void open_file_log(std::string_view concern, std::string_view file);

// Flushes and forgets every logger and the error copy; the next line opens its files afresh in the
// log folder of that moment. For tests, which point the data folder elsewhere.
void close_loggers();
// Rotation size for loggers created from now on. For tests.
void set_log_rotate_bytes(std::uint64_t max_bytes);

}  // namespace velmora::base

#define VL_LOG_AT(concern, level, ...) \
  ::velmora::base::log_line((concern), (level), __func__, __LINE__, ::fmt::format(__VA_ARGS__))
#define VL_INFO(concern, ...) VL_LOG_AT(concern, ::velmora::base::LogLevel::info, __VA_ARGS__)
#define VL_WARN(concern, ...) VL_LOG_AT(concern, ::velmora::base::LogLevel::warning, __VA_ARGS__)
#define VL_ERROR(concern, ...) VL_LOG_AT(concern, ::velmora::base::LogLevel::error, __VA_ARGS__)
// An error with its trace (exception text, stack) appended below the line.
#define VL_ERROR_TRACE(concern, trace, ...)                                                  \
  ::velmora::base::log_line((concern), ::velmora::base::LogLevel::error, __func__, __LINE__, \
                            ::fmt::format(__VA_ARGS__), (trace))
