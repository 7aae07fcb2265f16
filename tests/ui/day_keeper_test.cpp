#include "shell/day_keeper.h"

#include <gtest/gtest.h>

using velmora::shell::DayKeeper;

namespace {
QDateTime at(int day, int h, int m) { return QDateTime(QDate(2026, 10, day), QTime(h, m)); }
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
