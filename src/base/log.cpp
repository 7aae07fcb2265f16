#include "base/log.h"

#include <cstdio>

namespace velmora::base {

// First cut: lines go to standard error until the file loggers land.
void log_line(std::string_view concern, LogLevel level, const char* func, int line,
              std::string_view message, std::string_view trace) noexcept {
  const char* name = level == LogLevel::error ? "ERROR" : level == LogLevel::warning ? "WARNING" : "INFO";
  std::fprintf(stderr, "%s - [velmora.%.*s %s:%d] - %.*s\n", name, int(concern.size()), concern.data(), func,
               line, int(message.size()), message.data());
  if (!trace.empty()) std::fprintf(stderr, "%.*s\n", int(trace.size()), trace.data());
}

void get_logger(std::string_view) {}

}  // namespace velmora::base
