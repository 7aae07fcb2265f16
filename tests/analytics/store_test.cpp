#include "analytics/store.h"
#include "analytics/metrics.h"
#include "analytics_fixture.h"
#include "fakes/ledger_seed.h"
#include "fakes/zone_guard.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace velmora::analytics;
using velmora::analytics::testing::Leg;
using velmora::analytics::testing::TempLedger;
using velmora::analytics::testing::filter_of;

namespace {

constexpr const char* TODAY = "2026-12-14";

// The stamps these tests write are India's wall times; the machine runs on India's clock unless a
// test sets another zone.
class IndiaWallClock : public ::testing::Environment {
 public:
  void SetUp() override { zone_ = std::make_unique<velmora::fakes::ZoneGuard>("IST-5:30"); }
  void TearDown() override { zone_.reset(); }

 private:
  std::unique_ptr<velmora::fakes::ZoneGuard> zone_;
};
[[maybe_unused]] auto* const india_wall_clock = ::testing::AddGlobalTestEnvironment(new IndiaWallClock);

std::set<std::string> ids_of(const std::vector<ClosedTrade>& trades) {
  std::set<std::string> out;
  for (const auto& t : trades) out.insert(t.trade_id);
  return out;
}

const DayStat* find_row(const std::vector<DayStat>& rows, const std::string& day, const std::string& account) {
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const DayStat& r) { return r.day == day && r.account_key == account; });
  return it == rows.end() ? nullptr : &*it;
}

TEST(ShiftDay, MovesAcrossMonthsAndYearsAndRefusesNonDates) {
  EXPECT_EQ(shift_day("2026-12-14", -90), "2026-09-15");
  EXPECT_EQ(shift_day("2026-03-01", -1), "2026-02-28");
  EXPECT_EQ(shift_day("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(shift_day("2026-12-31", 1), "2027-01-01");
  for (const char* bad : {"", "2026-12-1", "2026-02-30", "14/12/2026", "2026-12-14T10:00"})
    EXPECT_THROW(shift_day(bad, 1), std::invalid_argument) << bad;
}

TEST(RollUp, OneRowPerDayBookAccountAndSymbolSplitAtMidnight) {
  TempLedger db;
  db.add(Leg("late").closed("2026-12-10T23:59:00.000").gain(100));
  db.add(Leg("early").closed("2026-12-11T00:01:00.000").gain(-50));
  db.add(Leg("same-row").closed("2026-12-10T15:00:00.000").gain(-20).dir("sell"));
  db.add(Leg("other-account").closed("2026-12-10T11:00:00.000").gain(0).account("Dhan:C2"));
  db.add(Leg("live-book").closed("2026-12-10T11:00:00.000").gain(10).book("live"));
  db.add(Leg("scalper").closed("2026-12-10T11:00:00.000").gain(10).app("pintrel"));
  db.add(Leg("still-open").closed("").gain(5).state("open"), 0);
  db.add(Leg("no-closing-time").closed("").gain(5));
  db.add(Leg("before-window").closed("2026-09-14T10:00:00.000").gain(7));
  db.add(Leg("opened-before-window").closed("2026-09-15T10:00:00.000").gain(9).opened("2026-09-01T10:00:00.000"));

  EXPECT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, TODAY), 5);
  const auto first = db.all_rows();
  ASSERT_EQ(first.size(), 5u);

  const DayStat* late_day = nullptr;
  for (const auto& r : first)
    if (r.day == "2026-12-10" && r.account_key == "Dhan:C1" && r.mode == "paper") late_day = &r;
  ASSERT_NE(late_day, nullptr);
  EXPECT_EQ(late_day->trades, 2);
  EXPECT_EQ(late_day->pnl, 80.0);
  EXPECT_EQ(late_day->best, 100.0);
  EXPECT_EQ(late_day->worst, -20.0);
  EXPECT_EQ(late_day->long_trades, 1);
  EXPECT_EQ(late_day->short_trades, 1);
  EXPECT_DOUBLE_EQ(late_day->holding_minutes, 884.0 + 345.0);
  EXPECT_EQ(late_day->broker, "Dhan");
  EXPECT_EQ(late_day->client_id, "C1");
  EXPECT_EQ(late_day->app_type, "wendrel");

  const DayStat* next_day = find_row(first, "2026-12-11", "Dhan:C1");
  ASSERT_NE(next_day, nullptr);
  EXPECT_EQ(next_day->pnl, -50.0);
  EXPECT_EQ(next_day->holding_minutes, 0.0);  // closed before its 09:15 opening: holds nothing
  const DayStat* zero = find_row(first, "2026-12-10", "Dhan:C2");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->breakeven, 1);
  EXPECT_NE(find_row(first, "2026-09-15", "Dhan:C1"), nullptr);
  EXPECT_EQ(find_row(first, "2026-09-14", "Dhan:C1"), nullptr);

  // Twice in a row: the same count and the same rows.
  EXPECT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, TODAY), 5);
  EXPECT_EQ(db.all_rows(), first);
  EXPECT_EQ(db.store().roll_up("nobody", DETAIL_RETENTION_DAYS, TODAY), 0);
}

// The ledger's stamps are India's wall time; the day a trade counts for is India's, so a trade
// closed at 00:30 in India on the 15th belongs to the 15th whatever the machine's clock says.
TEST(RollUp, ATradeCountsForIndiasDayOnAnyMachineClock) {
  const char* late = "2026-12-14T23:50:00.000";
  const char* early = "2026-12-15T00:30:00.000";
  for (const char* machine_zone : {"IST-5:30", "UTC0", "XST5", "JST-9", "America/New_York"}) {
    SCOPED_TRACE(machine_zone);
    velmora::fakes::ZoneGuard zone(machine_zone);
    TempLedger db;
    db.add(Leg("late").closed(late).gain(100).opened(late));
    db.add(Leg("early").closed(early).gain(-40).opened(early));
    ASSERT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, "2026-12-15"), 2);
    const auto rows = db.all_rows();
    const DayStat* d14 = find_row(rows, "2026-12-14", "Dhan:C1");
    const DayStat* d15 = find_row(rows, "2026-12-15", "Dhan:C1");
    ASSERT_NE(d14, nullptr);
    ASSERT_NE(d15, nullptr);
    EXPECT_EQ(d14->pnl, 100.0);
    EXPECT_EQ(d15->pnl, -40.0);
    EXPECT_EQ(rows.size(), 2u);

    const auto on_15th = db.store().detail(filter_of("wendrel"), "2026-12-15", "2026-12-15");
    EXPECT_EQ(ids_of(on_15th), std::set<std::string>{"early"});
    EXPECT_EQ(db.store().earliest_detail_day("wendrel"), "2026-12-14");
  }
}

// Rows once keyed by the machine's wall day are replaced by India's when the window is rolled up
// again: no trade counts on two days.
TEST(RollUp, ARowOfADayItsTradesNoLongerFallOnIsReplaced) {
  velmora::fakes::ZoneGuard zone("UTC0");
  TempLedger db;
  db.add(Leg("a").closed("2026-12-15T00:30:00.000").gain(70));  // 19:00 on the 14th on the machine
  // The row an earlier roll-up wrote from the wall day.
  db.ledger().conn().exec(
      "INSERT INTO analytics_daily (day, app_type, mode, account_key, symbol, trades, pnl) "
      "VALUES ('2026-12-14', 'wendrel', 'paper', 'Dhan:C1', 'NIFTY24D1924000CE', 1, 70)");
  ASSERT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, "2026-12-15"), 1);
  const auto rows = db.all_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].day, "2026-12-15");
  EXPECT_EQ(rows[0].pnl, 70.0);
}

TEST(RollUp, KeepsARowWhoseTradesLeftTheWindow) {
  TempLedger db;
  db.add(Leg("a").closed("2026-09-01T10:00:00.000").gain(40));
  ASSERT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, "2026-09-02"), 1);
  // Long after, the day is out of the window: nothing rewrites or deletes its row.
  EXPECT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, TODAY), 0);
  const auto rows = db.all_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pnl, 40.0);
}

TEST(RollUp, AStoredTradeThatDoesNotReadFailsTheRollUp) {
  TempLedger db;
  db.add(Leg("good").closed("2026-12-10T10:00:00.000").gain(1));
  db.add(Leg("bad").closed("2026-12-10T11:00:00.000").gain(1));
  for (const char* doc : {"not json", "[1, 2]", R"({"realized_pnl": "lots", "symbol": "X"})"}) {
    SQLite::Statement st(db.ledger().conn(), "UPDATE trades SET json = ? WHERE id = 'bad'");
    st.bind(1, doc);
    st.exec();
    EXPECT_THROW(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, TODAY), velmora::engine::RecordError) << doc;
    EXPECT_TRUE(db.all_rows().empty()) << doc;
  }
}

TEST(Prune, NinetyDaysStayNinetyOneGoOnlyWhenTheirDayIsRolledUp) {
  struct Case {
    const char* name;
    int days_ago;
    const char* rolled_by;  // the tool whose row the day has, or none
    bool kept;
  };
  const std::vector<Case> cases = {
      {"90 days, rolled up", 90, "wendrel", true},
      {"91 days, rolled up", 91, "wendrel", false},
      {"91 days, no row", 91, nullptr, true},
      {"91 days, a row of the other tool only", 91, "pintrel", true},
      {"200 days, rolled up", 200, "wendrel", false},
  };
  for (const auto& c : cases) {
    TempLedger db;
    const std::string day = shift_day(TODAY, -c.days_ago);
    db.add(Leg("old").closed(day + "T11:00:00.000").gain(25), 2);
    db.add(Leg("recent").closed(std::string(TODAY) + "T10:00:00.000").gain(5));
    if (c.rolled_by) {
      db.add(Leg("marker").closed(day + "T12:00:00.000").gain(1).account("Dhan:C9").app(c.rolled_by));
      // Rolled up on the day itself, while the day was still in the window (today's leg comes along).
      ASSERT_EQ(db.store().roll_up(c.rolled_by, 0, day), c.rolled_by == std::string("wendrel") ? 3 : 1) << c.name;
    }
    const auto orders_before = db.orders_held();
    const int pruned = db.store().prune_detail("wendrel", DETAIL_RETENTION_DAYS, TODAY);
    const bool marker_goes = !c.kept && c.rolled_by == std::string("wendrel");
    EXPECT_EQ(pruned, c.kept ? 0 : 1 + (marker_goes ? 1 : 0)) << c.name;
    EXPECT_EQ(db.holds("old"), c.kept) << c.name;
    EXPECT_TRUE(db.holds("recent")) << c.name;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM orders WHERE trade_id = 'old'"), c.kept ? 3 : 0) << c.name;
    EXPECT_EQ(db.orders_held(), orders_before - (c.kept ? 0 : 3) - (marker_goes ? 2 : 0)) << c.name;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM orders WHERE trade_id NOT IN (SELECT id FROM trades)"), 0) << c.name;
  }
}

TEST(Prune, ATradeClosedAfterItsDaysLastRollUpIsCountedBeforeItGoes) {
  TempLedger db;
  const std::string day = "2026-09-01";
  db.add(Leg("morning").closed(day + "T10:00:00.000").gain(100));
  ASSERT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, day), 1);  // the start of that day
  db.add(Leg("afternoon").closed(day + "T15:00:00.000").gain(-30).dir("sell"));
  // The tool is not opened again for 91 days.
  EXPECT_EQ(db.store().prune_detail("wendrel", DETAIL_RETENTION_DAYS, shift_day(day, 91)), 2);
  const auto rows = db.all_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trades, 2);
  EXPECT_EQ(rows[0].pnl, 70.0);
  EXPECT_EQ(rows[0].losses, 1);
  EXPECT_EQ(rows[0].gross_loss, 30.0);
  EXPECT_EQ(rows[0].short_trades, 1);
  EXPECT_EQ(db.trades_held(), 0);
  EXPECT_EQ(db.orders_held(), 0);
}

TEST(Prune, AFailureMidwayChangesNothing) {
  TempLedger db;
  const std::string day = "2026-09-01";
  db.add(Leg("first").closed(day + "T10:00:00.000").gain(100));
  ASSERT_EQ(db.store().roll_up("wendrel", DETAIL_RETENTION_DAYS, day), 1);
  db.add(Leg("second").closed(day + "T11:00:00.000").gain(-40));
  db.add(Leg("third").closed(day + "T12:00:00.000").gain(15));
  db.ledger().conn().exec(
      "CREATE TRIGGER refuse_second BEFORE DELETE ON trades WHEN OLD.id = 'second' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto rows_before = db.all_rows();
  ASSERT_EQ(rows_before.size(), 1u);
  const auto trades_before = db.trades_held();
  const auto orders_before = db.orders_held();

  EXPECT_THROW(db.store().prune_detail("wendrel", DETAIL_RETENTION_DAYS, TODAY), SQLite::Exception);
  EXPECT_EQ(db.all_rows(), rows_before);  // the day's fresh roll-up went back with the deletes
  EXPECT_EQ(db.trades_held(), trades_before);
  EXPECT_EQ(db.orders_held(), orders_before);
  EXPECT_TRUE(db.holds("first"));

  db.ledger().conn().exec("DROP TRIGGER refuse_second");
  EXPECT_EQ(db.store().prune_detail("wendrel", DETAIL_RETENTION_DAYS, TODAY), 3);
  ASSERT_EQ(db.all_rows().size(), 1u);
  EXPECT_EQ(db.all_rows()[0].trades, 3);
  EXPECT_EQ(db.all_rows()[0].pnl, 75.0);
}

TEST(Prune, OnlyClosedTradesWithAClosingTimeEverGo) {
  TempLedger db;
  const std::string day = "2025-12-01";
  db.add(Leg("closed").closed(day + "T10:00:00.000").gain(10));
  ASSERT_EQ(db.store().roll_up("wendrel", 0, day), 1);
  db.add(Leg("open-a-year").closed("").state("open").opened(day + "T09:20:00.000"), 0);
  db.add(Leg("closing").closed("").state("closing").opened(day + "T09:20:00.000"), 0);
  db.add(Leg("rejected").closed(day + "T10:30:00.000").state("rejected"), 0);
  db.add(Leg("cancelled").closed(day + "T10:40:00.000").state("cancelled"), 0);
  db.add(Leg("closed-no-time").closed("").opened(day + "T09:30:00.000"));

  EXPECT_EQ(db.store().prune_detail("wendrel", DETAIL_RETENTION_DAYS, TODAY), 1);
  EXPECT_FALSE(db.holds("closed"));
  for (const char* id : {"open-a-year", "closing", "rejected", "cancelled", "closed-no-time"})
    EXPECT_TRUE(db.holds(id)) << id;
  EXPECT_EQ(db.all_rows()[0].trades, 1);
}

TEST(Detail, FiltersOrderAndTheLimitBeforeTheFilters) {
  TempLedger db;
  db.add(Leg("a").closed("2026-12-01T10:00:00.000").gain(1).opened("2026-11-20T09:00:00.000"));
  db.add(Leg("b").closed("2026-12-03T10:00:00.000").gain(2).sym("BANKNIFTY"));
  db.add(Leg("c").closed("2026-12-02T10:00:00.000").gain(3).account("Dhan:C2"));
  db.add(Leg("d").closed("2026-12-02T11:00:00.000").gain(4).book("live"));
  db.add(Leg("e").closed("2026-12-02T12:00:00.000").gain(5).app("pintrel"));
  db.add(Leg("f").closed("2026-12-05T10:00:00.000").gain(6));  // after the window
  db.add(Leg("g").closed("").gain(7).state("open").opened("2026-12-02T09:00:00.000"), 0);
  auto& store = db.store();
  const std::string first = "2026-11-30", last = "2026-12-04";

  const auto all = store.detail(filter_of("wendrel"), first, last);
  std::vector<std::string> order;
  for (const auto& t : all) order.push_back(t.trade_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "c", "a"}));  // newest closed first
  EXPECT_DOUBLE_EQ(all.back().holding_minutes, 11 * 24 * 60 + 60);

  struct Case {
    const char* name;
    StatFilter filter;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"every tool", {}, {"a", "b", "c", "d", "e"}},
      {"a symbol", filter_of("wendrel", "", "BANKNIFTY"), {"b"}},
      {"an account", filter_of("wendrel", "", "", "Dhan:C2"), {"c"}},
      {"a book", filter_of("wendrel", "live"), {"d"}},
      {"the other tool", filter_of("pintrel"), {"e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(store.detail(c.filter, first, last)), c.ids) << c.name;

  // The limit takes the most recently opened first (f, then b, e, d, c at 09:15) and filters after.
  EXPECT_EQ(ids_of(store.detail(filter_of("wendrel"), first, last, 2)), (std::set<std::string>{"b"}));
  EXPECT_TRUE(store.detail(filter_of("wendrel", "", "NIFTY24D1924000CE"), first, last, 2).empty());
}

TEST(ClosedTrades, TheStoredDocumentReadsAsTheLedgerTradeConverts) {
  struct Case {
    const char* name;
    void (*change)(velmora::engine::Trade&);
  };
  const std::vector<Case> cases = {
      {"as saved", [](velmora::engine::Trade&) {}},
      {"no prices yet", [](velmora::engine::Trade& t) { t.entry_price.reset(), t.exit_price.reset(); }},
      {"escaped texts", [](velmora::engine::Trade& t) { t.symbol = "NIFTY \"W\" \u20b9\\"; t.last_exit_reason = ""; }},
      {"a sell of a large size", [](velmora::engine::Trade& t) { t.direction = "sell", t.quantity = 1'800'000; }},
      {"a loss held overnight",
       [](velmora::engine::Trade& t) { t.realized_pnl = -1234.5, t.opened_at = "2026-12-01T15:20:00.000"; }},
  };
  for (const auto& c : cases) {
    TempLedger db;
    auto t = db.add(Leg("x").closed("2026-12-02T09:40:00.000").gain(250));
    c.change(t);
    db.ledger().save_trade(seed_key(), t);
    const auto held = db.store().detail({}, "2026-11-01", "2026-12-31");
    ASSERT_EQ(held.size(), 1u) << c.name;
    EXPECT_EQ(held[0], to_closed_trade(t)) << c.name;
    EXPECT_EQ(held[0].day, "2026-12-02") << c.name;
  }
  velmora::engine::Trade unclosed;
  unclosed.opened_at = "2026-12-03T09:15:00";
  unclosed.realized_pnl = 12;
  const auto c = to_closed_trade(unclosed);
  EXPECT_EQ(c.day, "2026-12-03");  // the opening day when there is no closing time
  EXPECT_EQ(c.holding_minutes, 0.0);
  EXPECT_EQ(c.pnl, 12.0);
}

TEST(EarliestDetailDay, TheFirstClosingDayStillHeld) {
  TempLedger db;
  db.add(Leg("open").closed("").state("open").opened("2026-01-01T09:00:00.000"), 0);
  EXPECT_EQ(db.store().earliest_detail_day(std::nullopt), "");
  db.add(Leg("w").closed("2026-11-02T10:00:00.000"));
  db.add(Leg("p").closed("2026-10-05T10:00:00.000").app("pintrel"));
  EXPECT_EQ(db.store().earliest_detail_day(std::nullopt), "2026-10-05");
  EXPECT_EQ(db.store().earliest_detail_day(std::string("wendrel")), "2026-11-02");
  EXPECT_EQ(db.store().earliest_detail_day(std::string("")), "2026-10-05");
}

TEST(Scope, EveryReadAndWriteKeepsToTheSignedInAccounts) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> keys;
    std::set<std::string> accounts;
  };
  const std::vector<Case> cases = {
      {"unscoped", std::nullopt, {"Dhan:C1", "Dhan:C2"}},
      {"one account", std::vector<std::string>{"Dhan:C2"}, {"Dhan:C2"}},
      {"no accounts", std::vector<std::string>{}, {}},
  };
  for (const auto& c : cases) {
    TempLedger db([keys = c.keys] { return keys; });
    db.add(Leg("one").closed("2026-09-01T10:00:00.000").sym("NIFTY"));
    db.add(Leg("two").closed("2026-09-01T10:00:00.000").sym("SENSEX").account("Dhan:C2"));
    db.store().roll_up("wendrel", 0, "2026-09-01");
    std::set<std::string> rows, detail;
    for (const auto& r : db.all_rows()) rows.insert(r.account_key);
    for (const auto& t : db.store().detail({}, "2026-09-01", "2026-09-01")) detail.insert(t.account_key);
    EXPECT_EQ(rows, c.accounts) << c.name;
    EXPECT_EQ(detail, c.accounts) << c.name;
    EXPECT_EQ(db.store().symbols(std::string("wendrel")).size(), c.accounts.size()) << c.name;
    EXPECT_EQ(db.store().earliest_detail_day(std::nullopt).empty(), c.accounts.empty()) << c.name;
    EXPECT_EQ(db.store().prune_detail("wendrel", DETAIL_RETENTION_DAYS, TODAY), static_cast<int>(c.accounts.size()))
        << c.name;
    EXPECT_EQ(db.trades_held(), 2 - static_cast<std::int64_t>(c.accounts.size())) << c.name;
  }
}

TEST(Summary, RollsUpThenReadsTheWindowAndTellsWhetherTheStreaksAreWhole) {
  TempLedger db;
  db.add(Leg("w1").closed("2026-12-01T10:00:00.000").gain(500));
  db.add(Leg("w2").closed("2026-12-01T11:00:00.000").gain(-200).sym("BANKNIFTY"));
  db.add(Leg("w3").closed("2026-12-02T10:00:00.000").gain(-100));
  db.add(Leg("p1").closed("2026-12-02T12:00:00.000").gain(40).app("pintrel"));

  const Summary s = build_summary(db.store(), {"wendrel"}, "2026-12-01", "2026-12-14", filter_of("wendrel"), TODAY);
  EXPECT_EQ(s.metrics.total_trades, 3);
  EXPECT_EQ(s.metrics.total_pnl, 200.0);
  EXPECT_EQ(s.metrics.max_consecutive_losses, 2);
  EXPECT_TRUE(s.metrics.streaks_complete);
  EXPECT_EQ(s.detail_from, "2026-12-01");
  EXPECT_EQ(s.daily, (std::vector<DayTotal>{{"2026-12-01", 300.0}, {"2026-12-02", -100.0}}));
  EXPECT_EQ(s.equity.size(), 2u);
  ASSERT_EQ(s.by_symbol.size(), 2u);
  EXPECT_EQ(s.by_symbol.front().pnl, 400.0);
  EXPECT_EQ(s.by_broker, (std::vector<BreakdownRow>{{"Dhan", 3, 1, 2, 200.0}}));
  EXPECT_EQ(ids_of(s.trades), (std::set<std::string>{"w1", "w2", "w3"}));
  EXPECT_EQ(s.trades.front().trade_id, "w3");

  const auto map = s.to_json();
  for (const char* key : {"metrics", "equity", "daily", "by_symbol", "by_broker", "trades", "detail_from", "start", "end"})
    EXPECT_TRUE(map.contains(key)) << key;
  EXPECT_EQ(map["start"], "2026-12-01");
  EXPECT_EQ(map["end"], "2026-12-14");
  EXPECT_TRUE(map["metrics"]["profit_factor"].is_number());

  // The shell's page: both tools rolled up, every tool read.
  const Summary every = build_summary(db.store(), {"wendrel", "pintrel"}, "2026-12-01", "2026-12-14", {}, TODAY);
  EXPECT_EQ(every.metrics.total_trades, 4);

  struct Window {
    const char* start;
    bool complete;
  };
  for (const Window w : {Window{"2026-11-30", false}, Window{"2026-12-01", true}, Window{"2026-12-02", true}}) {
    EXPECT_EQ(build_summary(db.store(), {"wendrel"}, w.start, "2026-12-14", filter_of("wendrel"), TODAY)
                  .metrics.streaks_complete,
              w.complete)
        << w.start;
  }
}

TEST(Summary, AnEmptyLedgerGivesAnEmptyCompleteWindow) {
  TempLedger db;
  const Summary s = build_summary(db.store(), {"wendrel"}, "2026-11-01", "2026-11-30", filter_of("wendrel"), TODAY);
  Metrics zero;
  EXPECT_EQ(s.metrics, zero);
  EXPECT_TRUE(s.metrics.streaks_complete);
  EXPECT_TRUE(s.equity.empty() && s.daily.empty() && s.by_symbol.empty() && s.by_broker.empty() && s.trades.empty());
  EXPECT_EQ(s.detail_from, "");
  EXPECT_TRUE(s.to_json()["metrics"]["sharpe_like"].is_null());
}

}  // namespace
