#pragma once

// Starting other programs for the shell: the installer, the relaunch after a day rollover and the
// hand-off of a file or address to the desktop. Programs are always started with an argument
// vector, never through a command line a shell would parse.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::platform {

class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts `program` with `args` in `workdir`, detached from this process (its own session, no
// inherited descriptors beyond the standard three), after waiting `delay_s` seconds. With no delay
// a program that cannot be started is reported; with a delay only one that is not there or not
// executable now. A program without a folder part is looked up on PATH. Throws SpawnError.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& workdir, int delay_s = 0);

// The running program's own file.
std::filesystem::path current_executable();

// The text of the relaunch script a Windows build writes: waits by pinging loopback once a second
// (the larger of 1 and the delay, plus 1, pings) and then starts arguments 2 to 4 in the folder of
// argument 1. ASCII with CR LF line ends.
std::string windows_restart_script(int delay_s);

}  // namespace velmora::platform
