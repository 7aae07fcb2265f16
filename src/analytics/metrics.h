#pragma once

// The headline figures, curves and breakdowns of one window of trading, computed from the daily rows
// (every figure but the two streaks) and the trade detail (the streaks). The functions are pure; only
// `build_summary` touches the store.

#include "analytics/store.h"
#include "engine/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::analytics {

// None for a ratio that has no denominator (no losing trade, no drawdown, fewer than two days).
struct Metrics {
  double total_pnl = 0.0;
  std::int64_t total_trades = 0;
  std::int64_t wins = 0;
  std::int64_t losses = 0;
  std::int64_t breakeven = 0;
  double win_rate = 0.0;
  double avg_win = 0.0;
  double avg_loss = 0.0;
  std::optional<double> profit_factor;
  double expectancy = 0.0;
  double best_trade = 0.0;
  double worst_trade = 0.0;
  double max_drawdown = 0.0;
  double avg_holding_minutes = 0.0;
  std::int64_t long_trades = 0;
  std::int64_t short_trades = 0;
  double long_win_rate = 0.0;
  double short_win_rate = 0.0;
  std::int64_t max_consecutive_wins = 0;
  std::int64_t max_consecutive_losses = 0;
  double avg_trades_per_day = 0.0;
  std::optional<double> recovery_factor;
  std::optional<double> sharpe_like;
  std::int64_t positive_days = 0;
  std::int64_t negative_days = 0;
  bool streaks_complete = true;

  bool operator==(const Metrics&) const = default;
  // The fields by name, in field order; a figure that is none is null.
  engine::Json to_json() const;
};

using DayTotal = std::pair<std::string, double>;  // (day, that day's P&L)

struct EquityPoint {
  std::string day;
  double pnl = 0.0;
  double cumulative = 0.0;
  double drawdown = 0.0;  // the running total minus its running peak: 0 or negative

  bool operator==(const EquityPoint&) const = default;
  engine::Json to_json() const;
};

struct BreakdownRow {
  std::string key;  // the symbol or broker name, "--" when empty
  std::int64_t trades = 0;
  std::int64_t wins = 0;
  std::int64_t losses = 0;
  double pnl = 0.0;

  bool operator==(const BreakdownRow&) const = default;
  engine::Json to_json() const;
};

enum class BreakdownField { symbol, broker };

Metrics compute_metrics(const std::vector<DayStat>& rows, const std::vector<ClosedTrade>& detail = {},
                        bool streaks_complete = true);
std::vector<DayTotal> daily_pnl(const std::vector<DayStat>& rows);
std::vector<EquityPoint> equity_curve(const std::vector<DayStat>& rows);
double max_drawdown(const std::vector<DayTotal>& daily);
// The deepest fall of the running total over the trades in closing order (the peak starts at 0).
double trade_drawdown(const std::vector<ClosedTrade>& trades);
std::optional<double> sharpe_like(const std::vector<double>& daily_totals);
// (longest win run, longest loss run) in closing order; a trade of exactly 0 changes neither run.
std::pair<std::int64_t, std::int64_t> streaks(const std::vector<ClosedTrade>& trades);
std::vector<BreakdownRow> breakdown(const std::vector<DayStat>& rows, BreakdownField field);

// The one object the analytics screens receive for a window.
struct Summary {
  Metrics metrics;
  std::vector<EquityPoint> equity;
  std::vector<DayTotal> daily;
  std::vector<BreakdownRow> by_symbol;
  std::vector<BreakdownRow> by_broker;
  std::vector<ClosedTrade> trades;  // newest closed first
  std::string detail_from;          // earliest closing day still held as detail, or empty
  std::string start;
  std::string end;

  // The map with the keys metrics, equity, daily, by_symbol, by_broker, trades, detail_from, start, end.
  engine::Json to_json() const;
};

engine::Json to_json(const ClosedTrade& trade);

// Rolls each of `roll_up_apps` up, then reads the window [start, end] (ISO dates, both included) with
// the filters and builds the summary. Blocks on the database: screens call it on a worker. Store
// failures propagate. `today` is for the roll-up, empty for India's date today.
Summary build_summary(AnalyticsStore& store, const std::vector<std::string>& roll_up_apps, const std::string& start,
                      const std::string& end, const StatFilter& filter = {}, const std::string& today = {});

}  // namespace velmora::analytics
