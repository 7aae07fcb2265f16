#include "base/india_day.h"

#include "fakes/zone_guard.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using namespace velmora::base;

namespace {

UtcTime utc(int d, int h, int mi, int s = 0) {
  return UtcTime{sys_days{year{2026} / 12 / d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(IndiaDay, TurnsAtMidnightInIndiaOnEveryMachineClock) {
  struct Case {
    UtcTime at;
    const char* day;
    UtcTime start;
  };
  const Case cases[] = {
      {utc(14, 18, 29, 59), "2026-12-14", utc(13, 18, 30)},  // 23:59:59 IST
      {utc(14, 18, 30), "2026-12-15", utc(14, 18, 30)},      // 00:00 IST
      {utc(14, 23, 59), "2026-12-15", utc(14, 18, 30)},      // machine on UTC still on the 14th
      {utc(15, 4, 59), "2026-12-15", utc(14, 18, 30)},       // UTC-05:00 still on the 14th
      {utc(15, 18, 29), "2026-12-15", utc(14, 18, 30)},
  };
  for (const char* zone : {"UTC0", "XST5"}) {
    velmora::fakes::ZoneGuard guard(zone);
    for (const Case& c : cases) {
      EXPECT_EQ(india_day(c.at), c.day) << zone << " " << format_local_iso(to_local(c.at));
      EXPECT_EQ(india_day_start(c.at), c.start) << zone;
      EXPECT_EQ(india_day_end(c.at), c.start + days{1}) << zone;
      // A machine wall time read back gives the instant it was written from.
      EXPECT_EQ(from_local(to_local(c.at + microseconds{250})), c.at + microseconds{250}) << zone;
      // India's wall time, as the stores write it, names India's day and reads back to the instant.
      EXPECT_EQ(format_local_iso(to_india(c.at)).substr(0, 10), c.day) << zone;
      EXPECT_EQ(from_india(to_india(c.at + microseconds{250})), c.at + microseconds{250}) << zone;
    }
  }
}

}  // namespace
