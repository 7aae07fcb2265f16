#include "analytics/store.h"

#include "base/india_day.h"
#include "base/iso_time.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace velmora::analytics {

namespace {

constexpr const char* DDL[] = {
    "CREATE TABLE IF NOT EXISTS analytics_daily ("
    "day TEXT NOT NULL, app_type TEXT NOT NULL, mode TEXT NOT NULL, account_key TEXT NOT NULL, "
    "symbol TEXT NOT NULL, trades INTEGER NOT NULL DEFAULT 0, wins INTEGER NOT NULL DEFAULT 0, "
    "losses INTEGER NOT NULL DEFAULT 0, breakeven INTEGER NOT NULL DEFAULT 0, pnl REAL NOT NULL DEFAULT 0, "
    "gross_profit REAL NOT NULL DEFAULT 0, gross_loss REAL NOT NULL DEFAULT 0, best REAL NOT NULL DEFAULT 0, "
    "worst REAL NOT NULL DEFAULT 0, holding_minutes REAL NOT NULL DEFAULT 0, "
    "long_trades INTEGER NOT NULL DEFAULT 0, long_wins INTEGER NOT NULL DEFAULT 0, "
    "short_trades INTEGER NOT NULL DEFAULT 0, short_wins INTEGER NOT NULL DEFAULT 0, "
    "broker TEXT NOT NULL DEFAULT '', client_id TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (day, app_type, mode, account_key, symbol))",
    "CREATE INDEX IF NOT EXISTS ix_analytics_day ON analytics_daily (app_type, day)",
};

constexpr const char* STAT_COLUMNS =
    "day, app_type, mode, account_key, symbol, trades, wins, losses, breakeven, pnl, gross_profit, gross_loss, "
    "best, worst, holding_minutes, long_trades, long_wins, short_trades, short_wins, broker, client_id";

// A read of trades: the ids are chosen, ordered and limited on the narrow columns first and the
// documents joined afterwards, so the sort never carries whole documents (it would spill to disk).
// Selects id, account_key, mode, opened_at, closed_at and the document, in this order, in `order`;
// the last placeholder is the limit.
std::string select_trades(const std::string& where, const std::string& order) {
  return "SELECT t.id, t.account_key, t.mode, t.opened_at, t.closed_at, t.json FROM (SELECT id FROM trades WHERE " +
         where + " ORDER BY " + order + " LIMIT ?) AS s JOIN trades AS t ON t.id = s.id";
}

void bind_all(SQLite::Statement& st, const std::vector<std::string>& args, int first = 1) {
  int i = first;
  for (const auto& a : args) st.bind(i++, a);
}

std::string column_text(SQLite::Statement& st, int i) {
  auto c = st.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

// The trading day of stored stamps (India's wall time, so mostly the stamp's own date); a bare date
// is already a day.
class WallDay {
 public:
  std::string operator()(const std::string& time) {
    if (time.size() <= 10) return time;
    const auto local = base::parse_local_iso(time);
    if (!local) return time.substr(0, 10);
    return base::india_day(base::from_india(*local));
  }
};

std::string day_of(const std::string& time) { return WallDay{}(time); }

// Stored stamps are compared as text; rows a store got from elsewhere may carry another clock's
// date: reads widen their window by this many days and keep what `day_of` puts inside.
constexpr int WALL_SLACK_DAYS = 1;

[[noreturn]] void bad_document(const std::string& id, std::string_view why) {
  throw engine::RecordError("stored trade " + id + " does not read: " + std::string(why));
}

// Reads the members a closed trade needs out of stored trade documents without building whole trees:
// at tens of thousands of documents per roll-up, a full parse of each costs several times the rest.
class TradeReader {
 public:
  ClosedTrade read(SQLite::Statement& st) {
    ClosedTrade c;
    c.trade_id = column_text(st, 0);
    c.account_key = column_text(st, 1);
    c.mode = column_text(st, 2);
    c.opened_at = column_text(st, 3);
    c.closed_at = column_text(st, 4);
    const auto json = st.getColumn(5);
    const auto* text = static_cast<const char*>(json.getBlob());
    const auto size = static_cast<std::size_t>(json.getBytes());
    buffer_.assign(text, size);
    buffer_.reserve(size + simdjson::SIMDJSON_PADDING);
    read_document(c, simdjson::padded_string_view(buffer_.data(), size, buffer_.capacity()));
    c.day = day_(c.closed_at.empty() ? c.opened_at : c.closed_at);
    c.holding_minutes = holding_minutes_between(c.opened_at, c.closed_at);
    return c;
  }

 private:
  void read_document(ClosedTrade& c, simdjson::padded_string_view doc_text) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::object obj;
    if (parser_.iterate(doc_text).get(doc) || doc.get_object().get(obj)) bad_document(c.trade_id, "not a JSON object");
    for (auto member : obj) {
      simdjson::ondemand::field field;
      std::string_view key;
      if (std::move(member).get(field) || field.unescaped_key().get(key)) bad_document(c.trade_id, "a key does not read");
      simdjson::ondemand::value& value = field.value();
      if (key == "realized_pnl") {
        c.pnl = number(value, c.trade_id, key).value_or(0.0);
      } else if (key == "entry_price") {
        c.entry_price = number(value, c.trade_id, key);
      } else if (key == "exit_price") {
        c.exit_price = number(value, c.trade_id, key);
      } else if (key == "quantity") {
        c.quantity = static_cast<std::int64_t>(number(value, c.trade_id, key).value_or(0.0));
      } else if (key == "direction") {
        c.direction = text(value, c.trade_id, key);
      } else if (key == "symbol") {
        c.symbol = text(value, c.trade_id, key);
      } else if (key == "broker") {
        c.broker = text(value, c.trade_id, key);
      } else if (key == "client_id") {
        c.client_id = text(value, c.trade_id, key);
      } else if (key == "last_exit_reason") {
        c.exit_reason = text(value, c.trade_id, key);
      }
    }
  }

  static std::optional<double> number(simdjson::ondemand::value& v, const std::string& id, std::string_view key) {
    bool null = false;
    if (!v.is_null().get(null) && null) return std::nullopt;
    double d = 0.0;
    if (v.get_double().get(d) || !std::isfinite(d)) bad_document(id, std::string(key) + " is not a number");
    return d;
  }

  static std::string text(simdjson::ondemand::value& v, const std::string& id, std::string_view key) {
    bool null = false;
    if (!v.is_null().get(null) && null) return {};
    std::string_view s;
    if (v.get_string().get(s)) bad_document(id, std::string(key) + " is not a text");
    return std::string(s);
  }

  simdjson::ondemand::parser parser_;
  std::string buffer_;
  WallDay day_;
};

using GroupKey = std::array<std::string, 4>;  // day, mode, account key, symbol

std::vector<DayStat> group_by_row(const std::string& app_type, const std::vector<ClosedTrade>& trades) {
  std::map<GroupKey, DayStat> groups;
  for (const auto& t : trades) {
    auto [it, fresh] = groups.try_emplace(GroupKey{t.day, t.mode, t.account_key, t.symbol});
    DayStat& row = it->second;
    if (fresh) {
      row.day = t.day;
      row.app_type = app_type;
      row.mode = t.mode;
      row.account_key = t.account_key;
      row.symbol = t.symbol;
      row.broker = t.broker;
      row.client_id = t.client_id;
    }
    row.add(t);
  }
  std::vector<DayStat> out;
  out.reserve(groups.size());
  for (auto& [key, row] : groups) out.push_back(std::move(row));
  return out;
}

// A read that stopped at its limit may have cut the last day it reached in two; that day is left out
// whole, so a row is never rewritten from part of its trades. `newest_first`: the read went from the
// newest closing time back, so the day it reached last is the earliest one.
void drop_cut_day(std::vector<ClosedTrade>& trades, int limit, bool newest_first) {
  if (static_cast<int>(trades.size()) < limit || trades.empty()) return;
  const auto by_day = [](const ClosedTrade& a, const ClosedTrade& b) { return a.day < b.day; };
  const std::string cut = newest_first ? std::min_element(trades.begin(), trades.end(), by_day)->day
                                       : std::max_element(trades.begin(), trades.end(), by_day)->day;
  std::erase_if(trades, [&](const ClosedTrade& t) { return t.day == cut; });
}

// Insert-or-replace on the primary key; the caller holds the write lock and the transaction.
void write_rows(SQLite::Database& db, const std::vector<DayStat>& rows) {
  SQLite::Statement st(db, std::string("INSERT OR REPLACE INTO analytics_daily (") + STAT_COLUMNS +
                               ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    st.bind(1, r.day);
    st.bind(2, r.app_type);
    st.bind(3, r.mode);
    st.bind(4, r.account_key);
    st.bind(5, r.symbol);
    st.bind(6, r.trades);
    st.bind(7, r.wins);
    st.bind(8, r.losses);
    st.bind(9, r.breakeven);
    st.bind(10, r.pnl);
    st.bind(11, r.gross_profit);
    st.bind(12, r.gross_loss);
    st.bind(13, r.best);
    st.bind(14, r.worst);
    st.bind(15, r.holding_minutes);
    st.bind(16, r.long_trades);
    st.bind(17, r.long_wins);
    st.bind(18, r.short_trades);
    st.bind(19, r.short_wins);
    st.bind(20, r.broker);
    st.bind(21, r.client_id);
    st.exec();
    st.reset();
  }
}

DayStat read_stat(SQLite::Statement& st) {
  DayStat r;
  r.day = column_text(st, 0);
  r.app_type = column_text(st, 1);
  r.mode = column_text(st, 2);
  r.account_key = column_text(st, 3);
  r.symbol = column_text(st, 4);
  r.trades = st.getColumn(5).getInt64();
  r.wins = st.getColumn(6).getInt64();
  r.losses = st.getColumn(7).getInt64();
  r.breakeven = st.getColumn(8).getInt64();
  r.pnl = st.getColumn(9).getDouble();
  r.gross_profit = st.getColumn(10).getDouble();
  r.gross_loss = st.getColumn(11).getDouble();
  r.best = st.getColumn(12).getDouble();
  r.worst = st.getColumn(13).getDouble();
  r.holding_minutes = st.getColumn(14).getDouble();
  r.long_trades = st.getColumn(15).getInt64();
  r.long_wins = st.getColumn(16).getInt64();
  r.short_trades = st.getColumn(17).getInt64();
  r.short_wins = st.getColumn(18).getInt64();
  r.broker = column_text(st, 19);
  r.client_id = column_text(st, 20);
  return r;
}

// Deleting thousands of legs with their orders touches far more pages than the connection's page
// cache holds by default, and each page it drops is written out and read back in the middle of the
// transaction. This widens the cache of this (thread's own) connection for one prune and gives it
// back afterwards.
class CacheWidened {
 public:
  explicit CacheWidened(SQLite::Database& db) : db_(db), previous_(db.execAndGet("PRAGMA cache_size").getInt64()) {
    db_.exec("PRAGMA cache_size = -65536");  // 64 MiB
  }
  ~CacheWidened() {
    try {
      db_.exec("PRAGMA cache_size = " + std::to_string(previous_));
    } catch (const std::exception&) {
      // The connection keeps the wider cache: slower to give memory back, nothing else.
    }
  }
  CacheWidened(const CacheWidened&) = delete;
  CacheWidened& operator=(const CacheWidened&) = delete;

 private:
  SQLite::Database& db_;
  std::int64_t previous_;
};

std::string resolve_today(const std::string& today) { return today.empty() ? local_today() : today; }

}  // namespace

// ---- days --------------------------------------------------------------------------------------

std::string shift_day(const std::string& day, int delta) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (day.size() != 10 || std::sscanf(day.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3)
    throw std::invalid_argument("not a date: " + day);
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) throw std::invalid_argument("not a date: " + day);
  const std::chrono::year_month_day moved{std::chrono::sys_days{ymd} + std::chrono::days{delta}};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(moved.year()),
                static_cast<unsigned>(moved.month()), static_cast<unsigned>(moved.day()));
  return out;
}

std::string local_today() { return engine::iso_local_date(engine::system_now()); }

double holding_minutes_between(std::string_view opened_at, std::string_view closed_at) {
  // A bare date is not a moment of the day: it holds nothing rather than a guess of whole days.
  if (opened_at.size() <= 10 || closed_at.size() <= 10) return 0.0;
  const auto open = base::parse_local_iso(opened_at);
  const auto close = base::parse_local_iso(closed_at);
  if (!open || !close || *close < *open) return 0.0;
  return static_cast<double>((*close - *open).count()) / 60e6;
}

// ---- records -----------------------------------------------------------------------------------

void DayStat::add(const ClosedTrade& t) {
  const double p = t.pnl;
  const bool first = trades == 0;
  trades += 1;
  pnl += p;
  holding_minutes += t.holding_minutes;
  if (p > 0.0) {
    wins += 1;
    gross_profit += p;
  } else if (p < 0.0) {
    losses += 1;
    gross_loss += -p;
  } else {
    breakeven += 1;
  }
  best = first ? p : std::max(best, p);
  worst = first ? p : std::min(worst, p);
  if (t.direction == "buy") {
    long_trades += 1;
    if (p > 0.0) long_wins += 1;
  } else {
    short_trades += 1;
    if (p > 0.0) short_wins += 1;
  }
}

ClosedTrade to_closed_trade(const engine::Trade& t) {
  ClosedTrade c;
  c.day = day_of(t.closed_at.empty() ? t.opened_at : t.closed_at);
  c.pnl = std::isfinite(t.realized_pnl) ? t.realized_pnl : 0.0;
  c.direction = t.direction;
  c.symbol = t.symbol;
  c.broker = t.broker;
  c.client_id = t.client_id;
  c.account_key = t.account_key;
  c.mode = t.mode;
  c.holding_minutes = holding_minutes_between(t.opened_at, t.closed_at);
  c.trade_id = t.id;
  c.opened_at = t.opened_at;
  c.closed_at = t.closed_at;
  c.quantity = t.quantity;
  c.entry_price = t.entry_price;
  c.exit_price = t.exit_price;
  c.exit_reason = t.last_exit_reason;
  return c;
}

// ---- store -------------------------------------------------------------------------------------

AnalyticsStore::AnalyticsStore(engine::Ledger& ledger) : ledger_(ledger) {
  std::lock_guard g(ledger_.write_lock());
  auto& db = ledger_.conn();
  for (const char* stmt : DDL) db.exec(stmt);
}

int AnalyticsStore::roll_up(const std::string& app_type, int days_back, const std::string& today) {
  const std::string first_day = shift_day(resolve_today(today), -days_back);
  // Only trades closing inside the window: a day before it may already be pruned, and rewriting its
  // row from what little is left would lose what the row counted.
  const auto scope = ledger_.scope_sql();
  SQLite::Statement st(ledger_.conn(), select_trades("app_type = ? AND status = 'closed' AND closed_at IS NOT NULL "
                                                     "AND substr(closed_at, 1, 10) >= ?" + scope.sql,
                                                     "closed_at DESC"));
  st.bind(1, app_type);
  st.bind(2, shift_day(first_day, -WALL_SLACK_DAYS));
  bind_all(st, scope.args, 3);
  st.bind(3 + static_cast<int>(scope.args.size()), MAX_ROLL_UP_TRADES);
  TradeReader reader;
  std::vector<ClosedTrade> trades;
  while (st.executeStep()) trades.push_back(reader.read(st));
  const bool whole = trades.size() < static_cast<std::size_t>(MAX_ROLL_UP_TRADES);
  drop_cut_day(trades, MAX_ROLL_UP_TRADES, true);
  std::erase_if(trades, [&](const ClosedTrade& t) { return t.day < first_day; });

  const auto rows = group_by_row(app_type, trades);
  std::lock_guard g(ledger_.write_lock());
  auto& db = ledger_.conn();
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Every trade of the window was read, so the window's rows are these alone: a row keyed by a day
  // the trades no longer fall on (days once taken from the machine's wall clock) would count them twice.
  if (whole) {
    SQLite::Statement stale(db, "DELETE FROM analytics_daily WHERE app_type = ? AND day >= ?" + scope.sql);
    stale.bind(1, app_type);
    stale.bind(2, first_day);
    bind_all(stale, scope.args, 3);
    stale.exec();
  }
  if (rows.empty()) {
    tx.commit();
    return 0;
  }
  write_rows(db, rows);
  tx.commit();
  return static_cast<int>(rows.size());
}

std::vector<DayStat> AnalyticsStore::days(const StatFilter& f, const std::string& first_day,
                                          const std::string& last_day) {
  std::string sql = std::string("SELECT ") + STAT_COLUMNS + " FROM analytics_daily WHERE day >= ? AND day <= ?";
  std::vector<std::string> args{first_day, last_day};
  if (f.app_type && !f.app_type->empty()) {
    sql += " AND app_type = ?";
    args.push_back(*f.app_type);
  }
  if (f.mode && !f.mode->empty()) {
    sql += " AND mode = ?";
    args.push_back(*f.mode);
  }
  if (!f.symbol.empty()) {
    sql += " AND symbol = ?";
    args.push_back(f.symbol);
  }
  if (!f.symbols.empty()) {
    sql += " AND symbol IN (?";
    for (std::size_t i = 1; i < f.symbols.size(); ++i) sql += ", ?";
    sql += ")";
    args.insert(args.end(), f.symbols.begin(), f.symbols.end());
  }
  if (!f.account_key.empty()) {
    sql += " AND account_key = ?";
    args.push_back(f.account_key);
  }
  const auto scope = ledger_.scope_sql();
  sql += scope.sql + " ORDER BY day ASC";
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  SQLite::Statement st(ledger_.conn(), sql);
  bind_all(st, args);
  std::vector<DayStat> out;
  while (st.executeStep()) out.push_back(read_stat(st));
  return out;
}

std::vector<ClosedTrade> AnalyticsStore::detail(const StatFilter& f, const std::string& first_day,
                                                const std::string& last_day, int limit) {
  // The ledger's own listing: closed trades opened or closed since the first day, newest opened first.
  std::string where = "status = 'closed' AND (opened_at >= ? OR closed_at >= ?)";
  const std::string wall_first = shift_day(first_day, -WALL_SLACK_DAYS);
  std::vector<std::string> args{wall_first, wall_first};
  if (f.app_type && !f.app_type->empty()) {
    where += " AND app_type = ?";
    args.push_back(*f.app_type);
  }
  if (f.mode && !f.mode->empty()) {
    where += " AND mode = ?";
    args.push_back(*f.mode);
  }
  const auto scope = ledger_.scope_sql();
  where += scope.sql;
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  SQLite::Statement st(ledger_.conn(), select_trades(where, "opened_at IS NULL, opened_at DESC"));
  bind_all(st, args);
  st.bind(static_cast<int>(args.size()) + 1, limit);
  TradeReader reader;
  WallDay day_of_row;
  std::vector<ClosedTrade> out;
  while (st.executeStep()) {
    const std::string closed_at = column_text(st, 4);
    if (closed_at.empty()) continue;
    const std::string day = day_of_row(closed_at);
    if (day < first_day || day > last_day) continue;
    if (!f.account_key.empty() && column_text(st, 1) != f.account_key) continue;
    auto c = reader.read(st);
    if (!f.symbol.empty() && c.symbol != f.symbol) continue;
    if (!f.symbols.empty() && std::find(f.symbols.begin(), f.symbols.end(), c.symbol) == f.symbols.end()) continue;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ClosedTrade& a, const ClosedTrade& b) { return a.closed_at > b.closed_at; });
  return out;
}

std::string AnalyticsStore::earliest_detail_day(const std::optional<std::string>& app_type) {
  std::string sql =
      "SELECT MIN(closed_at) FROM trades WHERE status = 'closed' AND closed_at IS NOT NULL "
      "AND closed_at <> ''";
  std::vector<std::string> args;
  if (app_type && !app_type->empty()) {
    sql += " AND app_type = ?";
    args.push_back(*app_type);
  }
  const auto scope = ledger_.scope_sql();
  sql += scope.sql;
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  SQLite::Statement st(ledger_.conn(), sql);
  bind_all(st, args);
  if (!st.executeStep()) return {};
  return day_of(column_text(st, 0));
}

int AnalyticsStore::prune_detail(const std::string& app_type, int days_to_keep, const std::string& today) {
  const std::string cutoff = shift_day(resolve_today(today), -days_to_keep);
  const auto scope = ledger_.scope_sql();
  std::lock_guard g(ledger_.write_lock());
  auto& db = ledger_.conn();
  const CacheWidened cache(db);
  // Read, roll up and delete inside one write transaction: nothing can close a trade of those days in
  // between, and a failure anywhere leaves the rows and the detail exactly as they were.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // The trades whose closing day is past the window and has a row of the tool: all closed trades of
  // each such day, so the day's rows are rebuilt whole before its detail goes. Oldest closed first, so
  // a read stopped by its limit only cuts the newest day, which is then left for the next run.
  std::set<std::string> rolled;
  {
    SQLite::Statement days_st(db, "SELECT DISTINCT day FROM analytics_daily WHERE app_type = ?" + scope.sql);
    days_st.bind(1, app_type);
    bind_all(days_st, scope.args, 2);
    while (days_st.executeStep()) rolled.insert(column_text(days_st, 0));
  }
  SQLite::Statement st(db, select_trades("app_type = ? AND status = 'closed' AND closed_at IS NOT NULL "
                                         "AND closed_at <> '' AND substr(closed_at, 1, 10) < ?" +
                                             scope.sql,
                                         "closed_at ASC"));
  int i = 1;
  st.bind(i++, app_type);
  st.bind(i++, shift_day(cutoff, WALL_SLACK_DAYS));
  for (const auto& a : scope.args) st.bind(i++, a);
  st.bind(i, MAX_ROLL_UP_TRADES);
  TradeReader reader;
  std::vector<ClosedTrade> doomed;
  while (st.executeStep()) doomed.push_back(reader.read(st));
  drop_cut_day(doomed, MAX_ROLL_UP_TRADES, false);
  std::erase_if(doomed, [&](const ClosedTrade& t) { return t.day >= cutoff || !rolled.count(t.day); });
  if (doomed.empty()) return 0;

  write_rows(db, group_by_row(app_type, doomed));
  // Orders first, so no order row ever outlives the trade that explains it.
  SQLite::Statement del_orders(db, "DELETE FROM orders WHERE trade_id = ?");
  SQLite::Statement del_trade(db, "DELETE FROM trades WHERE id = ? AND status = 'closed'");
  for (const auto& t : doomed) {
    del_orders.bind(1, t.trade_id);
    del_orders.exec();
    del_orders.reset();
    del_trade.bind(1, t.trade_id);
    del_trade.exec();
    del_trade.reset();
  }
  tx.commit();
  return static_cast<int>(doomed.size());
}

std::vector<std::string> AnalyticsStore::symbols(const std::optional<std::string>& app_type) {
  std::string sql = "SELECT DISTINCT symbol FROM analytics_daily WHERE 1 = 1";
  std::vector<std::string> args;
  if (app_type && !app_type->empty()) {
    sql += " AND app_type = ?";
    args.push_back(*app_type);
  }
  const auto scope = ledger_.scope_sql();
  sql += scope.sql + " ORDER BY symbol ASC";
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  SQLite::Statement st(ledger_.conn(), sql);
  bind_all(st, args);
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(column_text(st, 0));
  return out;
}

}  // namespace velmora::analytics
