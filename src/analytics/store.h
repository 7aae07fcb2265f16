#pragma once

// Trading analytics kept on the machine in two tiers. The daily tier (`analytics_daily`) holds one row
// per day, tool, book, account and symbol with enough sums to rebuild every headline figure, and is
// never deleted. The detail tier is the ledger's own trade and order rows, kept for
// DETAIL_RETENTION_DAYS and then pruned, but only for closed trades of days already rolled up.
// The store has no lock of its own: each call works through the ledger's connection of the calling
// thread, writes hold the ledger's write lock and run as one transaction each.

#include "engine/ledger.h"
#include "engine/model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::analytics {

inline constexpr int DETAIL_RETENTION_DAYS = 90;
// The most closed trades one roll-up or prune reads, and the default of a detail read.
inline constexpr int MAX_ROLL_UP_TRADES = 100'000;
inline constexpr int DETAIL_LIMIT = 2000;

// What a metric needs from one finished trade.
struct ClosedTrade {
  std::string day;  // India's day of the closing time, YYYY-MM-DD (of the opening time when none)
  double pnl = 0.0;
  std::string direction;
  std::string symbol;
  std::string broker;
  std::string client_id;
  std::string account_key;
  std::string mode;
  double holding_minutes = 0.0;
  std::string trade_id;
  std::string opened_at;
  std::string closed_at;
  std::int64_t quantity = 0;
  std::optional<double> entry_price;
  std::optional<double> exit_price;
  std::string exit_reason;

  bool is_win() const { return pnl > 0.0; }
  bool is_loss() const { return pnl < 0.0; }
  bool operator==(const ClosedTrade&) const = default;
};

// One row of `analytics_daily`.
struct DayStat {
  std::string day;
  std::string app_type;
  std::string mode;
  std::string account_key;
  std::string symbol;
  std::string broker;
  std::string client_id;
  std::int64_t trades = 0;
  std::int64_t wins = 0;
  std::int64_t losses = 0;
  std::int64_t breakeven = 0;
  double pnl = 0.0;
  double gross_profit = 0.0;
  double gross_loss = 0.0;
  double best = 0.0;
  double worst = 0.0;
  double holding_minutes = 0.0;
  std::int64_t long_trades = 0;
  std::int64_t long_wins = 0;
  std::int64_t short_trades = 0;
  std::int64_t short_wins = 0;

  void add(const ClosedTrade& trade);
  bool operator==(const DayStat&) const = default;
};

// Minutes from `opened_at` to `closed_at`; 0 when either does not read as a date-time or the close
// comes before the open.
double holding_minutes_between(std::string_view opened_at, std::string_view closed_at);

ClosedTrade to_closed_trade(const engine::Trade& trade);

// The filters every read takes; none or empty means all.
struct StatFilter {
  std::optional<std::string> app_type;
  std::optional<std::string> mode;
  std::string symbol;
  std::string account_key;
  std::vector<std::string> symbols;  // any of these, when given: the broker symbols one contract goes by
};

class AnalyticsStore {
 public:
  // Creates the daily table and its index when missing, through the constructing thread's connection.
  // The ledger is kept, not owned.
  explicit AnalyticsStore(engine::Ledger& ledger);

  engine::Ledger& ledger() { return ledger_; }

  // Recomputes the tool's rows of the days from `today` minus `days_back` on from its closed trades,
  // in one transaction; returns the number of rows written. `today` is YYYY-MM-DD, empty for
  // India's date today.
  int roll_up(const std::string& app_type, int days_back = DETAIL_RETENTION_DAYS, const std::string& today = {});

  // Stored rows whose day lies in [first_day, last_day], ascending by day.
  std::vector<DayStat> days(const StatFilter& filter, const std::string& first_day, const std::string& last_day);

  // Closed trades still held whose closing day lies in [first_day, last_day], newest closed first.
  // The limit applies to the ledger read (newest opened first) before the day, symbol and account
  // filters.
  std::vector<ClosedTrade> detail(const StatFilter& filter, const std::string& first_day, const std::string& last_day,
                                  int limit = DETAIL_LIMIT);

  // The earliest closing day of any closed trade still held, or empty.
  std::string earliest_detail_day(const std::optional<std::string>& app_type);

  // Deletes, with their orders, the tool's closed trades whose closing day lies before `today` minus
  // `days_to_keep` and that the table holds a row of the tool for. Each such day is first rolled up
  // again from its closed trades; all of it is one transaction, so a failure leaves every row as it
  // was. Returns the number of trades deleted.
  int prune_detail(const std::string& app_type, int days_to_keep = DETAIL_RETENTION_DAYS,
                   const std::string& today = {});

  // The distinct symbols of the tool's rows, ascending.
  std::vector<std::string> symbols(const std::optional<std::string>& app_type);

 private:
  engine::Ledger& ledger_;
};

// `day` moved by `delta` calendar days, YYYY-MM-DD; throws std::invalid_argument when `day` is not a date.
std::string shift_day(const std::string& day, int delta);
// India's date today (the trading day on any machine clock), YYYY-MM-DD.
std::string local_today();

}  // namespace velmora::analytics
