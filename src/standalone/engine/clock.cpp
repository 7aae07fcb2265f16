#include "standalone/engine/clock.h"

#include <ctime>

namespace velmora::standalone {
namespace {

std::tm india_tm(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto shifted = t + hours(5) + minutes(30);
  const std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(shifted));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string format(std::chrono::system_clock::time_point t, const char* pattern) {
  std::tm tm = india_tm(t);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string india_date(std::chrono::system_clock::time_point t) { return format(t, "%Y-%m-%d"); }
std::string india_time(std::chrono::system_clock::time_point t) { return format(t, "%H:%M:%S"); }
std::string india_hhmmss(std::chrono::system_clock::time_point t) { return format(t, "%H%M%S"); }
std::string india_date_time(std::chrono::system_clock::time_point t) { return format(t, "%Y-%m-%d %H:%M:%S"); }

bool RealSleeper::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

void RealSleeper::interrupt() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool RealSleeper::interrupted() const {
  std::lock_guard lock(mu_);
  return stop_;
}

}  // namespace velmora::standalone
