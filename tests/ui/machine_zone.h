#pragma once

// Runs a test on a machine clock of the given zone (a POSIX TZ text) and puts the zone back after.
// Stored stamps are India's wall time, so what a screen shows of them must not depend on it.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmora::test {

inline constexpr const char* INDIA_ZONE = "<+0530>-5:30";

class MachineZone {
 public:
  explicit MachineZone(const char* tz) {
    if (const char* now = std::getenv("TZ")) saved_ = now;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~MachineZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  MachineZone(const MachineZone&) = delete;
  MachineZone& operator=(const MachineZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace velmora::test
