/*
 * Moves between UTC instants and India's calendar by adding the fixed offset, cutting to whole
 * days with floor, and taking the offset off again where an instant is wanted. The variants
 * without an argument read utc_now() and pass it to the others, so one rule decides the day.
 * from_local alone depends on the machine's zone.
 */
#include "base/india_day.h"

#include <cstdio>
#include <ctime>

namespace velmora::base {

using namespace std::chrono;

year_month_day india_date(UtcTime t) { return year_month_day{floor<days>(t + INDIA_UTC_OFFSET)}; }

year_month_day india_today() { return india_date(utc_now()); }

std::string day_text(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string india_day(UtcTime t) { return day_text(india_date(t)); }

std::string india_day() { return india_day(utc_now()); }

UtcTime india_day_start(UtcTime t) {
  // For 2024-01-01 20:00 UTC: India reads 01:30 on 2024-01-02, which floors to that midnight, and
  // less 05:30 gives 2024-01-01 18:30 UTC.
  return UtcTime{floor<days>(t + INDIA_UTC_OFFSET).time_since_epoch() - INDIA_UTC_OFFSET};
}

UtcTime india_day_end(UtcTime t) { return india_day_start(t) + days{1}; }

LocalTime to_india(UtcTime t) { return LocalTime{(t + INDIA_UTC_OFFSET).time_since_epoch()}; }

UtcTime from_india(LocalTime t) { return UtcTime{t.time_since_epoch() - INDIA_UTC_OFFSET}; }

UtcTime from_local(LocalTime t) {
  // mktime reads the wall time in the machine's zone; the fraction rides along unchanged.
  const auto secs = floor<seconds>(t);
  const year_month_day ymd{floor<days>(secs)};
  const hh_mm_ss hms{secs - floor<days>(secs)};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  // Lets mktime work out whether daylight saving held at that time.
  tm.tm_isdst = -1;
  const std::time_t at = std::mktime(&tm);
  return time_point_cast<Micros>(system_clock::from_time_t(at)) + (t - secs);
}

}  // namespace velmora::base
