#pragma once

#include <string>

namespace velmora::platform {

// The operating system's name, release and build in one line ("Linux 6.1.0-18-amd64 #1 SMP ...").
std::string os_description();

}  // namespace velmora::platform
