#pragma once

#include <string>

// Identity of this machine and user, as the operating system gives it.
namespace velmora::platform {

// The machine's stable id (on Windows the installation's MachineGuid; on Linux /etc/machine-id).
// Empty when it cannot be read.
std::string machine_id();
// The current user's stable id as text (on Windows the SID; on Linux the numeric user id).
// Empty when unknown.
std::string user_id();
// The computer's network name; empty when unknown.
std::string host_name();

}  // namespace velmora::platform
