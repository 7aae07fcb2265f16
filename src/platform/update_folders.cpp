/*
 * Builds candidate folders, one per drive root in the given order and then two under home, without
 * checking that they exist; two roots give four entries.
 */
#include "platform/update_folders.h"

namespace velmora::platform {

std::vector<std::filesystem::path> windows_update_guesses(const std::vector<std::filesystem::path>& drive_roots,
                                                          const std::filesystem::path& home) {
  std::vector<std::filesystem::path> out;
  for (const auto& root : drive_roots) out.push_back(root / "My Drive" / "desktop");
  out.push_back(home / "Google Drive" / "My Drive" / "desktop");
  out.push_back(home / "Google Drive" / "desktop");
  return out;
}

}  // namespace velmora::platform
