#pragma once

// Runs one test with the machine's time zone set to a POSIX zone text ("UTC0", or "XST5" for
// UTC-05:00) and puts the old one back afterwards, so day rules can be checked on any CI clock.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmora::fakes {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace velmora::fakes
