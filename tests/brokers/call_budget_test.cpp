// An account's call budget spaces calls so that no window of a broker's limits is ever exceeded,
// and makes no call wait longer than its windows need.

#include "brokers/call_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmora::brokers {
namespace {

using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

// The most entries of `at` (sorted) inside any span.
int busiest(const std::vector<Time>& at, std::chrono::steady_clock::duration span) {
  int most = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    while (at[i] - at[from] >= span) ++from;
    most = std::max(most, static_cast<int>(i - from + 1));
  }
  return most;
}

TEST(CallBudget, NoWindowOfTheLimitsIsExceeded) {
  struct Row {
    const char* name;
    const char* broker;
    CallBudget::Kind kind;
    int calls;
  } rows[] = {
      {"Dhan reads", "Dhan", CallBudget::Kind::read, 50},
      {"Dhan entries, all a minute lets them have", "Dhan", CallBudget::Kind::entry, 180},
      {"Dhan exits", "Dhan", CallBudget::Kind::exit, 60},
      {"Zerodha entries", "Zerodha", CallBudget::Kind::entry, 40},
      {"an unlisted broker's reads", "SomeBroker", CallBudget::Kind::read, 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Time now{};
    CallBudget budget(budgeted_limits(row.broker), {[&] { return now; }, [&](auto d) { now += d; }});
    std::vector<Time> at;
    for (int i = 0; i < row.calls; ++i) {
      budget.acquire(row.kind);
      at.push_back(now);
    }
    const CallLimits published = published_limits(row.broker);
    const CallLimits own = budget.limits();
    // Spread over each second: never two calls closer than its share of the second.
    const int per_second = row.kind == CallBudget::Kind::read ? own.reads_per_second : own.orders_per_second;
    const auto share = std::chrono::steady_clock::duration(seconds(1)) / per_second;
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], share);
    if (row.kind == CallBudget::Kind::read) {
      EXPECT_LE(busiest(at, seconds(1)), own.reads_per_second);
      EXPECT_LE(own.reads_per_second, published.reads_per_second);
      // No needless wait: each second takes its full share.
      EXPECT_LT(at.back(), Time{} + seconds(row.calls / own.reads_per_second + 1));
    } else {
      EXPECT_LE(busiest(at, seconds(1)), own.orders_per_second);
      EXPECT_LE(busiest(at, seconds(60)), own.orders_per_minute);
      EXPECT_LE(own.orders_per_second, published.orders_per_second);
      EXPECT_LE(own.orders_per_minute, published.orders_per_minute);
      // No needless wait: each second takes its full share.
      EXPECT_LT(at.back(), Time{} + seconds(row.calls / own.orders_per_second + 1));
    }
  }
}

TEST(CallBudget, ReadsAndOrderCallsAreCountedApart) {
  Time now{};
  CallBudget budget(budgeted_limits("Dhan"), {[&] { return now; }, [&](auto d) { now += d; }});
  for (int i = 0; i < budget.limits().reads_per_second; ++i) budget.acquire(CallBudget::Kind::read);
  const Time after_reads = now;
  EXPECT_LT(after_reads, Time{} + seconds(1));
  budget.acquire(CallBudget::Kind::entry);  // the reads spent nothing of the orders' share
  EXPECT_EQ(now, after_reads);
  budget.acquire(CallBudget::Kind::read);
  EXPECT_EQ(now, Time{} + seconds(1));
}

TEST(CallBudget, OneBudgetPerAccount) {
  EXPECT_EQ(account_budget("Dhan", "host|1"), account_budget("Dhan", "host|1"));
  EXPECT_NE(account_budget("Dhan", "host|1"), account_budget("Dhan", "host|2"));
}

}  // namespace
}  // namespace velmora::brokers
