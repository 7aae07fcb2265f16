#include "analytics/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace velmora::analytics;

namespace {

ClosedTrade trade(double pnl, std::string direction = "buy", double minutes = 0.0, std::string closed_at = "",
                  std::string day = "2026-12-01") {
  ClosedTrade t;
  t.pnl = pnl;
  t.direction = std::move(direction);
  t.holding_minutes = minutes;
  t.closed_at = std::move(closed_at);
  t.day = std::move(day);
  return t;
}

DayStat row_of(std::string day, const std::vector<ClosedTrade>& trades, std::string symbol = "NIFTY",
               std::string broker = "Dhan") {
  DayStat r;
  r.day = std::move(day);
  r.symbol = std::move(symbol);
  r.broker = std::move(broker);
  for (const auto& t : trades) r.add(t);
  return r;
}

TEST(DayStatAdd, CountsEachTradeByItsSignAndDirection) {
  struct Case {
    const char* name;
    std::vector<ClosedTrade> trades;
    DayStat want;
  };
  auto want = [](auto fill) {
    DayStat d;
    fill(d);
    return d;
  };
  const std::vector<Case> cases = {
      {"a long winner", {trade(500, "buy", 30)}, want([](DayStat& d) {
         d.trades = 1, d.wins = 1, d.pnl = 500, d.gross_profit = 500, d.best = 500, d.worst = 500;
         d.holding_minutes = 30, d.long_trades = 1, d.long_wins = 1;
       })},
      {"zero is breakeven yet takes part in best and worst",
       {trade(-100, "sell", 10), trade(0, "sell", 5)},
       want([](DayStat& d) {
         d.trades = 2, d.losses = 1, d.breakeven = 1, d.pnl = -100, d.gross_loss = 100, d.best = 0, d.worst = -100;
         d.holding_minutes = 15, d.short_trades = 2;
       })},
      {"losers only: best is the smaller loss", {trade(-100), trade(-50)}, want([](DayStat& d) {
         d.trades = 2, d.losses = 2, d.pnl = -150, d.gross_loss = 150, d.best = -50, d.worst = -100;
         d.long_trades = 2;
       })},
      {"any direction but exactly buy is short",
       {trade(10, "BUY"), trade(20, "sell"), trade(-5, "")},
       want([](DayStat& d) {
         d.trades = 3, d.wins = 2, d.losses = 1, d.pnl = 25, d.gross_profit = 30, d.gross_loss = 5;
         d.best = 20, d.worst = -5, d.short_trades = 3, d.short_wins = 2;
       })},
  };
  for (const auto& c : cases) {
    DayStat got;
    for (const auto& t : c.trades) got.add(t);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(HoldingMinutes, ReadsIsoTimesAndHoldsZeroOtherwise) {
  struct Case {
    const char* opened;
    const char* closed;
    double minutes;
  };
  const std::vector<Case> cases = {
      {"2026-12-01T09:15:00", "2026-12-01T10:45:30", 90.5},
      {"2026-12-01T09:15:00.250", "2026-12-01T09:15:30.250", 0.5},
      {"2026-12-01T23:59:00", "2026-12-02T00:01:00", 2.0},
      {"2026-12-01 09:15:00", "2026-12-01 09:16:00", 1.0},
      {"2026-12-01T10:00:00", "2026-12-01T09:00:00", 0.0},  // closed before it opened
      {"2026-12-01T10:00:00", "", 0.0},
      {"", "2026-12-01T10:00:00", 0.0},
      {"yesterday morning", "2026-12-01T10:00:00", 0.0},
      {"2026-12-01T09:00:00", "2026-13-45T10:00:00", 0.0},
      {"2026-12-01", "2026-12-02", 0.0},  // dates without a time of day
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(holding_minutes_between(c.opened, c.closed), c.minutes) << c.opened << " -> " << c.closed;
}

TEST(Metrics, WorkedExample) {
  // One day with +500 and -200, the next with -100.
  const std::vector<DayStat> rows = {row_of("2026-12-01", {trade(500), trade(-200)}),
                                     row_of("2026-12-02", {trade(-100)})};
  const Metrics m = compute_metrics(rows);
  struct Figure {
    const char* name;
    std::optional<double> got;
    double want;
    double tolerance;
  };
  const std::vector<Figure> figures = {
      {"total_pnl", m.total_pnl, 200, 1e-9},
      {"total_trades", static_cast<double>(m.total_trades), 3, 0},
      {"wins", static_cast<double>(m.wins), 1, 0},
      {"losses", static_cast<double>(m.losses), 2, 0},
      {"breakeven", static_cast<double>(m.breakeven), 0, 0},
      {"win_rate", m.win_rate, 33.33, 0.005},
      {"avg_win", m.avg_win, 500, 1e-9},
      {"avg_loss", m.avg_loss, 150, 1e-9},
      {"profit_factor", m.profit_factor, 1.667, 0.0005},
      {"expectancy", m.expectancy, 66.67, 0.005},
      {"best_trade", m.best_trade, 500, 1e-9},
      {"worst_trade", m.worst_trade, -200, 1e-9},
      {"max_drawdown", m.max_drawdown, 100, 1e-9},
      {"recovery_factor", m.recovery_factor, 2.0, 1e-9},
      {"sharpe_like", m.sharpe_like, 0.354, 0.0005},
      {"positive_days", static_cast<double>(m.positive_days), 1, 0},
      {"negative_days", static_cast<double>(m.negative_days), 1, 0},
      {"avg_trades_per_day", m.avg_trades_per_day, 1.5, 1e-9},
  };
  for (const auto& f : figures) {
    ASSERT_TRUE(f.got.has_value()) << f.name;
    EXPECT_NEAR(*f.got, f.want, f.tolerance) << f.name;
  }
  EXPECT_EQ(daily_pnl(rows), (std::vector<DayTotal>{{"2026-12-01", 300.0}, {"2026-12-02", -100.0}}));
  EXPECT_EQ(equity_curve(rows),
            (std::vector<EquityPoint>{{"2026-12-01", 300, 300, 0}, {"2026-12-02", -100, 200, -100}}));
}

TEST(Metrics, EmptyWindowGivesZerosAndNoRatios) {
  for (bool complete : {true, false}) {
    const Metrics m = compute_metrics({}, {trade(100, "buy", 0, "2026-12-01T10:00:00")}, complete);
    Metrics want;
    want.streaks_complete = complete;
    EXPECT_EQ(m, want);
    EXPECT_FALSE(m.profit_factor || m.recovery_factor || m.sharpe_like);
  }
  EXPECT_TRUE(daily_pnl({}).empty());
  EXPECT_TRUE(equity_curve({}).empty());
  EXPECT_TRUE(breakdown({}, BreakdownField::symbol).empty());
  EXPECT_EQ(max_drawdown({}), 0.0);
}

TEST(Metrics, RatiosWithoutTheirDenominator) {
  const Metrics only_wins = compute_metrics({row_of("2026-12-01", {trade(100)}), row_of("2026-12-02", {trade(50)})});
  EXPECT_FALSE(only_wins.profit_factor);
  EXPECT_EQ(only_wins.avg_loss, 0.0);
  EXPECT_EQ(only_wins.max_drawdown, 0.0);  // a curve that only rises
  EXPECT_FALSE(only_wins.recovery_factor);
  ASSERT_TRUE(only_wins.sharpe_like);

  const Metrics only_losses = compute_metrics({row_of("2026-12-01", {trade(-100), trade(-20)})});
  ASSERT_TRUE(only_losses.profit_factor);
  EXPECT_EQ(*only_losses.profit_factor, 0.0);
  EXPECT_EQ(only_losses.win_rate, 0.0);
  EXPECT_EQ(only_losses.avg_win, 0.0);
  EXPECT_FALSE(only_losses.sharpe_like);  // one day only
  EXPECT_EQ(only_losses.long_win_rate, 0.0);
  EXPECT_EQ(only_losses.short_win_rate, 0.0);  // no short trades: no division by zero

  const Metrics flat = compute_metrics({row_of("2026-12-01", {trade(70)}), row_of("2026-12-02", {trade(70)}),
                                        row_of("2026-12-03", {trade(30), trade(-30)})});
  EXPECT_TRUE(flat.sharpe_like);  // 70, 70, 0: not all alike
  EXPECT_EQ(flat.positive_days, 2);
  EXPECT_EQ(flat.negative_days, 0);  // a day of exactly 0 is neither
  EXPECT_FALSE(compute_metrics({row_of("2026-12-01", {trade(70)}), row_of("2026-12-02", {trade(70)})}).sharpe_like);
}

TEST(Metrics, DrawdownIsMeasuredOnTheCumulativeCurve) {
  const std::vector<DayTotal> three_losses = {{"a", -5000}, {"b", -5000}, {"c", -5000}};
  EXPECT_EQ(max_drawdown(three_losses), 15000.0);
  EXPECT_EQ(max_drawdown({{"a", 1000}, {"b", -3000}, {"c", 4000}, {"d", -500}}), 3000.0);
  const auto curve = equity_curve({row_of("2026-12-01", {trade(-400)}), row_of("2026-12-02", {trade(600)})});
  ASSERT_EQ(curve.size(), 2u);
  EXPECT_EQ(curve[0].drawdown, -400.0);  // the peak starts at 0
  EXPECT_EQ(curve[1].drawdown, 0.0);
  EXPECT_EQ(curve[1].cumulative, 200.0);
}

// Losing trades inside a day that ends up still draw the curve down.
TEST(Metrics, DrawdownFollowsTheTradesWithinADay) {
  const std::vector<ClosedTrade> day = {
      trade(100, "buy", 0, "2026-12-01T09:20:00"), trade(-50, "buy", 0, "2026-12-01T09:40:00"),
      trade(-50, "buy", 0, "2026-12-01T10:00:00"), trade(-50, "buy", 0, "2026-12-01T10:20:00"),
      trade(200, "buy", 0, "2026-12-01T11:00:00")};
  EXPECT_EQ(trade_drawdown(day), 150.0);
  const Metrics m = compute_metrics({row_of("2026-12-01", day)}, day);
  EXPECT_EQ(m.max_drawdown, 150.0);
  ASSERT_TRUE(m.recovery_factor);
  EXPECT_DOUBLE_EQ(*m.recovery_factor, 150.0 / 150.0);
  // Without the trades the days' curve is all there is.
  EXPECT_EQ(compute_metrics({row_of("2026-12-01", day)}).max_drawdown, 0.0);
}

TEST(Metrics, Streaks) {
  struct Case {
    const char* name;
    std::vector<ClosedTrade> trades;
    std::int64_t wins;
    std::int64_t losses;
  };
  const auto at = [](double pnl, const char* closed_at) { return trade(pnl, "buy", 0, closed_at); };
  const std::vector<Case> cases = {
      {"none", {}, 0, 0},
      {"a breakeven between two wins",
       {at(1, "2026-12-01T10:00"), at(0, "2026-12-01T10:01"), at(2, "2026-12-01T10:02")},
       2,
       0},
      {"a loss between two wins",
       {at(1, "2026-12-01T10:00"), at(-1, "2026-12-01T10:01"), at(2, "2026-12-01T10:02")},
       1,
       1},
      {"breakevens only", {at(0, "2026-12-01T10:00"), at(0, "2026-12-01T10:01")}, 0, 0},
      {"longest runs anywhere",
       {at(-1, "2026-12-01T10:00"), at(-1, "2026-12-01T10:01"), at(5, "2026-12-01T10:02"), at(-1, "2026-12-01T10:03"),
        at(-1, "2026-12-01T10:04"), at(-1, "2026-12-01T10:05")},
       1,
       3},
      {"sorted by closing time first",
       {at(1, "2026-12-01T10:00"), at(-1, "2026-12-01T10:03"), at(2, "2026-12-01T10:02")},
       2,
       1},
      {"a trade without closing time sorts by its day",
       {at(1, "2026-12-03T10:00"), trade(-1, "buy", 0, "", "2026-12-01"), at(2, "2026-12-02T10:00")},
       2,
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streaks(c.trades), std::make_pair(c.wins, c.losses)) << c.name;
    const Metrics m = compute_metrics({row_of("2026-12-01", {trade(1)})}, c.trades);
    EXPECT_EQ(m.max_consecutive_wins, c.wins) << c.name;
    EXPECT_EQ(m.max_consecutive_losses, c.losses) << c.name;
  }
}

TEST(Breakdown, GroupsSortsBestFirstAndNamesTheEmptyKey) {
  const std::vector<DayStat> rows = {
      row_of("2026-12-01", {trade(100)}, "BANKNIFTY", "Dhan"),
      row_of("2026-12-01", {trade(-300)}, "NIFTY", ""),
      row_of("2026-12-02", {trade(200), trade(-50)}, "BANKNIFTY", "Zerodha"),
      row_of("2026-12-02", {trade(250)}, "SENSEX", "Dhan"),
      row_of("2026-12-03", {trade(250)}, "MIDCPNIFTY", "Dhan"),
  };
  EXPECT_EQ(breakdown(rows, BreakdownField::symbol),
            (std::vector<BreakdownRow>{{"BANKNIFTY", 3, 2, 1, 250},
                                       {"SENSEX", 1, 1, 0, 250},  // ties keep their first appearance
                                       {"MIDCPNIFTY", 1, 1, 0, 250},
                                       {"NIFTY", 1, 0, 1, -300}}));
  EXPECT_EQ(breakdown(rows, BreakdownField::broker),
            (std::vector<BreakdownRow>{{"Dhan", 3, 3, 0, 600}, {"Zerodha", 2, 1, 1, 150}, {"--", 1, 0, 1, -300}}));
}

}  // namespace
