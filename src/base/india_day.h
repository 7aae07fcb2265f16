#pragma once

// India's calendar day (UTC+05:30) on any machine clock: the trading day, the log folders, the
// diary, the order-count report and the session expiry all turn over at midnight in India, never
// at the machine's midnight. Local stores write India's wall time, so their text compares by India's
// day on any machine.

#include "base/iso_time.h"

#include <chrono>
#include <string>

namespace velmora::base {

inline constexpr std::chrono::minutes INDIA_UTC_OFFSET{330};

std::chrono::year_month_day india_date(UtcTime t);
std::chrono::year_month_day india_today();
// "YYYY-MM-DD"
std::string day_text(std::chrono::year_month_day day);
std::string india_day(UtcTime t);
std::string india_day();
// The instants India's day of t begins and ends.
UtcTime india_day_start(UtcTime t);
UtcTime india_day_end(UtcTime t);
// India's wall time of an instant, and the instant an India wall time names (no daylight saving).
LocalTime to_india(UtcTime t);
UtcTime from_india(LocalTime t);
// The machine's wall time of a local stamp, as an instant (the machine's zone rules apply).
UtcTime from_local(LocalTime t);

}  // namespace velmora::base
