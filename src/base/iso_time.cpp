/*
 * Reads and writes ISO-8601 text around one parser and one formatter. parse keeps the written wall
 * time and the zone offset apart; parse_iso_time and parse_local_iso then subtract the offset to
 * reach an instant, and the latter turns it into the machine's wall time. format_wall prints
 * whatever wall time it is given, so ZonedTime::iso adds the offset back before calling it.
 */
#include "base/iso_time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace velmora::base {
namespace {

using namespace std::chrono;

struct Parsed {
  sys_time<Micros> wall{};  // the written wall time, as if it were UTC
  std::optional<int> offset_minutes;
};

// Reads exactly n digits at pos; out changes only on success, and a text too short fails before it
// is indexed.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<Parsed> parse(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  int y, mo, d;
  // The length test must stay ahead of s[4] and s[7], since the first digits call proves only four
  // characters.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  Parsed out;
  out.wall = sys_days{ymd};
  size_t pos = 10;
  if (pos == s.size()) return out;
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  int h, mi, sec = 0;
  if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, mi))
    return std::nullopt;
  pos += 5;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
    pos += 3;
  }
  // A leap second written as 60 is refused too.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  long long micros = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the sixth are read but dropped, without rounding: .1234567 gives 123456.
      if (n < 6) micros = micros * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Short fractions are scaled up to micros: .5 is read as 5 and becomes 500000.
    for (int i = n; i < 6; ++i) micros *= 10;
  }
  out.wall += hours{h} + minutes{mi} + seconds{sec} + Micros{micros};
  if (pos == s.size()) return out;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return std::nullopt;
    out.offset_minutes = 0;
    return out;
  }
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int oh, om = 0;
  if (!digits(s, pos, 2, oh)) return std::nullopt;
  pos += 2;
  if (pos < s.size()) {
    if (s[pos] == ':') ++pos;
    if (!digits(s, pos, 2, om)) return std::nullopt;
    pos += 2;
  }
  if (pos != s.size() || oh > 23 || om > 59) return std::nullopt;
  // The sign covers hours and minutes alike: -03:30 gives -(3 * 60 + 30) = -210.
  out.offset_minutes = sign * (oh * 60 + om);
  return out;
}

std::string format_wall(sys_time<Micros> wall) {
  // floor, unlike a cast, rounds down before 1970 too, so the time of day is never negative.
  auto day = floor<days>(wall);
  year_month_day ymd{day};
  hh_mm_ss<Micros> tod{wall - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (tod.subseconds().count() != 0) out += fmt::format(".{:06d}", tod.subseconds().count());
  return out;
}

}  // namespace

std::string ZonedTime::iso() const {
  if (!offset_minutes) return format_wall(utc);
  int off = *offset_minutes;
  std::string out = format_wall(utc + minutes{off});
  char sign = off < 0 ? '-' : '+';
  // Made positive after the sign is taken, or both parts would print a minus: -210 has to give
  // 03:30.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
}

std::optional<ZonedTime> parse_iso_time(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  ZonedTime out;
  out.offset_minutes = parsed->offset_minutes;
  // 05:30 written with +05:30 is 05:30 - 330 minutes = 00:00 UTC; without a zone nothing is
  // subtracted.
  out.utc = parsed->wall - minutes{parsed->offset_minutes.value_or(0)};
  return out;
}

std::string format_local_iso(LocalTime time) { return format_wall(sys_time<Micros>{time.time_since_epoch()}); }

std::optional<LocalTime> parse_local_iso(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->offset_minutes) return to_local(parsed->wall - minutes{*parsed->offset_minutes});
  return LocalTime{parsed->wall.time_since_epoch()};
}

UtcTime utc_now() { return time_point_cast<Micros>(system_clock::now()); }

LocalTime local_now() { return to_local(utc_now()); }

LocalTime to_local(UtcTime time) {
  auto secs = floor<seconds>(time);
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is the zone's offset at this very instant, daylight saving included; the fraction
  // cut off above is added back.
  return LocalTime{(secs + seconds{tm.tm_gmtoff}).time_since_epoch()} + (time - secs);
}

}  // namespace velmora::base
