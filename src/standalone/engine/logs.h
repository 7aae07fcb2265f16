#pragma once

// The scalper's three logs in the start day's log folder: appended, never rotated, scrubbed.

#include "base/log.h"

#include <exception>
#include <filesystem>
#include <string>

namespace velmora::standalone {

inline constexpr const char* LOGGERE = "loggere";    // exit_func.log: the exit routines
inline constexpr const char* MAINLOG = "mainlog";    // scalper_error.log: errors, replies, diagnostics
inline constexpr const char* ORDERLOG = "orderlog";  // orderlog.log: user actions and order events

// Opens the three files in `folder`; each writes "Working | Pintrel v<version>" first. Their lines
// are stamped in India's time: the process's local time becomes India's.
void open_logs(const std::filesystem::path& folder);

// The type and text of the exception in flight (call inside a catch block).
std::string describe_current_exception();

}  // namespace velmora::standalone
