#include "engine/ledger.h"
#include "engine/ledger_commits.h"
#include "engine/leg_orders.h"

#include "engine/risk_math.h"

#include "base/india_day.h"

#include "base/log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace velmora::engine {

namespace {

constexpr int BUSY_TIMEOUT_MS = 10'000;
// Trade ids bound in one read of their orders: below every SQLite build's parameter limit (999 in
// old builds).
constexpr std::size_t IDS_PER_READ = 500;

// The one text of each condition a partial index below is made on: SQLite uses such an index only for
// a query that names its condition as written.
#define WORKING_ORDER_SQL "status IN ('created', 'sent', 'open')"
#define POSITION_CHECK_SQL "instr(json, '\"position_check\"') > 0"

// The legs with an order still working (with no broker order id yet), picked through the index of
// working orders.
constexpr std::string_view WORKING_LEGS = " AND id IN (SELECT trade_id FROM orders WHERE " WORKING_ORDER_SQL ")";
constexpr std::string_view UNANSWERED_WORKING_LEGS =
    " AND id IN (SELECT trade_id FROM orders WHERE " WORKING_ORDER_SQL
    " AND (broker_order_id IS NULL OR broker_order_id = ''))";

constexpr const char* DDL[] = {
    "CREATE TABLE IF NOT EXISTS trades ("
    "id TEXT PRIMARY KEY, app_type TEXT NOT NULL, account_key TEXT NOT NULL, mode TEXT NOT NULL, "
    "status TEXT NOT NULL, opened_at TEXT, closed_at TEXT, json TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS ix_trades_app ON trades (app_type, mode, status)",
    "CREATE INDEX IF NOT EXISTS ix_trades_opened ON trades (app_type, opened_at)",
    "CREATE TABLE IF NOT EXISTS orders ("
    "id TEXT PRIMARY KEY, trade_id TEXT NOT NULL, account_key TEXT NOT NULL, broker_order_id TEXT, "
    "purpose TEXT NOT NULL, status TEXT NOT NULL, placed_at TEXT, json TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS ix_orders_trade ON orders (trade_id)",
    "CREATE INDEX IF NOT EXISTS ix_orders_broker ON orders (account_key, broker_order_id)",
    "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    // Added later, each built over an older file's rows the first time a build that knows it opens
    // the file (older builds keep them up to date as they write; SQLite maintains every index):
    // the orders still working, so a start finds their legs without reading every leg's orders;
    "CREATE INDEX IF NOT EXISTS ix_orders_working ON orders (trade_id) WHERE " WORKING_ORDER_SQL,
    // the legs that carry a position check, so a start finds them without reading the whole history;
    "CREATE INDEX IF NOT EXISTS ix_trades_position_check ON trades (app_type, mode) WHERE " POSITION_CHECK_SQL,
    // the legs closed since a time, read with those opened since it and those in play (`since`).
    "CREATE INDEX IF NOT EXISTS ix_trades_closed ON trades (app_type, closed_at)",
    "CREATE INDEX IF NOT EXISTS ix_trades_status ON trades (app_type, status)",
    // one account's legs of every tool: opened or closed since a time, in play, or carrying a position
    // check, each branch on an index of its own (`account_legs`, `position_check_legs`).
    "CREATE INDEX IF NOT EXISTS ix_trades_account_opened ON trades (account_key, opened_at)",
    "CREATE INDEX IF NOT EXISTS ix_trades_account_closed ON trades (account_key, closed_at)",
    "CREATE INDEX IF NOT EXISTS ix_trades_account_status ON trades (account_key, status)",
    "CREATE INDEX IF NOT EXISTS ix_trades_account_check ON trades (account_key) WHERE " POSITION_CHECK_SQL,
};

const char* column_name(Ledger::ScopeColumn c) {
  switch (c) {
    case Ledger::ScopeColumn::trades_account_key:
      return "t.account_key";
    case Ledger::ScopeColumn::orders_account_key:
      return "o.account_key";
    case Ledger::ScopeColumn::account_key:
      break;
  }
  return "account_key";
}

std::atomic<std::uint64_t> next_serial{1};

// Serials of the Ledger objects alive now, so a thread can drop connections of ledgers that are gone.
struct LiveLedgers {
  std::mutex mu;
  std::unordered_set<std::uint64_t> serials;
};
LiveLedgers& live_ledgers() {
  static LiveLedgers live;
  return live;
}

}  // namespace

// A connection with the row writes prepared on it once: the pass writes hundreds of legs a second,
// and preparing the statement cost as much as running it. The statements are declared after the
// connection, so they are finalised before it closes.
struct LedgerConnection {
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<SQLite::Statement> save_trade;
  std::unique_ptr<SQLite::Statement> save_order;
  std::unique_ptr<SQLite::Statement> save_pnl;
  std::unique_ptr<SQLite::Statement> begin;
  std::unique_ptr<SQLite::Statement> commit;
  std::unique_ptr<SQLite::Statement> rollback;
};

namespace {

// Connections of the current thread, by ledger serial. The thread-local map's destructor closes
// them when the thread ends.
struct ThreadConnections {
  std::unordered_map<std::uint64_t, LedgerConnection> by_ledger;
};
thread_local ThreadConnections tl_connections;

// Marks the current thread as the write lock's holder.
thread_local const char tl_thread_mark = 0;

std::unique_ptr<SQLite::Database> open_connection(const std::string& path) {
  auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
  db->exec("PRAGMA journal_mode=WAL");
  return db;
}

// The statement `which` of connection `c`, prepared on first use. It is reset when the returned
// guard ends, so no finished or failed run stays open on the connection.
struct PreparedRun {
  SQLite::Statement& st;
  ~PreparedRun() { st.tryReset(); }
};
SQLite::Statement& prepared(LedgerConnection& c, std::unique_ptr<SQLite::Statement> LedgerConnection::*which,
                            const char* sql) {
  auto& slot = c.*which;
  if (!slot) slot = std::make_unique<SQLite::Statement>(*c.db, sql);
  return *slot;
}

// Rows saved inside a transaction of the current thread, by ledger, until it ends.
thread_local std::unordered_map<const Ledger*, std::vector<LedgerChange>> tl_staged;

struct CommitListeners {
  std::mutex mu;
  std::unordered_map<const Ledger*, std::vector<std::pair<int, CommitListener>>> by_ledger;
  int next = 1;
};
CommitListeners& commit_listeners() {
  static CommitListeners all;
  return all;
}

void notify(const Ledger& ledger, const std::vector<LedgerChange>& changes) {
  if (changes.empty()) return;
  auto& all = commit_listeners();
  std::lock_guard g(all.mu);
  auto it = all.by_ledger.find(&ledger);
  if (it == all.by_ledger.end()) return;
  for (const auto& [id, fn] : it->second) {
    try {
      fn(changes);
    } catch (const std::exception& e) {
      VL_ERROR("engine", "ledger: a commit listener failed: {}", e.what());
    }
  }
}

void committed(Ledger& ledger, LedgerChange change) {
  std::lock_guard g(ledger.write_lock());
  auto& staged = tl_staged[&ledger];
  if (!sqlite3_get_autocommit(ledger.conn().getHandle())) {
    staged.push_back(std::move(change));
    return;
  }
  std::vector<LedgerChange> out;
  // A transaction ended that nobody published or dropped: what it left is read again.
  for (const auto& s : staged) {
    LedgerChange r;
    r.kind = LedgerChange::Kind::reload;
    r.trade_id = s.kind == LedgerChange::Kind::order   ? s.order.trade_id
                 : s.kind == LedgerChange::Kind::trade ? s.trade.id
                                                       : s.trade_id;
    out.push_back(std::move(r));
  }
  staged.clear();
  out.push_back(std::move(change));
  notify(ledger, out);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void bind_text_or_null(SQLite::Statement& st, int index, const std::string& v) {
  if (v.empty())
    st.bind(index);
  else
    st.bind(index, v);
}

void bind_all(SQLite::Statement& st, const std::vector<std::string>& args, int first = 1) {
  int i = first;
  for (const auto& a : args) st.bind(i++, a);
}

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// A stored document's JSON; text that is not JSON fails the read as a damaged record.
Json parse_doc(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw RecordError(std::string("stored document is not JSON: ") + e.what());
  }
}

// A stored trade's realised P&L (0 when absent); a document that does not read fails the read.
double realized_pnl_of(simdjson::ondemand::parser& parser, const std::string& text) {
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) throw RecordError("stored trade is not a JSON object");
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) throw RecordError("stored trade is not a JSON object");
  simdjson::ondemand::value v;
  const auto err = obj.find_field_unordered("realized_pnl").get(v);
  if (err == simdjson::NO_SUCH_FIELD) return 0.0;
  if (err) throw RecordError("stored trade does not read");
  double d = 0.0;
  if (v.get_double().get(d) || !std::isfinite(d))
    throw RecordError("stored record field 'realized_pnl' is not a number");
  return d;
}

}  // namespace

std::string ist_day_start(TimePoint t) {
  // The store writes India's wall time, so the day starts at India's midnight in the same text.
  const base::UtcTime start = base::india_day_start(std::chrono::time_point_cast<base::Micros>(t));
  return iso_local(std::chrono::time_point_cast<TimePoint::duration>(start)).substr(0, 19);
}
std::string ist_day_start() { return ist_day_start(system_now()); }

std::recursive_mutex& leg_lock(const std::string& trade_id) {
  // Striped: a fixed set of locks, so the map never grows with the number of legs.
  static std::array<std::recursive_mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(trade_id) % stripes.size()];
}

Ledger::Ledger(std::filesystem::path path, ScopeFn scope, Clock clock)
    : path_(path.string()), scope_(std::move(scope)), clock_(std::move(clock)), serial_(next_serial++) {
  {
    auto& live = live_ledgers();
    std::lock_guard g(live.mu);
    live.serials.insert(serial_);
  }
  std::lock_guard g(lock_);
  auto& db = conn();
  for (const char* stmt : DDL) db.exec(stmt);
}

Ledger::~Ledger() {
  {
    auto& live = live_ledgers();
    std::lock_guard g(live.mu);
    live.serials.erase(serial_);
  }
  tl_connections.by_ledger.erase(serial_);
  tl_staged.erase(this);
  auto& all = commit_listeners();
  std::lock_guard g(all.mu);
  all.by_ledger.erase(this);
}

int add_commit_listener(Ledger& ledger, CommitListener fn) {
  auto& all = commit_listeners();
  std::lock_guard g(all.mu);
  all.by_ledger[&ledger].emplace_back(all.next, std::move(fn));
  return all.next++;
}

void remove_commit_listener(Ledger& ledger, int id) {
  std::lock_guard w(ledger.write_lock());  // waits for a publication under way
  auto& all = commit_listeners();
  std::lock_guard g(all.mu);
  auto it = all.by_ledger.find(&ledger);
  if (it == all.by_ledger.end()) return;
  std::erase_if(it->second, [&](const auto& l) { return l.first == id; });
  if (it->second.empty()) all.by_ledger.erase(it);
}

std::size_t staged_mark(const Ledger& ledger) {
  auto it = tl_staged.find(&ledger);
  return it == tl_staged.end() ? 0 : it->second.size();
}

void drop_staged(const Ledger& ledger, std::size_t mark) {
  auto it = tl_staged.find(&ledger);
  if (it != tl_staged.end() && it->second.size() > mark) it->second.resize(mark);
}

void publish_staged(Ledger& ledger) {
  std::lock_guard g(ledger.write_lock());
  auto it = tl_staged.find(&ledger);
  if (it == tl_staged.end() || it->second.empty()) return;
  std::vector<LedgerChange> out;
  out.swap(it->second);
  notify(ledger, out);
}

void LedgerWriteLock::lock() {
  mu_.lock();
  if (depth_++ == 0) owner_.store(&tl_thread_mark, std::memory_order_relaxed);
}

void LedgerWriteLock::unlock() {
  if (--depth_ == 0) owner_.store(nullptr, std::memory_order_relaxed);
  mu_.unlock();
}

// Only the holder stored its own mark, and it clears it before letting go.
bool LedgerWriteLock::held_here() const { return owner_.load(std::memory_order_relaxed) == &tl_thread_mark; }

SQLite::Database& Ledger::conn() { return *connection().db; }

LedgerConnection& Ledger::connection() {
  // Every write goes through one connection: a connection's page cache is dropped whenever another
  // connection has committed since its last transaction, and re-reading the pages cost as much as
  // the row write itself.
  if (lock_.held_here()) {
    if (!writer_) writer_ = std::make_unique<LedgerConnection>();
    if (!writer_->db) writer_->db = open_connection(path_);
    return *writer_;
  }
  auto& mine = tl_connections.by_ledger;
  if (auto it = mine.find(serial_); it != mine.end() && it->second.db) return it->second;
  {
    // A long-lived thread outlives ledgers: close its connections to those that are gone.
    auto& live = live_ledgers();
    std::lock_guard g(live.mu);
    std::erase_if(mine, [&](const auto& entry) { return !live.serials.count(entry.first); });
  }
  auto& slot = mine[serial_];
  if (!slot.db) slot.db = open_connection(path_);
  return slot;
}

Ledger::Transaction::Transaction(Ledger& ledger) : c_(ledger.connection()) {
  if (!ledger.lock_.held_here()) throw std::logic_error("a ledger transaction is begun under its write lock");
  SQLite::Statement& st = prepared(c_, &LedgerConnection::begin, "BEGIN");
  const PreparedRun run{st};
  st.exec();
}

Ledger::Transaction::~Transaction() {
  if (!open_) return;
  try {
    SQLite::Statement& st = prepared(c_, &LedgerConnection::rollback, "ROLLBACK");
    const PreparedRun run{st};
    st.exec();
  } catch (const std::exception& e) {
    VL_WARN("engine", "ledger: a transaction did not roll back: {}", e.what());
  }
}

void Ledger::Transaction::commit() {
  SQLite::Statement& st = prepared(c_, &LedgerConnection::commit, "COMMIT");
  const PreparedRun run{st};
  st.exec();
  open_ = false;
}

std::optional<std::vector<std::string>> Ledger::scope_keys() const {
  if (!scope_) return std::nullopt;
  auto keys = scope_();
  if (!keys) return std::nullopt;
  std::set<std::string> uniq(keys->begin(), keys->end());
  return std::vector<std::string>(uniq.begin(), uniq.end());
}

Ledger::ScopeSql Ledger::scope_sql(ScopeColumn column) const {
  auto keys = scope_keys();
  if (!keys) return {};
  if (keys->empty()) return {" AND 0", {}};
  return {fmt::format(" AND {} IN ({})", column_name(column), placeholders(keys->size())), *keys};
}

void Ledger::save_trade(LedgerWriteKey, const Trade& t) {
  std::lock_guard g(lock_);
  SQLite::Statement& st =
      prepared(connection(), &LedgerConnection::save_trade,
               "INSERT INTO trades (id, app_type, account_key, mode, status, opened_at, closed_at, json) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET status = excluded.status, "
               "opened_at = excluded.opened_at, closed_at = excluded.closed_at, json = excluded.json");
  const PreparedRun run{st};
  st.bind(1, t.id);
  st.bind(2, t.app_type);
  st.bind(3, t.account_key);
  st.bind(4, t.mode);
  st.bind(5, t.status);
  bind_text_or_null(st, 6, t.opened_at);
  bind_text_or_null(st, 7, t.closed_at);
  st.bind(8, dump(t.to_dict()));
  st.exec();
  LedgerChange c;
  c.kind = LedgerChange::Kind::trade;
  c.trade = t;
  committed(*this, std::move(c));
}

void Ledger::save_trade_pnl(LedgerWriteKey key, const Trade& t) {
  std::lock_guard g(lock_);
  // The number goes in as our own JSON text (json() keeps a number's text as given), so a reader
  // finds the same value the whole write would have stored.
  SQLite::Statement& st = prepared(connection(), &LedgerConnection::save_pnl,
                                   "UPDATE trades SET json = json_set(json, '$.unrealized_pnl', json(?)) WHERE id = ?");
  int changed = 0;
  {
    const PreparedRun run{st};
    st.bind(1, dump(Json(t.unrealized_pnl)));
    st.bind(2, t.id);
    changed = st.exec();
  }
  if (changed == 0) {
    save_trade(key, t);
    return;
  }
  LedgerChange c;
  c.kind = LedgerChange::Kind::trade;
  c.trade = t;
  committed(*this, std::move(c));
}

void Ledger::save_order(LedgerWriteKey, const TradeOrder& o) {
  std::lock_guard g(lock_);
  SQLite::Statement& st =
      prepared(connection(), &LedgerConnection::save_order,
               "INSERT INTO orders (id, trade_id, account_key, broker_order_id, purpose, status, placed_at, json) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
               "broker_order_id = excluded.broker_order_id, status = excluded.status, json = excluded.json");
  const PreparedRun run{st};
  st.bind(1, o.id);
  st.bind(2, o.trade_id);
  st.bind(3, o.account_key);
  if (o.broker_order_id)
    st.bind(4, *o.broker_order_id);
  else
    st.bind(4);
  st.bind(5, o.purpose);
  st.bind(6, o.status);
  bind_text_or_null(st, 7, o.placed_at);
  st.bind(8, o.document());
  st.exec();
  LedgerChange c;
  c.kind = LedgerChange::Kind::order;
  c.order = o;
  committed(*this, std::move(c));
}

void Ledger::set_kv(const std::string& key, const Json& value) {
  std::lock_guard g(lock_);
  SQLite::Statement st(conn(), "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  st.bind(1, key);
  st.bind(2, dump(value));
  st.exec();
}

std::optional<Trade> Ledger::get_trade(const std::string& id) {
  SQLite::Statement st(conn(), "SELECT json FROM trades WHERE id = ?");
  st.bind(1, id);
  if (!st.executeStep()) return std::nullopt;
  return Trade::from_dict(parse_doc(st.getColumn(0).getString()));
}

std::optional<TradeOrder> Ledger::get_order(const std::string& id) {
  SQLite::Statement st(conn(), "SELECT json FROM orders WHERE id = ?");
  st.bind(1, id);
  if (!st.executeStep()) return std::nullopt;
  return TradeOrder::from_dict(parse_doc(st.getColumn(0).getString()));
}

std::vector<TradeOrder> Ledger::orders_for(const std::string& trade_id) {
  SQLite::Statement st(conn(), "SELECT json FROM orders WHERE trade_id = ? ORDER BY placed_at ASC, rowid ASC");
  st.bind(1, trade_id);
  std::vector<TradeOrder> out;
  while (st.executeStep()) out.push_back(TradeOrder::from_dict(parse_doc(st.getColumn(0).getString())));
  return out;
}

std::optional<Trade> Ledger::find_trade_by_entry_broker_order_id(const std::string& app_type,
                                                                 const std::string& broker_order_id) {
  SQLite::Statement st(conn(),
                       "SELECT trade_id FROM orders WHERE purpose = 'entry' AND broker_order_id = ? ORDER BY rowid");
  st.bind(1, broker_order_id);
  std::vector<std::string> ids;
  while (st.executeStep()) ids.push_back(st.getColumn(0).getString());
  for (const auto& id : ids) {
    auto t = get_trade(id);
    if (t && t->app_type == app_type) return t;
  }
  return std::nullopt;
}

Json Ledger::get_kv(const std::string& key, const Json& fallback) {
  SQLite::Statement st(conn(), "SELECT v FROM kv WHERE k = ?");
  st.bind(1, key);
  if (!st.executeStep()) return fallback;
  return parse_doc(st.getColumn(0).getString());
}

std::vector<std::pair<std::string, Json>> Ledger::kv_with_prefix(const std::string& prefix) {
  // A range on the key's own index, so no LIKE pattern is built from the prefix.
  SQLite::Statement st(conn(), "SELECT k, v FROM kv WHERE k >= ? AND k < ? ORDER BY k");
  st.bind(1, prefix);
  st.bind(2, prefix + "\xff");
  std::vector<std::pair<std::string, Json>> out;
  while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), parse_doc(st.getColumn(1).getString()));
  return out;
}

void Ledger::erase_kv(const std::string& key) {
  std::lock_guard g(lock_);
  SQLite::Statement st(conn(), "DELETE FROM kv WHERE k = ?");
  st.bind(1, key);
  st.exec();
}

// The rows `trades` lists, newest opening first (rows without an opening time last). The ids are
// chosen and limited on the narrow columns first and the wide documents joined afterwards: sorting
// thousands of whole documents inside SQLite costs several times more than this.
std::vector<Ledger::TradeRow> Ledger::trade_rows(const TradeQuery& q, std::string_view extra) {
  std::string inner = "SELECT id, opened_at FROM trades WHERE 1 = 1";
  inner += extra;
  const bool app = q.app_type && !q.app_type->empty();
  // A narrow condition (the rows of a day, the legs with a working order) picks the rows through its
  // own indexes, however long the history: the plain filters ("+" keeps SQLite from choosing their
  // index instead, which would walk every leg of the tool) only sift what it picked.
  const bool narrow = q.since || !extra.empty();
  const char* filter = narrow ? " AND +" : " AND ";
  std::vector<std::string> args;
  if (app) {
    inner += std::string(filter) + "app_type = ?";
    args.push_back(*q.app_type);
  }
  if (q.mode) {
    inner += std::string(filter) + "mode = ?";
    args.push_back(*q.mode);
  }
  if (!q.statuses.empty()) {
    inner += std::string(filter) + "status IN (" + placeholders(q.statuses.size()) + ")";
    args.insert(args.end(), q.statuses.begin(), q.statuses.end());
  }
  if (q.since && app) {
    // Each branch on an index of its own (opened, closed, in play) within the tool.
    inner +=
        " AND ((app_type = ? AND opened_at >= ?) OR (app_type = ? AND closed_at >= ?) OR "
        "(app_type = ? AND status IN ('open', 'opening', 'closing')))";
    args.insert(args.end(), {*q.app_type, *q.since, *q.app_type, *q.since, *q.app_type});
  } else if (q.since) {
    inner += " AND (opened_at >= ? OR closed_at >= ? OR status IN ('open', 'opening', 'closing'))";
    args.push_back(*q.since);
    args.push_back(*q.since);
  }
  const auto scope = scope_sql();
  inner += scope.sql;
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  inner += " ORDER BY opened_at IS NULL, opened_at DESC LIMIT ?";
  const std::string sql = "SELECT s.opened_at, t.status, t.closed_at, t.json, t.id, t.rowid FROM (" + inner +
                          ") AS s JOIN trades AS t ON t.id = s.id";
  SQLite::Statement st(conn(), sql);
  bind_all(st, args);
  st.bind(static_cast<int>(args.size()) + 1, q.limit);
  std::vector<TradeRow> rows;
  while (st.executeStep()) {
    TradeRow r;
    r.has_opened = !st.getColumn(0).isNull();
    if (r.has_opened) r.opened_at = st.getColumn(0).getString();
    r.status = st.getColumn(1).getString();
    if (!st.getColumn(2).isNull()) r.closed_at = st.getColumn(2).getString();
    r.json = st.getColumn(3).getString();
    r.id = st.getColumn(4).getString();
    r.rowid = st.getColumn(5).getInt64();
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const TradeRow& a, const TradeRow& b) {
    if (a.has_opened != b.has_opened) return a.has_opened;
    return a.opened_at > b.opened_at;
  });
  return rows;
}

std::vector<Trade> Ledger::trades(const TradeQuery& q) {
  std::vector<Trade> out;
  for (const auto& r : trade_rows(q)) {
    if (!on_bad_row_) {
      out.push_back(Trade::from_dict(parse_doc(r.json)));
      continue;
    }
    try {
      out.push_back(Trade::from_dict(parse_doc(r.json)));
    } catch (const std::exception& e) {
      on_bad_row_(r.id, e.what());
    }
  }
  return out;
}

std::vector<Ledger::StoredDoc> Ledger::trade_documents(const TradeQuery& q) {
  std::vector<StoredDoc> out;
  auto rows = trade_rows(q);
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back({std::move(r.id), {}, std::move(r.json), r.rowid});
  return out;
}

std::vector<Ledger::StoredDoc> Ledger::working_trade_documents(const TradeQuery& q) {
  std::vector<StoredDoc> out;
  for (auto& r : trade_rows(q, WORKING_LEGS)) out.push_back({std::move(r.id), {}, std::move(r.json), r.rowid});
  return out;
}

std::vector<Trade> Ledger::read_legs(SQLite::Statement& st) {
  // Rows of (json, id): a row that does not read goes to the bad-row handler, if any, and is skipped.
  std::vector<Trade> out;
  while (st.executeStep()) {
    try {
      out.push_back(Trade::from_dict(parse_doc(st.getColumn(0).getString())));
    } catch (const std::exception& e) {
      if (!on_bad_row_) throw;
      on_bad_row_(st.getColumn(1).getString(), e.what());
    }
  }
  return out;
}

std::vector<Trade> Ledger::position_check_trades(const std::string& app_type, const std::string& mode) {
  // Through the partial index of the legs whose document names a check: no other leg is read.
  const auto scope = scope_sql();
  SQLite::Statement st(conn(), "SELECT json, id FROM trades WHERE app_type = ? AND mode = ? AND " POSITION_CHECK_SQL +
                                   scope.sql);
  st.bind(1, app_type);
  st.bind(2, mode);
  bind_all(st, scope.args, 3);
  return read_legs(st);
}

namespace {

// A read transaction on this thread's own connection: every read inside sees one committed state.
// Under the write lock the writer connection is used as it is (nothing else writes meanwhile).
class ReadSnapshot {
 public:
  ReadSnapshot(SQLite::Database& db, bool writer) : db_(db), open_(!writer && sqlite3_get_autocommit(db.getHandle())) {
    if (open_) db_.exec("BEGIN");
  }
  ~ReadSnapshot() {
    if (!open_) return;
    try {
      db_.exec("COMMIT");
    } catch (const std::exception& e) {
      VL_WARN("engine", "ledger: a read transaction did not end: {}", e.what());
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  SQLite::Database& db_;
  bool open_;
};

}  // namespace

std::vector<Trade> Ledger::account_trades(const std::string& account_key, const std::string& mode,
                                          const std::optional<std::string>& since, bool checks_only) {
  // Each branch names its index's leading column, so SQLite reads the branches through their
  // indexes and merges them: no other leg of the history is read.
  const auto scope = scope_sql();
  std::string sql = "SELECT json, id FROM trades WHERE +mode = ? AND (";
  std::vector<std::string> args{mode};
  if (!checks_only) {
    if (since) {
      sql += "(account_key = ? AND opened_at >= ?) OR (account_key = ? AND closed_at >= ?) OR ";
      args.insert(args.end(), {account_key, *since, account_key, *since});
    }
    sql += "(account_key = ? AND status IN ('open', 'opening', 'closing')) OR ";
    args.push_back(account_key);
  }
  sql += "(account_key = ? AND " POSITION_CHECK_SQL "))";
  args.push_back(account_key);
  sql += scope.sql;
  args.insert(args.end(), scope.args.begin(), scope.args.end());
  SQLite::Statement st(conn(), sql);
  bind_all(st, args);
  return read_legs(st);
}

std::vector<Trade> Ledger::position_check_legs(const std::string& account_key, const std::string& mode) {
  return account_trades(account_key, mode, std::nullopt, true);
}

Ledger::AccountLegs Ledger::account_legs(const std::string& account_key, const std::string& mode,
                                         const std::optional<std::string>& since) {
  const ReadSnapshot snapshot(conn(), lock_.held_here());
  AccountLegs out;
  out.legs = account_trades(account_key, mode, since, false);
  std::vector<std::string> ids;
  ids.reserve(out.legs.size());
  for (const auto& t : out.legs) ids.push_back(t.id);
  out.orders = orders_for_trades(ids);
  return out;
}

namespace {

// Each id once, in the order first named; the views point into `ids`.
std::vector<std::string_view> unique_ids(const std::vector<std::string>& ids,
                                         std::unordered_map<std::string_view, std::size_t>& rank) {
  std::vector<std::string_view> unique;
  rank.reserve(ids.size());
  unique.reserve(ids.size());
  for (const auto& id : ids)
    if (rank.emplace(id, unique.size()).second) unique.push_back(id);
  return unique;
}

}  // namespace

std::vector<Ledger::StoredDoc> Ledger::order_documents(const std::vector<std::string>& trade_ids) {
  // Each trade once, ranked by where the caller first named it.
  std::unordered_map<std::string_view, std::size_t> rank;
  const auto unique = unique_ids(trade_ids, rank);
  struct Found {
    StoredDoc doc;
    std::size_t rank = 0;
    bool placed = false;  // a missing placing time sorts first, as SQLite orders NULL
    std::string placed_at;
    std::int64_t rowid = 0;
  };
  std::vector<Found> found;
  // Read unsorted and ordered here: a sort inside SQLite would carry every document through its
  // sorter, and ranking each row once is cheaper than looking its trade up in every comparison.
  for (std::size_t from = 0; from < unique.size(); from += IDS_PER_READ) {
    const std::size_t n = std::min(IDS_PER_READ, unique.size() - from);
    SQLite::Statement st(
        conn(), "SELECT id, trade_id, json, placed_at, rowid FROM orders WHERE trade_id IN (" + placeholders(n) + ")");
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i) + 1, std::string(unique[from + i]));
    while (st.executeStep()) {
      Found f;
      f.doc = {st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString()};
      f.rank = rank.at(f.doc.trade_id);
      f.placed = !st.getColumn(3).isNull();
      if (f.placed) f.placed_at = st.getColumn(3).getString();
      f.rowid = st.getColumn(4).getInt64();
      found.push_back(std::move(f));
    }
  }
  // The caller's order of trades; within a trade, placing order (rowid breaks ties, so no two differ).
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Found& a = found[x];
    const Found& b = found[y];
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.placed != b.placed) return !a.placed;
    if (int c = a.placed_at.compare(b.placed_at); c != 0) return c < 0;
    return a.rowid < b.rowid;
  });
  std::vector<StoredDoc> rows;
  rows.reserve(found.size());
  for (auto i : order) rows.push_back(std::move(found[i].doc));
  return rows;
}

std::unordered_map<std::string, std::string> Ledger::entry_fill_ids(const std::vector<std::string>& trade_ids) {
  std::unordered_map<std::string_view, std::size_t> rank;
  const auto unique = unique_ids(trade_ids, rank);
  std::unordered_map<std::string, std::string> out;
  for (std::size_t from = 0; from < unique.size(); from += IDS_PER_READ) {
    const std::size_t n = std::min(IDS_PER_READ, unique.size() - from);
    SQLite::Statement st(conn(), "SELECT trade_id, broker_order_id FROM orders WHERE trade_id IN (" + placeholders(n) +
                                     ") AND purpose = 'entry' AND status = 'complete' AND broker_order_id IS NOT NULL "
                                     "ORDER BY trade_id, placed_at ASC, rowid ASC");
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i) + 1, std::string(unique[from + i]));
    // Each trade's rows come in placing order: the first one met is its fill.
    while (st.executeStep()) out.try_emplace(st.getColumn(0).getString(), st.getColumn(1).getString());
  }
  return out;
}

std::unordered_map<std::string, std::vector<TradeOrder>> Ledger::orders_for_trades(
    const std::vector<std::string>& trade_ids) {
  std::unordered_map<std::string, std::vector<TradeOrder>> out;
  for (auto& d : order_documents(trade_ids)) {
    try {
      out[d.trade_id].push_back(TradeOrder::from_dict(parse_doc(d.json)));
    } catch (const std::exception& e) {
      if (!skip_bad_row(d.id, e.what())) throw;
    }
  }
  return out;
}

std::vector<Trade> Ledger::trades_with_working_orders(const TradeQuery& q, bool unanswered) {
  // Decided on the orders' status and broker-id columns; only the legs found are read whole.
  std::vector<Trade> out;
  for (const auto& r : trade_rows(q, unanswered ? UNANSWERED_WORKING_LEGS : WORKING_LEGS)) {
    try {
      out.push_back(Trade::from_dict(parse_doc(r.json)));
    } catch (const std::exception& e) {
      if (!on_bad_row_) throw;
      on_bad_row_(r.id, e.what());
    }
  }
  return out;
}

bool Ledger::skip_bad_row(const std::string& id, const std::string& error) const {
  if (!on_bad_row_) return false;
  on_bad_row_(id, error);
  return true;
}

std::vector<Trade> Ledger::open_trades(const std::string& app_type, std::optional<std::string> mode) {
  auto rows = trades({app_type, std::move(mode), {"open"}, std::nullopt, 500});
  std::erase_if(rows, [](const Trade& t) { return !t.is_open(); });
  return rows;
}

double Ledger::booked_day_pnl(const std::string& app_type, const std::string& mode,
                              std::optional<std::string> day_start) {
  const std::string start = day_start ? *day_start : ist_day_start(clock_now(clock_));
  // The same rows `trades` would list; status and closing time come from their columns (copies of
  // the document's), and only the realised P&L is read out of each document.
  simdjson::ondemand::parser parser;
  double sum = 0.0;
  for (const auto& r : trade_rows({app_type, mode, {"open", "closing", "closed"}, start, 5000})) {
    if (!(r.status == "open" || r.status == "closing" ||
          (r.status == "closed" && !r.closed_at.empty() && r.closed_at >= start)))
      continue;
    sum += realized_pnl_of(parser, r.json);
  }
  return sum;
}

std::vector<std::pair<Trade, TradeOrder>> Ledger::orders_today(std::optional<std::string> app_type,
                                                               std::optional<std::string> mode,
                                                               std::optional<std::string> day_start) {
  const std::string start = day_start ? *day_start : ist_day_start(clock_now(clock_));
  const auto trades_today = trades({std::move(app_type), std::move(mode), {}, start, 5000});
  std::vector<std::string> ids;
  ids.reserve(trades_today.size());
  for (const auto& t : trades_today) ids.push_back(t.id);
  auto orders = orders_for_trades(ids);
  std::vector<std::pair<Trade, TradeOrder>> out;
  for (const auto& t : trades_today) {
    auto it = orders.find(t.id);
    if (it == orders.end()) continue;
    for (auto& o : it->second)
      if (!o.placed_at.empty() && o.placed_at >= start) out.emplace_back(t, std::move(o));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.placed_at > b.second.placed_at; });
  return out;
}

std::vector<Ledger::OrderCount> Ledger::daily_order_counts(const std::vector<std::string>& days) {
  if (days.empty()) return {};
  // `days` are India's days; placed_at is the machine's wall time, whose date may be a day either
  // side of India's. Rows of the dates around them are read and each counted on its India day.
  const auto [first, last] = std::minmax_element(days.begin(), days.end());
  auto shifted = [](const std::string& day, int by) {
    unsigned y = 0, m = 0, d = 0;
    if (std::sscanf(day.c_str(), "%4u-%2u-%2u", &y, &m, &d) != 3) return day;
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(m),
                                          std::chrono::day(d)};
    if (!ymd.ok()) return day;
    return base::day_text(std::chrono::sys_days{ymd} + std::chrono::days{by});
  };
  std::lock_guard g(lock_);
  const auto scope = scope_sql(ScopeColumn::orders_account_key);
  // Made-up ids of orders that never reached a broker are compared by exact prefix (LIKE would
  // read "_" as a wildcard and ignore case). Paper ids count: the paper book took those orders.
  const std::string sql =
      "SELECT t.app_type, t.mode, o.account_key, o.placed_at "
      "FROM orders o JOIN trades t ON t.id = o.trade_id "
      "WHERE o.broker_order_id IS NOT NULL AND o.broker_order_id <> '' "
      "AND substr(o.broker_order_id, 1, 7) <> 'failed-' "
      "AND substr(o.broker_order_id, 1, 18) <> 'static-ip-blocked-' "
      "AND substr(o.broker_order_id, 1, 11) <> 'UNDERLYING_' "
      "AND substr(o.broker_order_id, 1, 7) <> 'manual-' "
      "AND o.placed_at IS NOT NULL AND substr(o.placed_at, 1, 10) BETWEEN ? AND ?" +
      scope.sql;
  SQLite::Statement st(conn(), sql);
  st.bind(1, shifted(*first, -1));
  st.bind(2, shifted(*last, 1));
  bind_all(st, scope.args, 3);
  const std::set<std::string> wanted(days.begin(), days.end());
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::int64_t> counts;
  while (st.executeStep()) {
    const std::string placed = st.getColumn(3).getString();
    const auto wall = base::parse_local_iso(placed);
    std::string day = wall ? base::india_day(base::from_india(*wall)) : placed.substr(0, 10);
    if (!wanted.count(day)) continue;
    ++counts[{st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString(), std::move(day)}];
  }
  std::vector<OrderCount> out;
  for (const auto& [key, count] : counts)
    out.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key), count});
  return out;
}

Trade Ledger::recompute_trade_state(LedgerWriteKey key, Trade t, std::optional<std::vector<TradeOrder>> given) {
  std::lock_guard leg(leg_lock(t.id));
  derive_trade_state(t, given ? std::move(*given) : orders_for(t.id));
  save_trade(key, t);
  return t;
}

void Ledger::derive_trade_state(Trade& t, const std::vector<TradeOrder>& orders) { derive_leg_state(t, orders); }

namespace {

// Every field `derive_leg_state` may write, so a caller learns whether it changed anything without
// serialising the leg twice.
struct DerivedFields {
  std::int64_t open_quantity;
  std::optional<double> entry_price, exit_price, sl_price, target_price;
  double realized_pnl, unrealized_pnl;
  std::string status, last_status_error, opened_at, closed_at;
  bool lock_trail_state, lock_trail_control, verification, exit_refused, exit_intent;

  explicit DerivedFields(const Trade& t)
      : open_quantity(t.open_quantity),
        entry_price(t.entry_price),
        exit_price(t.exit_price),
        sl_price(t.sl_price),
        target_price(t.target_price),
        realized_pnl(t.realized_pnl),
        unrealized_pnl(t.unrealized_pnl),
        status(t.status),
        last_status_error(t.last_status_error),
        opened_at(t.opened_at),
        closed_at(t.closed_at),
        lock_trail_state(t.global_state.is_object() && t.global_state.contains("lockTrail")),
        lock_trail_control(t.runtime_controls.is_object() && t.runtime_controls.contains("lock_trail")),
        verification(t.raw.is_object() && t.raw.contains("position_verification")),
        exit_refused(t.raw.is_object() && t.raw.contains(EXIT_REFUSED_KEY)),
        exit_intent(t.raw.is_object() && t.raw.contains(EXIT_INTENT_KEY)) {}
  bool operator==(const DerivedFields&) const = default;
};

}  // namespace

bool derive_leg_state(Trade& t, const std::vector<TradeOrder>& orders) {
  const DerivedFields before(t);
  // A leg closed because its contract expired has no exit order to show for it: that settlement
  // stands, or a later recompute would reopen an expired contract and a rule could exit it.
  const bool settled_as_expired = t.status == "closed" && t.last_exit_reason == "EXPIRED";
  // Every fill counts, whatever the order's final status: an order cancelled or rejected after a
  // partial fill still moved the position.
  std::int64_t entry_qty = 0, exit_qty = 0;
  double entry_value = 0.0, exit_value = 0.0;
  const TradeOrder* first_entry = nullptr;
  const TradeOrder* last_exit = nullptr;
  const TradeOrder* first_rejected = nullptr;
  bool any_cancelled = false, any_working = false;
  // An order of the leg that may still work at the broker, a parked stop or target included: a leg its
  // fills leave flat is not finished while one does (its fill would move the position again).
  bool trading_order_works = false;
  for (const auto& o : orders) {
    const bool is_entry = o.purpose == "entry";
    if (is_entry) {
      if (o.status == "rejected" && !first_rejected) first_rejected = &o;
      any_cancelled |= o.status == "cancelled";
      any_working |= o.is_live_working();
    }
    trading_order_works |= o.is_live_working();
    if (o.filled_qty <= 0) continue;
    if (is_entry) {
      entry_qty += o.filled_qty;
      entry_value += o.avg_price * static_cast<double>(o.filled_qty);
      if (!first_entry) first_entry = &o;
    } else {
      exit_qty += o.filled_qty;
      last_exit = &o;
    }
  }
  // The leg's exit price and P&L are those of the exits that closed what it held, its own exits
  // first in the order they were placed, then an exit raised as their double for what they leave
  // (whichever filled first): a stray filled past that (an opposite position at the broker, not this
  // leg's) never blends into them.
  auto raised_double = [](const TradeOrder& o) {
    return json_truthy(o.raw.value(SURPLUS_EXIT_MARK, Json())) || json_truthy(o.raw.value(LANDED_LATE_MARK, Json()));
  };
  std::int64_t priced = 0;
  for (const bool doubles : {false, true})
    for (const auto& o : orders) {
      if (o.purpose == "entry" || o.filled_qty <= 0 || priced >= entry_qty || raised_double(o) != doubles) continue;
      const std::int64_t part = std::min(o.filled_qty, entry_qty - priced);
      priced += part;
      exit_value += o.avg_price * static_cast<double>(part);
    }
  t.open_quantity = settled_as_expired ? 0 : std::max<std::int64_t>(entry_qty - exit_qty, 0);
  t.entry_price = entry_qty > 0 ? std::optional<double>(entry_value / static_cast<double>(entry_qty)) : std::nullopt;
  t.exit_price = priced > 0 ? std::optional<double>(exit_value / static_cast<double>(priced)) : std::nullopt;
  t.realized_pnl = (t.entry_price && t.exit_price) ? order_pnl(t.direction, *t.entry_price, *t.exit_price,
                                                               static_cast<double>(std::min(entry_qty, exit_qty)))
                                                   : 0.0;
  if (settled_as_expired) t.exit_price = t.entry_price;
  if (settled_as_expired) {
    t.status = "closed";
  } else if (entry_qty <= 0) {
    // While any entry order may still fill, the leg is opening and the pass keeps reading it: a
    // refused later chunk says nothing about an earlier one resting at the broker.
    if (any_working)
      t.status = "opening";
    else if (first_rejected)
      t.status = "rejected";
    else if (any_cancelled)
      t.status = "cancelled";
    else
      t.status = "opening";
    if (t.status == "rejected" && t.last_status_error.empty()) t.last_status_error = first_rejected->message;
  } else {
    t.status = t.open_quantity > 0 ? "open" : trading_order_works ? "closing" : "closed";
  }
  if (t.opened_at.empty() && first_entry)
    t.opened_at = first_entry->executed_at.empty() ? first_entry->placed_at : first_entry->executed_at;
  if (t.status == "closed") {
    if (t.closed_at.empty() && last_exit)
      t.closed_at = last_exit->executed_at.empty() ? last_exit->placed_at : last_exit->executed_at;
    t.unrealized_pnl = 0.0;
    if (t.global_state.is_object()) t.global_state.erase("lockTrail");
    if (t.runtime_controls.is_object()) t.runtime_controls.erase("lock_trail");
  } else {
    t.closed_at.clear();
    if (t.status == "closing") t.unrealized_pnl = 0.0;
  }
  // A refused exit's alarm lasts while the leg holds a position.
  if (t.open_quantity <= 0 && entry_qty > 0 && t.raw.is_object()) {
    t.raw.erase(EXIT_REFUSED_KEY);
    t.raw.erase(EXIT_CANCELLED_KEY);
    t.raw.erase(HEDGE_KEPT_KEY);
  }
  // What the leg was being exited for ends with the leg: nothing of it works and it holds nothing.
  if ((t.status == "closed" || t.status == "cancelled" || t.status == "rejected") && t.raw.is_object())
    t.raw.erase(EXIT_INTENT_KEY);
  // A restored position that is no longer open has nothing left to verify: its mark, and the
  // sentence a mismatch wrote, go with it.
  if (t.status != "open") {
    if (auto it = t.raw.find("position_verification"); it != t.raw.end()) {
      if (json_text(*it) != "pending") t.last_status_error.clear();
      t.raw.erase(it);
    }
    // A leg that closed has no position left to differ, whichever way its mark went.
    if (t.status == "closed" && t.last_status_error == POSITION_DIFFERS) t.last_status_error.clear();
  }
  if (t.entry_price) {
    const std::int64_t qty = std::max<std::int64_t>(t.open_quantity > 0 ? t.open_quantity : t.quantity, 1);
    const auto levels = compute_initial_levels(t.entry_price, qty, t.direction, t.controls(), t.tick_size());
    if (!t.sl_price) t.sl_price = levels.sl;
    if (!t.target_price) t.target_price = levels.target;
  }
  return !(DerivedFields(t) == before);
}

std::optional<Trade> Ledger::recompute_trade_state(LedgerWriteKey key, const std::string& trade_id) {
  std::lock_guard leg(leg_lock(trade_id));
  auto t = get_trade(trade_id);
  if (!t) return std::nullopt;
  // A recompute that derives what is stored writes nothing: the exit path recomputes the leg twice
  // before its order goes, and a disk commit each time would stand between the tick and the order.
  const Json stored = t->to_dict();
  derive_trade_state(*t, orders_for(trade_id));
  if (t->to_dict() != stored) save_trade(key, *t);
  return t;
}

std::optional<Trade> Ledger::update_trade(LedgerWriteKey key, const std::string& trade_id,
                                          const std::function<void(Trade&)>& change) {
  std::lock_guard leg(leg_lock(trade_id));
  auto t = get_trade(trade_id);
  if (!t) return std::nullopt;
  change(*t);
  save_trade(key, *t);
  return t;
}

}  // namespace velmora::engine
