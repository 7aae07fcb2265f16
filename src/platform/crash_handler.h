#pragma once

#include <string>

namespace velmora::platform {

// Opens `crash_log` for appending, keeps it open for the life of the process, and installs a handler
// for fatal signals (segmentation fault, abort, bus error, arithmetic error, illegal instruction) that
// writes the crashing thread's stack and then every other thread's stack into it before the process
// dies as it would have. Returns false when the file cannot be opened (nothing is installed then).
bool install_crash_handler(const std::string& crash_log);

// Process groups (helper programs such as a signed-in browser) that a crash kills after its report,
// so none outlives the program. Safe to call from any thread; a full table drops the newest group.
void kill_on_crash(int process_group);
void forget_on_crash(int process_group);

}  // namespace velmora::platform
