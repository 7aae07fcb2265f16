// The program's own spacing never holds an exit or a cancel more than about a second, keeps the
// last of each long window for them, and refuses at once (saying when it frees) an entry or a
// modify it would otherwise hold for minutes.

#include "brokers/call_budget.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::brokers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;
using Kind = CallBudget::Kind;

struct FakeTime {
  Time now{};
  std::chrono::steady_clock::duration slept{};
  CallBudget::Clock clock() {
    return {[this] { return now; },
            [this](auto d) {
              now += d;
              slept += d;
            }};
  }
};

// Dhan's hour (800 order calls of the program's) with `entries` entries, spread so that no
// second's or minute's window is near its share.
void spend_hour(CallBudget& budget, FakeTime& t, int entries) {
  for (int i = 0; i < entries; ++i) {
    t.now += milliseconds(4900);
    budget.acquire(Kind::entry);
  }
}

TEST(CallBudgetPriority, AnHourSpentOnEntriesStillLetsExitsAndCancelsGo) {
  struct Row {
    const char* name;
    Kind kind;
    bool refused;
  } rows[] = {
      {"an exit", Kind::exit, false}, {"a cancel", Kind::cancel, false}, {"a read", Kind::read, false},
      {"an entry", Kind::entry, true}, {"a modify", Kind::modify, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTime t;
    CallBudget budget(budgeted_limits("Dhan"), t.clock(), "Dhan");
    const int entries_allowed = budget.limits().orders_per_hour - budget.limits().orders_per_hour / 10;
    spend_hour(budget, t, entries_allowed);
    ASSERT_EQ(t.slept, std::chrono::steady_clock::duration::zero()) << "the spread entries never waited";
    t.now += seconds(5);
    const Time asked = t.now;
    if (row.refused) {
      try {
        budget.acquire(row.kind);
        FAIL() << "held or sent past the program's hourly share";
      } catch (const CallBudgetRefused& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("720 order calls an hour on this Dhan account"), std::string::npos) << text;
        EXPECT_NE(text.find("frees in 1 min 12 s"), std::string::npos) << text;  // the first entry's hour
      }
      EXPECT_EQ(t.now, asked) << "refused at once, not after a wait";
    } else {
      budget.acquire(row.kind);
      EXPECT_LE(t.now - asked, milliseconds(50));
    }
  }
}

// Past every window the program allows itself, an exit or a cancel is held no more than about a
// second: it goes, and the broker decides.
TEST(CallBudgetPriority, ExitsAndCancelsAreNeverHeldPastASecond) {
  for (Kind kind : {Kind::exit, Kind::cancel}) {
    SCOPED_TRACE(kind == Kind::exit ? "exit" : "cancel");
    FakeTime t;
    CallBudget budget(budgeted_limits("Dhan"), t.clock(), "Dhan");
    spend_hour(budget, t, 720);
    for (int i = 0; i < 80; ++i) {  // the exits' own share of the hour
      t.now += milliseconds(100);
      budget.acquire(Kind::exit);
    }
    const Time full = t.now;
    for (int i = 0; i < 30; ++i) budget.acquire(kind);  // more than a second's share, in a burst
    // Spaced over the second as the broker's limit asks, never held for the hour to turn.
    EXPECT_LE(t.now - full, seconds(2));
    EXPECT_GE(t.now - full, milliseconds(29 * 50));
  }
}

// An entry asked while the minute's share is spent is refused at once; the same entry a minute
// later goes.
TEST(CallBudgetPriority, AnEntryRefusedByTheMinuteGoesOnceTheMinuteTurns) {
  FakeTime t;
  CallBudget budget(budgeted_limits("Zerodha"), t.clock(), "Zerodha");
  const int cap = budget.limits().orders_per_minute - budget.limits().orders_per_minute / 10;
  for (int i = 0; i < cap; ++i) budget.acquire(Kind::entry);
  const Time spent = t.now;
  try {
    budget.acquire(Kind::entry);
    FAIL() << "an entry held for the minute";
  } catch (const CallBudgetRefused& e) {
    EXPECT_NE(std::string(e.what()).find("order calls a minute on this Zerodha account"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(t.now, spent);
  budget.acquire(Kind::exit);  // the exits' reserve
  EXPECT_LE(t.now - spent, milliseconds(200));
  t.now += seconds(60);
  EXPECT_NO_THROW(budget.acquire(Kind::entry));
}

// Entries asked together past what a second takes, with no exit or cancel anywhere: the ones
// refused name the second's own limit, never exits and cancels that do not exist.
TEST(CallBudgetPriority, EntriesRefusedTogetherNameTheRealReason) {
  CallBudget budget(budgeted_limits("Dhan"), CallBudget::steady(), "Dhan");
  std::mutex mu;
  std::vector<std::string> refusals;
  std::vector<std::thread> entries;
  for (int i = 0; i < budget.limits().orders_per_second + 5; ++i)
    entries.emplace_back([&] {
      try {
        budget.acquire(Kind::entry);
      } catch (const CallBudgetRefused& e) {
        std::lock_guard g(mu);
        refusals.emplace_back(e.what());
      }
    });
  for (auto& t : entries) t.join();
  ASSERT_FALSE(refusals.empty()) << "a second's share and more went in one second";
  for (const auto& text : refusals) {
    EXPECT_EQ(text.find("exits and cancels are using"), std::string::npos) << text;
    EXPECT_NE(text.find("order calls a second on this Dhan account is spent"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmora::brokers
