#include "base/iso_time.h"

#include <gtest/gtest.h>

using velmora::base::parse_iso_time;
using velmora::base::parse_local_iso;

TEST(IsoTime, ReadsZonesFractionsAndRejectsJunk) {
  struct Case {
    const char* text;
    const char* utc_iso;  // nullptr: unreadable
    const char* written_back;
  };
  const Case cases[] = {
      {"2026-03-04T10:00:00Z", "2026-03-04T10:00:00+00:00", "2026-03-04T10:00:00+00:00"},
      {"2026-03-04T15:30:00+05:30", "2026-03-04T10:00:00+00:00", "2026-03-04T15:30:00+05:30"},
      {"2026-03-04 10:00:00.5-0100", "2026-03-04T11:00:00.500000+00:00", "2026-03-04T10:00:00.500000-01:00"},
      {"2026-03-04T10:00", "2026-03-04T10:00:00+00:00", "2026-03-04T10:00:00"},
      {"2026-03-04", "2026-03-04T00:00:00+00:00", "2026-03-04T00:00:00"},
      {"2026-02-30T10:00:00Z", nullptr, nullptr},
      {"2026-03-04T25:00:00Z", nullptr, nullptr},
      {"2026-03-04T10:00:00Zjunk", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"soon", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_iso_time(c.text);
    if (!c.utc_iso) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    velmora::base::ZonedTime utc{t->utc, 0};
    EXPECT_EQ(utc.iso(), c.utc_iso) << c.text;
    EXPECT_EQ(t->iso(), c.written_back) << c.text;
  }
}

TEST(IsoTime, LocalTextRoundTrips) {
  auto t = parse_local_iso("2026-03-04T09:15:00.000250");
  ASSERT_TRUE(t);
  EXPECT_EQ(velmora::base::format_local_iso(*t), "2026-03-04T09:15:00.000250");
  EXPECT_EQ(velmora::base::format_local_iso(*parse_local_iso("2026-03-05T00:00:00")), "2026-03-05T00:00:00");
}
