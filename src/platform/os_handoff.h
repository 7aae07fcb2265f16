#pragma once

// Handing things to the desktop: an address (mailto:, tel:, https:) or a folder to whatever the
// user's desktop opens it with, and a verified installer to the operating system to run.

#include <filesystem>
#include <memory>
#include <string>

namespace velmora::platform {

class OsHandoff {
 public:
  virtual ~OsHandoff() = default;
  // Opens an address or a local path with the desktop's handler. Throws SpawnError.
  virtual void open(const std::string& target) = 0;
  // Starts an installer that has already been verified. Throws SpawnError.
  virtual void start_installer(const std::filesystem::path& installer) = 0;
};

// The desktop of this machine (on Linux: xdg-open; an installer is run as a program).
std::shared_ptr<OsHandoff> os_handoff();

}  // namespace velmora::platform
