#include "shell/day_keeper.h"

#include <gtest/gtest.h>

#include <QTimeZone>

using velmora::shell::DayKeeper;

namespace {
// India's wall time.
QDateTime at(int day, int h, int m) { return QDateTime(QDate(2026, 10, day), QTime(h, m), QTimeZone(19800)); }
}  // namespace

TEST(DayKeeper, PromptsAfterMidnightThenEveryFifteenMinutes) {
  DayKeeper keeper(at(5, 9, 10));
  EXPECT_FALSE(keeper.stale(at(5, 23, 59)));
  EXPECT_FALSE(keeper.should_prompt(at(5, 23, 59)));
  EXPECT_TRUE(keeper.stale(at(6, 0, 0)));
  EXPECT_TRUE(keeper.should_prompt(at(6, 0, 0)));
  keeper.prompted(at(6, 0, 1));
  EXPECT_FALSE(keeper.should_prompt(at(6, 0, 15)));
  EXPECT_TRUE(keeper.should_prompt(at(6, 0, 16)));
  keeper.restarting = true;
  EXPECT_FALSE(keeper.should_prompt(at(6, 1, 0)));
  EXPECT_TRUE(keeper.stale(at(6, 1, 0)));
}

TEST(DayKeeper, ReasonNamesTheDayItStarted) {
  DayKeeper keeper(at(5, 9, 10));
  EXPECT_EQ(keeper.reason(at(6, 0, 5)).toStdString(),
            "Velmora has been open since yesterday. Your broker sessions expired at midnight and today's trading day "
            "has not been started, so orders placed now would be refused by the broker.\n\nRestart to sign the "
            "brokers in for today.");
  EXPECT_TRUE(keeper.reason(at(8, 10, 0)).startsWith("Velmora has been open since 05 Oct. "));
}

TEST(DayKeeper, TheDayTurnsAtMidnightInIndiaWhateverTheMachineClock) {
  // The same instants as a machine on UTC and on UTC-05:00 reads them: India's 6 Oct begins at
  // 18:30 UTC and 13:30 UTC-05:00 on the 5th, while the machine's own date is still the 5th.
  for (int offset_s : {0, -5 * 3600}) {
    const QTimeZone machine(offset_s);
    DayKeeper keeper(at(5, 9, 10).toTimeZone(machine));
    EXPECT_FALSE(keeper.stale(at(5, 23, 59).toTimeZone(machine))) << offset_s;
    const QDateTime india_midnight = at(6, 0, 0).toTimeZone(machine);
    EXPECT_EQ(india_midnight.date(), QDate(2026, 10, 5)) << offset_s;
    EXPECT_TRUE(keeper.stale(india_midnight)) << offset_s;
    EXPECT_TRUE(keeper.reason(india_midnight).startsWith("Velmora has been open since yesterday.")) << offset_s;
  }
  // Started late in the machine's evening, which is already the next day in India.
  DayKeeper late(QDateTime(QDate(2026, 10, 5), QTime(20, 0), QTimeZone(-5 * 3600)));
  EXPECT_FALSE(late.stale(at(6, 23, 0)));
}
