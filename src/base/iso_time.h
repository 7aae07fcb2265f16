#pragma once

// ISO-8601 times as the platform and the local stores write them: UTC instants that remember the
// offset they were written with, and local wall times without a zone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base {

using Micros = std::chrono::microseconds;
using UtcTime = std::chrono::sys_time<Micros>;
using LocalTime = std::chrono::local_time<Micros>;

// An instant read from text. A text without a zone is taken as UTC (the platform writes UTC) and
// written back without one.
struct ZonedTime {
  UtcTime utc{};
  std::optional<int> offset_minutes;

  // "YYYY-MM-DDTHH:MM:SS[.ffffff]" followed by "+HH:MM" / "-HH:MM" when the offset is known.
  std::string iso() const;
  bool operator==(const ZonedTime&) const = default;
};

// Accepts a date, a date and time (T or blank between, optional fraction), and a zone given as
// "Z" or "+HH:MM" / "+HHMM" / "+HH". Anything else gives nothing.
std::optional<ZonedTime> parse_iso_time(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", with six digits of fraction when the fraction is not zero.
std::string format_local_iso(LocalTime time);
// A local date-time without zone; a text carrying a zone is converted to this machine's wall time.
std::optional<LocalTime> parse_local_iso(std::string_view text);

UtcTime utc_now();
LocalTime local_now();
LocalTime to_local(UtcTime time);

}  // namespace velmora::base
