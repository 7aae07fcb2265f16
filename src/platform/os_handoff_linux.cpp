/*
 * Hands targets to xdg-open and runs installers directly, both through spawn_detached, whose
 * SpawnError passes on to the caller.
 */
#include "platform/os_handoff.h"

#include "platform/process.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora::platform {
namespace {

class DesktopHandoff : public OsHandoff {
 public:
  void open(const std::string& target) override {
    const char* home = std::getenv("HOME");
    spawn_detached("xdg-open", {target}, home ? home : "/");
  }

  void start_installer(const std::filesystem::path& installer) override {
    // A downloaded AppImage or script bundle arrives without its execute bit.
    if (::chmod(installer.c_str(), 0700) != 0) {
      throw SpawnError(installer.string() + " could not be made runnable: " + std::strerror(errno));
    }
    // The installer starts in its own folder, with no arguments.
    spawn_detached(installer, {}, installer.parent_path());
  }
};

}  // namespace

std::shared_ptr<OsHandoff> os_handoff() {
  // Built once, on the first call, and shared; it holds no state between calls.
  static const auto handoff = std::make_shared<DesktopHandoff>();
  return handoff;
}

}  // namespace velmora::platform
