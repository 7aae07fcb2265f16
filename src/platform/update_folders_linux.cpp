#include "platform/update_folders.h"

namespace velmora::platform {

// Cloud-drive folders are a Windows habit of the testers; nothing is guessed here.
std::vector<std::filesystem::path> guessed_update_folders() { return {}; }

}  // namespace velmora::platform
