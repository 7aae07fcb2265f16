#pragma once

// The start-up steps of the `pintrel` program that need no window.

#include "standalone/engine/config.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::standalone {

// The working folder: the shell's data folder; else "Pintrel" under APPDATA (the home folder
// without it); else the folder the program started in. The process's directory is not changed.
std::filesystem::path working_folder();
// The start day's log folder of the data folder (of `folder` when the data folder is unusable).
std::filesystem::path log_folder(const std::filesystem::path& folder);

// Steps 2 to 5: the configuration, the three logs, the handler of exceptions nobody caught
// (outside the event loop and the scalper's threads), "started". Returns the configuration.
Config begin_process(const std::filesystem::path& folder);

// The pause after the restore, before the home window takes input: Angel One's session needs a
// second after the restore's subscriptions and first order reads; other brokers none.
std::chrono::milliseconds after_restore_wait(const std::string& broker);

}  // namespace velmora::standalone
