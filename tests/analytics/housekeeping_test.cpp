#include "analytics/housekeeping.h"
#include "analytics_fixture.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace velmora::analytics;
using velmora::analytics::testing::Leg;
using velmora::analytics::testing::TempLedger;
using velmora::base::LogLevel;

namespace {

velmora::engine::TimePoint local_noon(int y, int mo, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = 12, tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct Line {
  LogLevel level;
  std::string message;
  std::string trace;
  std::string thread;
};

// Collects the lines and the name of the thread each was written on.
struct Lines {
  std::mutex mu;
  std::vector<Line> lines;
  Housekeeping::LogFn sink() {
    return [this](LogLevel level, const std::string& message, const std::string& trace) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard g(mu);
      lines.push_back({level, message, trace, name});
    };
  }
};

TEST(Housekeeping, RollsUpThenPrunesAndSaysSoOnlyWhenRowsWent) {
  TempLedger db;
  db.add(Leg("old").closed("2026-09-01T10:00:00.000").gain(10));
  ASSERT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, "2026-09-01"), 1);
  db.add(Leg("recent").closed("2026-12-10T10:00:00.000").gain(20));
  Lines log;
  Housekeeping keeper(db.store(), "wendrel", [] { return local_noon(2026, 12, 14); }, log.sink());

  EXPECT_EQ(keeper.run_once(), 1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, LogLevel::info);
  EXPECT_EQ(log.lines[0].message,
            "analytics: rolled up and pruned 1 trade row(s) past 90 days; the daily stats keep the history");
  EXPECT_FALSE(db.holds("old"));
  EXPECT_EQ(db.all_rows().size(), 2u);  // the recent day was rolled up first

  EXPECT_EQ(keeper.run_once(), 0);
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(Housekeeping, AFailureIsLoggedWithItsTraceAndGoesNoFurther) {
  TempLedger db;
  db.add(Leg("old").closed("2026-09-01T10:00:00.000").gain(10));
  ASSERT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, "2026-09-01"), 1);
  db.ledger().conn().exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON trades BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  Lines log;
  Housekeeping keeper(db.store(), "wendrel", [] { return local_noon(2026, 12, 14); }, log.sink());
  EXPECT_EQ(keeper.run_once(), 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, LogLevel::error);
  EXPECT_EQ(log.lines[0].message, "analytics housekeeping failed");
  EXPECT_NE(log.lines[0].trace.find("disk says no"), std::string::npos);
  EXPECT_TRUE(db.holds("old"));
}

TEST(Housekeeping, EachStartRunsOnceOnItsOwnNamedThreadAndEveryRunIsJoined) {
  TempLedger db;
  Lines log;
  {
    Housekeeping keeper(db.store(), "wendrel", [] { return local_noon(2026, 12, 14); }, log.sink());
    for (int day : {1, 2, 3}) {
      // A day already past the window by the time the next run starts.
      db.add(Leg("old-" + std::to_string(day)).closed("2026-08-0" + std::to_string(day) + "T10:00:00.000"));
      ASSERT_EQ(db.store().roll_up("wendrel", 0, "2026-08-0" + std::to_string(day)), 1);
      keeper.start();
      keeper.join();
    }
    EXPECT_EQ(keeper.runs_started(), 3);
    keeper.start();  // left running: the destructor joins it
  }
  ASSERT_EQ(log.lines.size(), 3u);
  for (const auto& line : log.lines) {
    EXPECT_EQ(line.message,
              "analytics: rolled up and pruned 1 trade row(s) past 90 days; the daily stats keep the history");
    EXPECT_EQ(line.thread, "analytics-house");  // "analytics-housekeeping" as the kernel keeps it
  }
  EXPECT_EQ(db.trades_held(), 0);
}

}  // namespace
