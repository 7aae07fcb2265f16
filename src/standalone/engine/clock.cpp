/*
 * Formats instants as India time, picks the MCX closing time of a day and implements the
 * interruptible pause. The text functions share one path that shifts the instant by 5:30 and reads
 * the result as UTC, so the machine's zone has no effect. RealSleeper guards its stop flag with a
 * mutex and does not clear it once set.
 */
#include "standalone/engine/clock.h"

#include <ctime>

namespace velmora::standalone {
namespace {

std::tm india_tm(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // 20:00 UTC on 1 March becomes 01:30 on 2 March, so the date moves on as well.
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

std::chrono::minutes mcx_close(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t + hours(5) + minutes(30));
  // The year is taken from the India day. In 2024 the summer close holds from 10 March up to and
  // including 2 November.
  const year y = year_month_day{day}.year();
  // The US changes its clocks on a Sunday, when MCX is shut: every trading day is wholly one or the other.
  const bool summer = day >= sys_days{y / March / Sunday[2]} && day < sys_days{y / November / Sunday[1]};
  return summer ? hours(23) + minutes(30) : hours(23) + minutes(55);
}

bool RealSleeper::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate ignores spurious wakeups and ends the wait at once if the stop came earlier.
  // wait_for returns true when stopped, hence the negation.
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

void RealSleeper::interrupt() {
  {
    // Setting the flag under the mutex keeps a sleeper from missing the notify between its check
    // and its wait.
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
