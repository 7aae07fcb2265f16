#pragma once

// Where a tester's shared update folder might be when none was named: synced cloud-drive folders
// on the machine's drives. Only a Windows build guesses; elsewhere the list is empty, so a stray
// drive can never offer an update.

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform {

// The guessed folders of this machine, in the order they are tried.
std::vector<std::filesystem::path> guessed_update_folders();

// The Windows guesses, given the drive roots present (Z down to C) and the home folder: "My Drive"
// then "desktop" at each root, then "Google Drive", "My Drive", "desktop" and "Google Drive",
// "desktop" under home.
std::vector<std::filesystem::path> windows_update_guesses(const std::vector<std::filesystem::path>& drive_roots,
                                                          const std::filesystem::path& home);

}  // namespace velmora::platform
