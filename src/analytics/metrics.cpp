#include "analytics/metrics.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace velmora::analytics {

namespace {

double ratio(double num, double den) { return den != 0.0 ? num / den : 0.0; }

engine::Json opt(const std::optional<double>& v) { return v ? engine::Json(*v) : engine::Json(); }

}  // namespace

std::vector<DayTotal> daily_pnl(const std::vector<DayStat>& rows) {
  std::map<std::string, double> by_day;
  for (const auto& r : rows) by_day[r.day] += r.pnl;
  return {by_day.begin(), by_day.end()};
}

std::vector<EquityPoint> equity_curve(const std::vector<DayStat>& rows) {
  std::vector<EquityPoint> out;
  double running = 0.0, peak = 0.0;
  for (const auto& [day, total] : daily_pnl(rows)) {
    running += total;
    peak = std::max(peak, running);
    out.push_back({day, total, running, running - peak});
  }
  return out;
}

double max_drawdown(const std::vector<DayTotal>& daily) {
  double running = 0.0, peak = 0.0, deepest = 0.0;
  for (const auto& [day, total] : daily) {
    running += total;
    peak = std::max(peak, running);
    deepest = std::max(deepest, peak - running);
  }
  return deepest;
}

namespace {

// The trades in closing order (the day for one without a closing time), ties kept as given.
std::vector<const ClosedTrade*> closing_order(const std::vector<ClosedTrade>& trades) {
  std::vector<const ClosedTrade*> ordered;
  ordered.reserve(trades.size());
  for (const auto& t : trades) ordered.push_back(&t);
  const auto key = [](const ClosedTrade* t) -> const std::string& {
    return t->closed_at.empty() ? t->day : t->closed_at;
  };
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const ClosedTrade* a, const ClosedTrade* b) { return key(a) < key(b); });
  return ordered;
}

}  // namespace

double trade_drawdown(const std::vector<ClosedTrade>& trades) {
  double running = 0.0, peak = 0.0, deepest = 0.0;
  for (const auto* t : closing_order(trades)) {
    running += t->pnl;
    peak = std::max(peak, running);
    deepest = std::max(deepest, peak - running);
  }
  return deepest;
}

std::optional<double> sharpe_like(const std::vector<double>& totals) {
  if (totals.size() < 2) return std::nullopt;
  double sum = 0.0;
  for (double t : totals) sum += t;
  const double n = static_cast<double>(totals.size());
  const double mean = sum / n;
  double squares = 0.0;
  for (double t : totals) squares += (t - mean) * (t - mean);
  const double sd = std::sqrt(squares / (n - 1.0));
  if (sd == 0.0) return std::nullopt;
  return mean / sd;
}

std::pair<std::int64_t, std::int64_t> streaks(const std::vector<ClosedTrade>& trades) {
  const auto ordered = closing_order(trades);
  std::int64_t win_run = 0, loss_run = 0, best_win = 0, best_loss = 0;
  for (const auto* t : ordered) {
    if (t->is_win()) {
      ++win_run;
      loss_run = 0;
    } else if (t->is_loss()) {
      ++loss_run;
      win_run = 0;
    }
    best_win = std::max(best_win, win_run);
    best_loss = std::max(best_loss, loss_run);
  }
  return {best_win, best_loss};
}

std::vector<BreakdownRow> breakdown(const std::vector<DayStat>& rows, BreakdownField field) {
  std::vector<BreakdownRow> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& r : rows) {
    const std::string& value = field == BreakdownField::symbol ? r.symbol : r.broker;
    const std::string key = value.empty() ? "--" : value;
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (fresh) out.push_back({key});
    auto& row = out[it->second];
    row.trades += r.trades;
    row.wins += r.wins;
    row.losses += r.losses;
    row.pnl += r.pnl;
  }
  std::stable_sort(out.begin(), out.end(), [](const BreakdownRow& a, const BreakdownRow& b) { return a.pnl > b.pnl; });
  return out;
}

Metrics compute_metrics(const std::vector<DayStat>& rows, const std::vector<ClosedTrade>& detail,
                        bool streaks_complete) {
  Metrics m;
  m.streaks_complete = streaks_complete;
  if (rows.empty()) return m;

  double gross_profit = 0.0, gross_loss = 0.0, holding = 0.0;
  std::int64_t long_wins = 0, short_wins = 0;
  std::optional<double> best, worst;
  std::set<std::string> trading_days;
  for (const auto& r : rows) {
    m.total_pnl += r.pnl;
    m.total_trades += r.trades;
    m.wins += r.wins;
    m.losses += r.losses;
    m.breakeven += r.breakeven;
    m.long_trades += r.long_trades;
    m.short_trades += r.short_trades;
    gross_profit += r.gross_profit;
    gross_loss += r.gross_loss;
    long_wins += r.long_wins;
    short_wins += r.short_wins;
    holding += r.holding_minutes;
    if (r.trades != 0) {
      best = best ? std::max(*best, r.best) : r.best;
      worst = worst ? std::min(*worst, r.worst) : r.worst;
      trading_days.insert(r.day);
    }
  }
  const auto trades = static_cast<double>(m.total_trades);
  m.win_rate = ratio(static_cast<double>(m.wins), trades) * 100.0;
  m.avg_win = ratio(gross_profit, static_cast<double>(m.wins));
  m.avg_loss = ratio(gross_loss, static_cast<double>(m.losses));
  if (gross_loss > 0.0) m.profit_factor = gross_profit / gross_loss;
  m.expectancy = ratio(m.total_pnl, trades);
  m.best_trade = best.value_or(0.0);
  m.worst_trade = worst.value_or(0.0);
  m.avg_holding_minutes = ratio(holding, trades);
  m.long_win_rate = ratio(static_cast<double>(long_wins), static_cast<double>(m.long_trades)) * 100.0;
  m.short_win_rate = ratio(static_cast<double>(short_wins), static_cast<double>(m.short_trades)) * 100.0;
  m.avg_trades_per_day = ratio(trades, static_cast<double>(trading_days.size()));

  const auto daily = daily_pnl(rows);
  std::vector<double> totals;
  totals.reserve(daily.size());
  for (const auto& [day, total] : daily) {
    totals.push_back(total);
    if (total > 0.0) ++m.positive_days;
    if (total < 0.0) ++m.negative_days;
  }
  // Losses inside a day that ended up count: the trades' own curve falls deeper than the days'
  // totals. A fall within the trades read is a fall of the whole curve, so the deeper figure holds
  // even when older trades are not in the read.
  m.max_drawdown = std::max(max_drawdown(daily), trade_drawdown(detail));
  if (m.max_drawdown > 0.0) m.recovery_factor = m.total_pnl / m.max_drawdown;
  m.sharpe_like = sharpe_like(totals);

  std::tie(m.max_consecutive_wins, m.max_consecutive_losses) = streaks(detail);
  return m;
}

// ---- the summary map ---------------------------------------------------------------------------

engine::Json Metrics::to_json() const {
  engine::Json j = engine::Json::object();
  j["total_pnl"] = total_pnl;
  j["total_trades"] = total_trades;
  j["wins"] = wins;
  j["losses"] = losses;
  j["breakeven"] = breakeven;
  j["win_rate"] = win_rate;
  j["avg_win"] = avg_win;
  j["avg_loss"] = avg_loss;
  j["profit_factor"] = opt(profit_factor);
  j["expectancy"] = expectancy;
  j["best_trade"] = best_trade;
  j["worst_trade"] = worst_trade;
  j["max_drawdown"] = max_drawdown;
  j["avg_holding_minutes"] = avg_holding_minutes;
  j["long_trades"] = long_trades;
  j["short_trades"] = short_trades;
  j["long_win_rate"] = long_win_rate;
  j["short_win_rate"] = short_win_rate;
  j["max_consecutive_wins"] = max_consecutive_wins;
  j["max_consecutive_losses"] = max_consecutive_losses;
  j["avg_trades_per_day"] = avg_trades_per_day;
  j["recovery_factor"] = opt(recovery_factor);
  j["sharpe_like"] = opt(sharpe_like);
  j["positive_days"] = positive_days;
  j["negative_days"] = negative_days;
  j["streaks_complete"] = streaks_complete;
  return j;
}

engine::Json EquityPoint::to_json() const {
  return {{"day", day}, {"pnl", pnl}, {"cumulative", cumulative}, {"drawdown", drawdown}};
}

engine::Json BreakdownRow::to_json() const {
  return {{"key", key}, {"trades", trades}, {"wins", wins}, {"losses", losses}, {"pnl", pnl}};
}

engine::Json to_json(const ClosedTrade& t) {
  return {{"day", t.day},
          {"pnl", t.pnl},
          {"direction", t.direction},
          {"symbol", t.symbol},
          {"broker", t.broker},
          {"client_id", t.client_id},
          {"account_key", t.account_key},
          {"mode", t.mode},
          {"holding_minutes", t.holding_minutes},
          {"trade_id", t.trade_id},
          {"opened_at", t.opened_at},
          {"closed_at", t.closed_at},
          {"quantity", t.quantity},
          {"entry_price", opt(t.entry_price)},
          {"exit_price", opt(t.exit_price)},
          {"exit_reason", t.exit_reason}};
}

engine::Json Summary::to_json() const {
  engine::Json j = engine::Json::object();
  j["metrics"] = metrics.to_json();
  auto& eq = j["equity"] = engine::Json::array();
  for (const auto& p : equity) eq.push_back(p.to_json());
  auto& d = j["daily"] = engine::Json::array();
  for (const auto& [day, total] : daily) d.push_back(engine::Json::array({day, total}));
  auto& sym = j["by_symbol"] = engine::Json::array();
  for (const auto& r : by_symbol) sym.push_back(r.to_json());
  auto& brk = j["by_broker"] = engine::Json::array();
  for (const auto& r : by_broker) brk.push_back(r.to_json());
  auto& tr = j["trades"] = engine::Json::array();
  for (const auto& t : trades) tr.push_back(analytics::to_json(t));
  j["detail_from"] = detail_from;
  j["start"] = start;
  j["end"] = end;
  return j;
}

Summary build_summary(AnalyticsStore& store, const std::vector<std::string>& roll_up_apps, const std::string& start,
                      const std::string& end, const StatFilter& filter, const std::string& today) {
  for (const auto& app : roll_up_apps) store.roll_up(app, DETAIL_RETENTION_DAYS, today);
  Summary s;
  const auto rows = store.days(filter, start, end);
  s.trades = store.detail(filter, start, end, DETAIL_LIMIT);
  s.detail_from = store.earliest_detail_day(filter.app_type);
  const bool complete = s.detail_from.empty() || s.detail_from <= start;
  s.metrics = compute_metrics(rows, s.trades, complete);
  s.daily = daily_pnl(rows);
  s.equity = equity_curve(rows);
  s.by_symbol = breakdown(rows, BreakdownField::symbol);
  s.by_broker = breakdown(rows, BreakdownField::broker);
  s.start = start;
  s.end = end;
  return s;
}

}  // namespace velmora::analytics
