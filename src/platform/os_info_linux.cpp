/*
 * Joins three uname fields with spaces, or gives plain "Linux" when uname fails.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

namespace velmora::platform {

std::string os_description() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

}  // namespace velmora::platform
