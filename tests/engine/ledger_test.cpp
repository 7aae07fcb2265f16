/*
 * Drives the trade ledger against a real SQLite file and checks what is stored, what is listed and
 * what is derived from a leg's orders. Most tests build legs and orders with the fixture's two
 * factories, save them through a ledger, then read them back through it or through a second raw
 * connection that sees just what was committed. Raw connections also write what the ledger would
 * not, such as an older schema or a damaged document. Other tests run several threads, ledgers or
 * machine time zones against the same rules. Connections matter throughout: a thread reads through
 * its own reader, while writes go through the ledger's writer, reached by holding the write lock.
 */
#include "engine/ledger.h"
#include "engine/account_marks.h"
#include "engine/ledger_commits.h"

#include "fakes/ledger_seed.h"
#include "fakes/zone_guard.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace velmora::engine;
namespace fs = std::filesystem;

namespace {

// Takes calendar numbers as people write them and shifts them to what tm wants: year 2026 becomes
// 126 and month 12 becomes 11. The result depends on the machine's zone, and isdst of -1 leaves it
// to mktime to work out whether summer time applies.
TimePoint local_time(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// Gives the test a database path of its own, so rows, row counts and log files seen in one test
// cannot come from another. The ledger itself is opened by the test, because several tests must
// prepare the file first or open it more than once.
class LedgerTest : public ::testing::Test {
 protected:
  // The file gets a directory to itself because write-ahead logging puts further files beside it,
  // and removing the directory takes them all.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ledger_test_" + new_id());
    fs::create_directories(dir_);
    db_ = (dir_ / "velmora.db").string();
  }
  // The overload with an error code does not throw, so a file that cannot be removed does not turn
  // a passed test into a failed one.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A buy of 4 whose status and times stay at their defaults until the test sets them. Just
  // account_key follows the account argument: broker and client_id remain Dhan and C1 even for a
  // leg of "Zerodha:Z9", so a test that tells accounts apart must do it by the key.
  static Trade leg(std::string id, std::string account = "Dhan:C1", std::string mode = "live") {
    Trade t;
    t.id = std::move(id);
    t.app_type = "wendrel";
    t.account_key = std::move(account);
    t.broker = "Dhan";
    t.client_id = "C1";
    t.mode = std::move(mode);
    t.symbol = "NIFTY24D1924000CE";
    t.exchange = "NFO";
    t.token = "123";
    t.direction = "buy";
    t.quantity = 4;
    t.product_type = "MIS";
    return t;
  }

  // Builds an order that belongs to the given leg and copies its account and contract. The
  // quantity is set to the filled amount, so a resting order made here has quantity 0, and an
  // order without a fill has no execution time.
  static TradeOrder order(std::string id, const Trade& t, std::string purpose, std::string status,
                          std::int64_t filled = 0, double avg = 0, std::string placed = "2026-12-14T10:00:00.000") {
    TradeOrder o;
    o.id = std::move(id);
    o.trade_id = t.id;
    o.account_key = t.account_key;
    // Reads o.id because the id argument has already been moved from.
    o.broker_order_id = "B-" + o.id;
    o.symbol = t.symbol;
    o.exchange = t.exchange;
    o.token = t.token;
    // The purpose is read here, before it is moved into the order below. Any purpose but entry
    // becomes a sell, which closes the leg only because the factory's legs are buys.
    o.direction = purpose == "entry" ? t.direction : "sell";
    o.quantity = filled;
    o.order_type = "LIMIT";
    o.product_type = "MIS";
    o.purpose = std::move(purpose);
    o.status = std::move(status);
    o.filled_qty = filled;
    o.avg_price = avg;
    o.placed_at = placed;
    o.executed_at = filled > 0 ? placed : "";
    return o;
  }

  fs::path dir_;
  std::string db_;
};

// Returns a set, so row order and repeated rows do not show in it. Tests that care about order
// look at the rows themselves.
std::set<std::string> ids(const std::vector<Trade>& rows) {
  std::set<std::string> s;
  for (const auto& t : rows) s.insert(t.id);
  return s;
}

}  // namespace

TEST_F(LedgerTest, CreatesSchemaInWalMode) {
  Ledger ledger(db_);
  SQLite::Database db(db_);
  std::set<std::string> names;
  // The filter on names leaves out SQLite's own objects, such as the automatic indexes it makes
  // for text primary keys, so the set holds what the schema declares.
  SQLite::Statement st(db,
                       "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%'");
  while (st.executeStep()) names.insert(st.getColumn(0).getString());
  // The whole set is compared, so a table or index added to the schema, or dropped from it, has to
  // be entered here as well.
  EXPECT_EQ(names, (std::set<std::string>{"trades", "orders", "kv", "ix_trades_app", "ix_trades_opened",
                                          "ix_trades_closed", "ix_trades_status", "ix_trades_position_check",
                                          "ix_trades_account_opened", "ix_trades_account_closed",
                                          "ix_trades_account_status", "ix_trades_account_check",
                                          "ix_orders_trade", "ix_orders_broker", "ix_orders_working"}));
  // WAL mode is recorded in the database file itself, which is why this second connection sees it
  // without having set it.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'ix_trades_app'").getString(),
            "CREATE INDEX ix_trades_app ON trades (app_type, mode, status)");
  // A second ledger on the same file keeps the rows.
  ledger.save_trade(seed_key(), leg("a"));
  Ledger again(db_);
  EXPECT_TRUE(again.get_trade("a"));
}

// A file an earlier version wrote (its tables and indexes only) opens, gains the indexes a start
// reads through, and its rows are found through them: the legs of a day, those with a working order
// and those under a position check, each read without the others.
TEST_F(LedgerTest, AnEarlierVersionsFileGainsTheStartsIndexesAndItsRowsAreFoundThroughThem) {
  Trade today = leg("today");
  today.status = "closed";
  today.opened_at = "2026-12-14T09:30:00.000";
  today.closed_at = "2026-12-15T10:00:00.000";  // carried overnight, closed today
  Trade resting = leg("resting");
  resting.status = "closed";
  resting.opened_at = "2026-12-01T09:30:00.000";
  resting.closed_at = "2026-12-01T10:00:00.000";
  Trade checked = leg("checked");
  checked.status = "closed";
  checked.opened_at = "2026-11-20T09:30:00.000";
  checked.closed_at = "2026-11-20T10:00:00.000";
  checked.raw["position_check"] = "found";
  Trade old = leg("old");
  old.status = "closed";
  old.opened_at = "2026-11-02T09:30:00.000";
  old.closed_at = "2026-11-02T10:00:00.000";
  {
    // The file is made before a ledger touches it, and the braces close this connection again, so
    // the ledger opens it as a start would. The tables are spelt out rather than taken from the
    // ledger, as they must stay as they were when the schema grows.
    SQLite::Database db(db_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    for (const char* ddl :
         {"CREATE TABLE trades (id TEXT PRIMARY KEY, app_type TEXT NOT NULL, account_key TEXT NOT NULL, mode TEXT NOT "
          "NULL, status TEXT NOT NULL, opened_at TEXT, closed_at TEXT, json TEXT NOT NULL)",
          "CREATE INDEX ix_trades_app ON trades (app_type, mode, status)",
          "CREATE INDEX ix_trades_opened ON trades (app_type, opened_at)",
          "CREATE TABLE orders (id TEXT PRIMARY KEY, trade_id TEXT NOT NULL, account_key TEXT NOT NULL, "
          "broker_order_id TEXT, purpose TEXT NOT NULL, status TEXT NOT NULL, placed_at TEXT, json TEXT NOT NULL)",
          "CREATE INDEX ix_orders_trade ON orders (trade_id)",
          "CREATE INDEX ix_orders_broker ON orders (account_key, broker_order_id)",
          "CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL)"})
      db.exec(ddl);
    for (const Trade* t : {&today, &resting, &checked, &old}) {
      // Positional values without column names, so the binds below must follow the column order of
      // the table created above. The narrow columns and the document are filled from the same leg
      // and therefore agree.
      SQLite::Statement st(db, "INSERT INTO trades VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      st.bind(1, t->id), st.bind(2, t->app_type), st.bind(3, t->account_key), st.bind(4, t->mode);
      st.bind(5, t->status), st.bind(6, t->opened_at), st.bind(7, t->closed_at), st.bind(8, t->to_dict().dump());
      st.exec();
    }
    // The leg is closed and yet this stop is open, so the leg can be found by its order but not by
    // its own status.
    const TradeOrder stop = order("stop", resting, "stop_loss", "open", 0, 0, "2026-12-01T09:31:00.000");
    SQLite::Statement st(db, "INSERT INTO orders VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, stop.id), st.bind(2, stop.trade_id), st.bind(3, stop.account_key), st.bind(4, *stop.broker_order_id);
    st.bind(5, stop.purpose), st.bind(6, stop.status), st.bind(7, stop.placed_at), st.bind(8, stop.to_dict().dump());
    st.exec();
  }
  Ledger ledger(db_);
  auto listed = [](const std::vector<Ledger::StoredDoc>& docs) {
    std::set<std::string> s;
    for (const auto& d : docs) s.insert(d.id);
    return s;
  };
  Ledger::TradeQuery day;
  day.app_type = "wendrel";
  // The day starts on the 15th. The leg named today was opened on the 14th and qualifies by its
  // closing time of 10:00 on the 15th; the other three were both opened and closed before that
  // day.
  day.since = "2026-12-15T00:00:00";
  EXPECT_EQ(listed(ledger.trade_documents(day)), (std::set<std::string>{"today"}));
  Ledger::TradeQuery any;
  any.app_type = "wendrel";
  EXPECT_EQ(listed(ledger.working_trade_documents(any)), (std::set<std::string>{"resting"}));
  EXPECT_EQ(ids(ledger.trades_with_working_orders(any)), (std::set<std::string>{"resting"}));
  EXPECT_EQ(ids(ledger.position_check_trades("wendrel", "live")), (std::set<std::string>{"checked"}));
  EXPECT_TRUE(ledger.position_check_trades("wendrel", "paper").empty());
  // Each through its index: the plan names it, not a walk of every leg.
  auto plan = [&](const std::string& sql) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which names the index a step uses.
    // The SQL is written out here and not taken from the ledger, so a change to the condition in
    // the ledger's reads has to be repeated here for the check to keep its meaning.
    std::string all;
    SQLite::Statement st(ledger.conn(), "EXPLAIN QUERY PLAN " + sql);
    while (st.executeStep()) all += st.getColumn(3).getString() + "\n";
    return all;
  };
  EXPECT_NE(plan("SELECT id FROM orders WHERE status IN ('created', 'sent', 'open')").find("ix_orders_working"),
            std::string::npos);
  EXPECT_NE(plan("SELECT id FROM trades WHERE app_type = 'wendrel' AND mode = 'live' AND "
                 "instr(json, '\"position_check\"') > 0")
                .find("ix_trades_position_check"),
            std::string::npos);
  // Rows written afterwards are kept in the new indexes too.
  ledger.save_order(seed_key(), order("stop2", old, "stop_loss", "sent", 0, 0, "2026-11-02T09:31:00.000"));
  // The old leg now counts as working because an order in status sent was saved for it, although
  // the leg is still closed.
  EXPECT_EQ(listed(ledger.working_trade_documents(any)), (std::set<std::string>{"resting", "old"}));
  old.raw["position_check"] = "due";
  ledger.save_trade(seed_key(), old);
  EXPECT_EQ(ids(ledger.position_check_trades("wendrel", "live")), (std::set<std::string>{"checked", "old"}));
}

// One account's legs of every tool: those of the day, those in play and those under a position check,
// with their orders, and nothing else. Read through the account's indexes: however much closed history
// the file holds, no step of the read walks the table.
TEST_F(LedgerTest, AnAccountsLegsOfTheDayInPlayAndUnderACheckAreReadWithoutWalkingTheHistory) {
  Ledger ledger(db_);
  const std::string day = "2026-12-15T00:00:00";
  // Takes the leg by value and returns the copy it saved, so that orders can be built from the leg
  // as it is stored.
  auto stored = [&](Trade t, const std::string& status, const std::string& opened, const std::string& closed) {
    t.status = status;
    t.opened_at = opened;
    t.closed_at = closed;
    ledger.save_trade(seed_key(), t);
    return t;
  };
  {
    // The lock comes before the transaction, which refuses to begin without it. One transaction
    // around the 2000 saves makes them a single commit instead of one commit for each row.
    std::lock_guard w(ledger.write_lock());
    Ledger::Transaction tx(ledger);
    for (int i = 0; i < 2000; ++i)
      stored(leg("old" + std::to_string(i)), "closed", "2026-11-02T09:30:00.000", "2026-11-02T10:00:00.000");
    tx.commit();
  }
  Trade other_tool = leg("other_tool");
  // Same account but another tool, so this leg is expected in the account's read. The two legs
  // that must stay out differ in the account key and in the mode.
  other_tool.app_type = "pintrel";
  const Trade today = stored(leg("today"), "closed", "2026-12-15T09:30:00.000", "2026-12-15T10:00:00.000");
  stored(leg("carried"), "closed", "2026-12-14T09:30:00.000", "2026-12-15T09:20:00.000");
  stored(leg("held"), "open", "2026-12-10T09:30:00.000", "");
  stored(other_tool, "opening", "2026-12-15T09:31:00.000", "");
  Trade checked = leg("checked");
  checked.raw["position_check"] = "found";
  stored(checked, "closed", "2026-11-20T09:30:00.000", "2026-11-20T10:00:00.000");
  stored(leg("elsewhere", "Dhan:C2"), "open", "2026-12-15T09:30:00.000", "");
  stored(leg("paper", "Dhan:C1", "paper"), "open", "2026-12-15T09:30:00.000", "");
  ledger.save_order(seed_key(), order("e1", today, "entry", "complete", 4, 100.0, "2026-12-15T09:30:00.000"));
  ledger.save_order(seed_key(), order("x1", today, "exit", "complete", 4, 101.0, "2026-12-15T10:00:00.000"));

  std::int64_t walked = 0;
  // SQLite calls this as a statement finishes, with the statement as the third argument, and the
  // callback adds up the rows it stepped through in full table scans. The trace belongs to one
  // connection, so the read under test must run on this thread, whose reader conn() returns here.
  // The final 0 leaves the statement's counter as it is.
  sqlite3_trace_v2(
      ledger.conn().getHandle(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* ctx, void* stmt, void*) {
        *static_cast<std::int64_t*>(ctx) +=
            sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
        return 0;
      },
      &walked);
  const auto read = ledger.account_legs("Dhan:C1", "live", day);
  // Turns the trace off before any later read, so the count covers account_legs alone and the
  // pointer to the local counter is not used again.
  sqlite3_trace_v2(ledger.conn().getHandle(), 0, nullptr, nullptr);
  // Each leg qualifies in its own way: today was opened and closed on the 15th, carried was closed
  // at 09:20 that day, held has been open since the 10th, other_tool is still opening, and checked
  // bears the mark in spite of its closing in November.
  EXPECT_EQ(ids(read.legs), (std::set<std::string>{"today", "carried", "held", "other_tool", "checked"}));
  ASSERT_EQ(read.orders.count("today"), 1u);
  EXPECT_EQ(read.orders.at("today").size(), 2u);
  EXPECT_EQ(walked, 0) << "a step of the read walked the table";
  EXPECT_EQ(ids(ledger.position_check_legs("Dhan:C1", "live")), (std::set<std::string>{"checked"}));
}

TEST_F(LedgerTest, UpsertKeepsFirstColumnsAndTakesNewDocument) {
  Ledger ledger(db_);
  Trade t = leg("t1");
  ledger.save_trade(seed_key(), t);
  // The mode changes in the leg but not in the narrow column, so column and document differ after
  // the second save. This is what lets the checks below tell which of the two a read goes by.
  t.mode = "paper";
  t.status = "open";
  t.opened_at = "2026-12-14T10:00:00.000";
  ledger.save_trade(seed_key(), t);
  SQLite::Database db(db_);
  SQLite::Statement st(db, "SELECT mode, status, opened_at, closed_at FROM trades WHERE id = 't1'");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "live");
  EXPECT_EQ(st.getColumn(1).getString(), "open");
  EXPECT_EQ(st.getColumn(2).getString(), "2026-12-14T10:00:00.000");
  EXPECT_TRUE(st.getColumn(3).isNull());  // empty text stored as NULL
  st.reset();                             // ends this connection's read snapshot
  // A lookup returns the document and so says paper, while the lists filter on the column, which
  // still says live. The leg is therefore found under the mode it was first saved with.
  EXPECT_EQ(ledger.get_trade("t1")->mode, "paper");
  EXPECT_EQ(ledger.trades({std::nullopt, "live", {}, std::nullopt, 500}).size(), 1u);
  EXPECT_TRUE(ledger.trades({std::nullopt, "paper", {}, std::nullopt, 500}).empty());

  // Orders: trade_id, account_key, purpose and placed_at keep the first save.
  TradeOrder o = order("o1", t, "entry", "sent", 0, 0, "2026-12-13T12:00:00.000");
  ledger.save_order(seed_key(), o);
  o.placed_at = "2026-12-14T12:00:00.000";
  o.purpose = "exit";
  o.status = "open";
  o.broker_order_id = "B-new";
  ledger.save_order(seed_key(), o);
  // COUNT(*) makes this a single summary row, and with one order stored the other columns come
  // from that order. A count of 2 would mean that the second save had added a row instead of
  // updating the first.
  SQLite::Statement so(db, "SELECT purpose, status, placed_at, broker_order_id, COUNT(*) FROM orders");
  ASSERT_TRUE(so.executeStep());
  EXPECT_EQ(so.getColumn(0).getString(), "entry");
  EXPECT_EQ(so.getColumn(1).getString(), "open");
  EXPECT_EQ(so.getColumn(2).getString(), "2026-12-13T12:00:00.000");
  EXPECT_EQ(so.getColumn(3).getString(), "B-new");
  EXPECT_EQ(so.getColumn(4).getInt(), 1);
  // Counted on its first day only.
  auto counts = ledger.daily_order_counts({"2026-12-13", "2026-12-14"});
  // One row for two days asked: the order stays on the 13th, where it was first placed, and a day
  // without orders gives no row rather than a zero.
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].day, "2026-12-13");
  EXPECT_EQ(counts[0].mode, "live");
  EXPECT_EQ(counts[0].count, 1);
}

TEST_F(LedgerTest, ScopeNarrowsListsButNotLookups) {
  // The ledger asks the callback again on later reads, so changing this variable changes what the
  // same ledger lists. It has three states: an empty list shows nothing, a filled list shows those
  // accounts, and no list at all shows everything. Mixing up the first and the last would show
  // every account to a caller entitled to none.
  std::optional<std::vector<std::string>> keys = std::vector<std::string>{};
  Ledger scoped(db_, [&] { return keys; });
  Ledger all(db_);
  Trade mine = leg("m", "Dhan:C1"), other = leg("o", "Zerodha:Z9");
  all.save_trade(seed_key(), mine);
  all.save_trade(seed_key(), other);
  all.save_order(seed_key(), order("om", mine, "entry", "open"));
  all.save_order(seed_key(), order("oo", other, "entry", "open"));

  // The fragment is appended to a WHERE clause, and AND 0 makes that clause false for every row.
  // An IN with an empty list is avoided this way.
  EXPECT_EQ(scoped.scope_sql().sql, " AND 0");
  EXPECT_TRUE(scoped.trades().empty());
  EXPECT_TRUE(scoped.daily_order_counts({"2026-12-14"}).empty());
  // A lookup by id ignores the scope, so a leg of an account outside it is still found.
  EXPECT_TRUE(scoped.get_trade("o"));
  EXPECT_EQ(ids(all.trades()), (std::set<std::string>{"m", "o"}));
  EXPECT_EQ(all.scope_sql().sql, "");

  // A key given twice and out of order must come out sorted and once, giving A:1 then Dhan:C1 with
  // two placeholders. Placeholders and arguments have to agree in number, or the statement's binds
  // would not fit.
  keys = std::vector<std::string>{"Dhan:C1", "Dhan:C1", "A:1"};
  const auto s = scoped.scope_sql(Ledger::ScopeColumn::orders_account_key);
  EXPECT_EQ(s.sql, " AND o.account_key IN (?,?)");
  EXPECT_EQ(s.args, (std::vector<std::string>{"A:1", "Dhan:C1"}));
  EXPECT_EQ(ids(scoped.trades()), (std::set<std::string>{"m"}));
  EXPECT_EQ(scoped.daily_order_counts({"2026-12-14"}).size(), 1u);
  keys.reset();
  EXPECT_EQ(ids(scoped.trades()), (std::set<std::string>{"m", "o"}));
}

TEST_F(LedgerTest, SinceRuleAndOrdering) {
  Ledger ledger(db_);
  const std::string today = "2026-12-14T00:00:00";
  auto save = [&](std::string id, std::string status, std::string opened, std::string closed) {
    Trade t = leg(std::move(id));
    t.status = std::move(status);
    t.opened_at = std::move(opened);
    t.closed_at = std::move(closed);
    ledger.save_trade(seed_key(), t);
  };
  save("old_open", "open", "2026-12-10T10:00:00.000", "");
  save("old_closed_today", "closed", "2026-12-10T10:00:00.000", "2026-12-14T09:30:00.000");
  save("old_closed_old", "closed", "2026-12-10T10:00:00.000", "2026-12-11T09:30:00.000");
  save("new", "closed", "2026-12-14T09:20:00.000", "2026-12-14T09:25:00.000");
  save("no_time", "opening", "", "");
  // With a start of the day given, a leg stays if it is not closed yet or was opened or closed
  // since then. The one left out was opened on the 10th and closed on the 11th. The leg without
  // any times stays too, as it is still opening.
  const auto rows = ledger.trades({"wendrel", std::nullopt, {}, today, 500});
  EXPECT_EQ(ids(rows), (std::set<std::string>{"old_open", "old_closed_today", "new", "no_time"}));
  // Rows come newest opening first, and the leg without an opening time sorts last.
  EXPECT_EQ(rows.front().id, "new");
  EXPECT_EQ(rows.back().id, "no_time");
  // Three legs are closed, so a result of 2 shows the limit at work.
  EXPECT_EQ(ledger.trades({"wendrel", std::nullopt, {"closed"}, std::nullopt, 2}).size(), 2u);
  EXPECT_TRUE(ledger.trades({"pintrel", std::nullopt, {}, std::nullopt, 500}).empty());
}

TEST_F(LedgerTest, BookedDayPnl) {
  Ledger ledger(db_);
  auto save = [&](std::string id, std::string status, std::string closed, double pnl, std::string mode = "live") {
    Trade t = leg(std::move(id), "Dhan:C1", std::move(mode));
    t.status = std::move(status);
    t.opened_at = "2026-12-13T10:00:00.000";
    t.closed_at = std::move(closed);
    t.realized_pnl = pnl;
    t.open_quantity = t.status == "open" ? 2 : 0;
    ledger.save_trade(seed_key(), t);
  };
  save("yesterday", "closed", "2026-12-13T15:00:00.000", 1000);
  save("today", "closed", "2026-12-14T11:00:00.000", -300);
  save("open_partial", "open", "", 450);
  save("paper", "closed", "2026-12-14T11:00:00.000", 99, "paper");
  // The leg closed today gives -300 and the open one has already booked 450 from its partial exit,
  // which makes 150. The 1000 was closed the day before and stays out, although that leg was
  // opened on the same day as the others.
  EXPECT_DOUBLE_EQ(ledger.booked_day_pnl("wendrel", "live", "2026-12-14T00:00:00"), 150);
  EXPECT_DOUBLE_EQ(ledger.booked_day_pnl("wendrel", "paper", "2026-12-14T00:00:00"), 99);

  // The default day start comes from the ledger's clock.
  Ledger clocked(db_, {}, [] { return local_time(2026, 12, 14, 12, 0, 0); });
  EXPECT_DOUBLE_EQ(clocked.booked_day_pnl("wendrel", "live"), 150);

  // A document without the member counts 0; one with a damaged member fails the read.
  SQLite::Database db(db_, SQLite::OPEN_READWRITE);
  // The edit goes through a second connection, so the ledger must read the sum from the file
  // afresh. Without today's -300 the result is the open leg's 450.
  db.exec("UPDATE trades SET json = json_remove(json, '$.realized_pnl') WHERE id = 'today'");
  EXPECT_DOUBLE_EQ(ledger.booked_day_pnl("wendrel", "live", "2026-12-14T00:00:00"), 450);
  db.exec("UPDATE trades SET json = json_set(json, '$.realized_pnl', 'abc') WHERE id = 'today'");
  EXPECT_THROW(ledger.booked_day_pnl("wendrel", "live", "2026-12-14T00:00:00"), RecordError);
}

TEST_F(LedgerTest, OrdersTodayNewestFirst) {
  Ledger ledger(db_);
  Trade t = leg("t");
  t.status = "open";
  t.opened_at = "2026-12-13T10:00:00.000";
  ledger.save_trade(seed_key(), t);
  ledger.save_order(seed_key(), order("e", t, "entry", "complete", 4, 100, "2026-12-13T10:00:00.000"));
  ledger.save_order(seed_key(), order("x1", t, "partial_exit", "complete", 1, 110, "2026-12-14T09:30:00.000"));
  ledger.save_order(seed_key(), order("x2", t, "stop_loss", "open", 0, 0, "2026-12-14T09:45:00.000"));
  // The day is judged by when the order was placed, not by when its leg was opened: the leg is
  // from the 13th, and two of its three orders fall on the 14th. This list runs newest first,
  // whereas orders_for runs oldest first.
  const auto rows = ledger.orders_today("wendrel", "live", "2026-12-14T00:00:00");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second.id, "x2");
  EXPECT_EQ(rows[1].second.id, "x1");
  EXPECT_EQ(ledger.orders_for("t").front().id, "e");
}

// More trades than one read may bind: the orders still come back whole, grouped in the order the
// ids were asked and in placing order within a trade, the same as one read per trade gives.
TEST_F(LedgerTest, OrdersOfManyTradesInBatchedReads) {
  Ledger ledger(db_);
  std::vector<std::string> asked;
  for (int i = 0; i < 1'203; ++i) {
    Trade t = leg("t" + std::to_string(i));
    ledger.save_trade(seed_key(), t);
    // Saved out of placing order, so the read has to sort them.
    ledger.save_order(seed_key(), order(t.id + "-x", t, "exit", "complete", 4, 110, "2026-12-14T10:05:00.000"));
    ledger.save_order(seed_key(), order(t.id + "-e", t, "entry", "complete", 4, 100, "2026-12-14T10:00:00.000"));
    // Leaves out ids 3, 10, 17 and so on, 172 of the 1,203. The other 1,031 are asked for, still
    // more than one read binds, and an order of an unasked trade in the result would show.
    if (i % 7 != 3) asked.push_back(t.id);  // some trades are not asked for
  }
  // Asking in reverse makes the expected order differ from the saving order, so rows returned as
  // they lie in the table would fail.
  std::reverse(asked.begin(), asked.end());
  asked.push_back("no-such-trade");
  // Named twice, in different reads: still listed once, where it was first named.
  auto named_twice = asked;
  named_twice.push_back(asked.front());

  const auto docs = ledger.order_documents(named_twice);
  // The id without a trade is part of asked and gives nothing, hence the minus one: 1,031 trades
  // with two orders each make 2,062 documents. The trade named a second time adds none.
  ASSERT_EQ(docs.size(), 2 * (asked.size() - 1));
  for (std::size_t i = 0; i + 1 < asked.size(); ++i) {
    EXPECT_EQ(docs[2 * i].id, asked[i] + "-e");
    EXPECT_EQ(docs[2 * i + 1].id, asked[i] + "-x");
    EXPECT_EQ(docs[2 * i].trade_id, asked[i]);
  }
  const auto grouped = ledger.orders_for_trades(asked);
  EXPECT_EQ(grouped.size(), asked.size() - 1);
  // The first trade, one from the middle and the last real one, so that trades from different
  // parts of the batched list are compared with their single reads.
  for (const auto& id : {asked.front(), asked[600], asked[asked.size() - 2]}) {
    const auto one_by_one = ledger.orders_for(id);
    ASSERT_EQ(grouped.at(id).size(), one_by_one.size());
    for (std::size_t k = 0; k < one_by_one.size(); ++k) EXPECT_EQ(grouped.at(id)[k].to_dict(), one_by_one[k].to_dict());
  }
  EXPECT_TRUE(ledger.order_documents({}).empty());
}

// A damaged order document fails the batched read, or is handed to the bad-row handler and skipped.
TEST_F(LedgerTest, BatchedOrderReadSkipsDamagedRowsOnlyWithAHandler) {
  Ledger ledger(db_);
  Trade t = leg("t");
  ledger.save_trade(seed_key(), t);
  ledger.save_order(seed_key(), order("good", t, "entry", "complete", 4, 100));
  ledger.save_order(seed_key(), order("bad", t, "exit", "complete", 4, 110, "2026-12-14T10:01:00.000"));
  {
    // Written with plain SQL because a save through the ledger would store a valid document. The
    // row's columns stay intact and just the JSON is broken, so the row is still selected and
    // fails when it is parsed.
    SQLite::Statement st(ledger.conn(), "UPDATE orders SET json = ? WHERE id = ?");
    st.bind(1, "{not json");
    st.bind(2, "bad");
    st.exec();
  }
  EXPECT_THROW(ledger.orders_for_trades({"t"}), RecordError);
  std::vector<std::string> skipped;
  // From here on the same damaged row is reported by its id instead of ending the read, and the
  // leg's other order still comes back.
  ledger.set_bad_row_handler([&](const std::string& id, const std::string&) { skipped.push_back(id); });
  const auto grouped = ledger.orders_for_trades({"t"});
  ASSERT_EQ(grouped.at("t").size(), 1u);
  EXPECT_EQ(grouped.at("t")[0].id, "good");
  EXPECT_EQ(skipped, (std::vector<std::string>{"bad"}));
}

// The batched reads against one read per leg, over legs of two accounts and both books: open,
// closed, partly exited, refused, working and without orders. Orders are saved out of placing order,
// two share a placing time, one has none, and entries differ in fill and broker id, so a batch that
// drops, repeats, reorders or hands an order to the wrong leg differs from the read of that leg.
TEST_F(LedgerTest, BatchedReadsEqualTheReadOfEachLeg) {
  Ledger ledger(db_);
  struct O {
    const char* id;
    const char* purpose;
    const char* status;
    std::int64_t filled;
    const char* placed;                 // empty: no placing time
    std::optional<const char*> broker;  // none: no broker id yet
  };
  struct L {
    const char* id;
    const char* account;
    const char* mode;
    const char* status;
    std::vector<O> orders;  // in saving order
  };
  // The rows for one leg are listed in saving order, and that order is part of the test: several
  // legs save a later order before an earlier one. Adding a leg here is enough to have it compared
  // in all three batched reads below.
  const L table[] = {
      {"open-d",
       "Dhan:C1",
       "paper",
       "open",
       {{"od-sl", "stop_loss", "open", 0, "10:00:02", "B-od-sl"},
        {"od-e", "entry", "complete", 4, "10:00:01", "B-od-e"}}},
      // The first entry was refused; the fill is the second one.
      {"open-z",
       "Zerodha:Z9",
       "paper",
       "open",
       {{"oz-e2", "entry", "complete", 4, "10:01:00", "B-oz-e2"},
        {"oz-e1", "entry", "rejected", 0, "10:00:30", "B-oz-e1"}}},
      // Two fills at one placing time: the one saved first comes first.
      {"partial",
       "Dhan:C1",
       "paper",
       "open",
       {{"p-e1", "entry", "complete", 2, "10:02:00", "B-p-e1"},
        {"p-e2", "entry", "complete", 2, "10:02:00", "B-p-e2"},
        {"p-x", "partial_exit", "complete", 1, "10:03:00", "B-p-x"},
        {"p-none", "target", "created", 0, "", std::nullopt}}},
      // Complete but no broker id yet, then one with an empty broker id: the empty one is the fill.
      {"unanswered",
       "Zerodha:Z9",
       "paper",
       "open",
       {{"u-e1", "entry", "complete", 4, "10:04:00", std::nullopt}, {"u-e2", "entry", "complete", 4, "10:04:01", ""}}},
      {"closed",
       "Dhan:C1",
       "paper",
       "closed",
       {{"c-x", "exit", "complete", 4, "10:06:00", "B-c-x"}, {"c-e", "entry", "complete", 4, "10:05:00", "B-c-e"}}},
      {"live-d", "Dhan:C1", "live", "open", {{"l-e", "entry", "complete", 4, "10:07:00", "B-l-e"}}},
      {"working", "Dhan:C1", "paper", "opening", {{"w-e", "entry", "open", 0, "10:08:00", "B-w-e"}}},
      {"refused", "Zerodha:Z9", "live", "rejected", {{"r-e", "entry", "rejected", 0, "10:09:00", "B-r-e"}}},
      {"bare", "Dhan:C1", "paper", "open", {}},
  };
  std::vector<std::string> asked;
  for (const auto& l : table) {
    Trade t = leg(l.id, l.account, l.mode);
    t.status = l.status;
    ledger.save_trade(seed_key(), t);
    for (const auto& o : l.orders) {
      TradeOrder saved = order(o.id, t, o.purpose, o.status, o.filled, 100,
                               *o.placed ? std::string("2026-12-14T") + o.placed + ".000" : "");
      saved.broker_order_id = o.broker ? std::optional<std::string>(*o.broker) : std::nullopt;
      ledger.save_order(seed_key(), saved);
    }
    // Inserting at the front turns the list round, so legs are asked for in the opposite of the
    // order they were saved in.
    asked.insert(asked.begin(), l.id);
  }
  asked.insert(asked.begin() + 3, "no-such-leg");
  asked.push_back("partial");  // named twice: read once, where first named

  // The expected rows come from one read per leg, joined in the order first asked. The set drops
  // the second naming of partial, which is the same rule the batched read has to follow.
  std::vector<std::pair<std::string, Json>> one_by_one;
  std::set<std::string> seen;
  for (const auto& id : asked)
    if (seen.insert(id).second)
      for (const auto& o : ledger.orders_for(id)) one_by_one.emplace_back(id, o.to_dict());
  const auto docs = ledger.order_documents(asked);
  ASSERT_EQ(docs.size(), one_by_one.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].trade_id, one_by_one[i].first) << i;
    // Compared as parsed JSON, so a difference in the text's layout alone would not count as a
    // difference.
    EXPECT_EQ(Json::parse(docs[i].json), one_by_one[i].second) << docs[i].id;
  }
  const auto grouped = ledger.orders_for_trades(asked);
  for (const auto& l : table) {
    const auto one = ledger.orders_for(l.id);
    const auto it = grouped.find(l.id);
    // A leg without orders, such as bare, may be missing from the map, so a missing entry counts
    // as zero orders.
    ASSERT_EQ(it == grouped.end() ? 0u : it->second.size(), one.size()) << l.id;
    for (std::size_t k = 0; k < one.size(); ++k) EXPECT_EQ(it->second[k].to_dict(), one[k].to_dict()) << l.id;
  }

  // The first complete entry with a broker id, as one read of each leg finds it.
  std::unordered_map<std::string, std::string> per_leg;
  // Stops at the first match in placing order. Having a broker id means that the optional is set:
  // u-e1 has none and is passed over, while u-e2 has an empty one and is taken.
  for (const auto& l : table)
    for (const auto& o : ledger.orders_for(l.id))
      if (o.purpose == "entry" && o.status == "complete" && o.broker_order_id) {
        per_leg.emplace(l.id, *o.broker_order_id);
        break;
      }
  const auto fills = ledger.entry_fill_ids(asked);
  EXPECT_EQ(fills, per_leg);
  // These three are stated outright as well, since the comparison above would also pass if the
  // single reads were wrong in the same way. For open-z the refused first entry is passed over,
  // and for partial the fill saved first wins the tie.
  EXPECT_EQ(fills.at("open-z"), "B-oz-e2");
  EXPECT_EQ(fills.at("partial"), "B-p-e1");
  EXPECT_EQ(fills.at("unanswered"), "");
  EXPECT_FALSE(fills.count("working"));
  EXPECT_FALSE(fills.count("bare"));
  EXPECT_TRUE(ledger.entry_fill_ids({}).empty());
}

// More legs than one read binds: every leg still finds its own fill.
TEST_F(LedgerTest, EntryFillsOfManyLegsInBatchedReads) {
  Ledger ledger(db_);
  std::vector<std::string> asked;
  {
    // Holding the write lock makes conn() return the writer, so this transaction encloses the
    // saves below. Without the lock it would open on this thread's reader and leave the saves
    // outside it.
    std::lock_guard lock(ledger.write_lock());
    SQLite::Transaction tx(ledger.conn());
    for (int i = 0; i < 1'203; ++i) {
      Trade t = leg("t" + std::to_string(i));
      ledger.save_trade(seed_key(), t);
      // The exit is complete and has a broker id too, so its purpose is the one thing that keeps
      // it from being taken for the entry's fill.
      ledger.save_order(seed_key(), order(t.id + "-x", t, "exit", "complete", 4, 110, "2026-12-14T10:05:00.000"));
      ledger.save_order(seed_key(), order(t.id + "-e", t, "entry", "complete", 4, 100, "2026-12-14T10:00:00.000"));
      if (i % 7 != 3) asked.push_back(t.id);
    }
    tx.commit();
  }
  std::reverse(asked.begin(), asked.end());
  const auto fills = ledger.entry_fill_ids(asked);
  ASSERT_EQ(fills.size(), asked.size());
  for (const auto& id : asked) EXPECT_EQ(fills.at(id), "B-" + id + "-e");
}

TEST_F(LedgerTest, DailyOrderCountsSkipMadeUpIds) {
  Ledger ledger(db_);
  Trade live = leg("l"), paper = leg("p", "Dhan:C1", "paper");
  ledger.save_trade(seed_key(), live);
  ledger.save_trade(seed_key(), paper);
  auto with_id = [&](std::string id, const Trade& t, std::optional<std::string> broker_id) {
    TradeOrder o = order(std::move(id), t, "entry", "rejected");
    o.broker_order_id = std::move(broker_id);
    ledger.save_order(seed_key(), o);
  };
  with_id("1", live, "failed-abc");
  with_id("2", live, "static-ip-blocked-x");
  with_id("3", live, "UNDERLYING_1");
  with_id("4", live, "manual-9");
  with_id("5", live, std::nullopt);
  with_id("6", live, "");
  with_id("7", live, "2412140001");    // rejected by the broker under its own id: counts
  // In SQL's LIKE an underscore matches any one character, so a pattern that did not escape it
  // would also drop this id.
  with_id("8", live, "UNDERLYINGX1");  // not the made-up prefix
  with_id("9", paper, "PAPER_0123456789ab");
  // The leg is made here but not saved. The mode of a count comes with the trade, so an order
  // without one has no mode to be counted under.
  TradeOrder orphan = order("10", leg("gone"), "entry", "sent");
  ledger.save_order(seed_key(), orphan);  // no trade row: not counted
  std::map<std::string, std::int64_t> by_mode;
  for (const auto& c : ledger.daily_order_counts({"2026-12-14"})) by_mode[c.mode] += c.count;
  // Live orders 7 and 8 count; the made-up, missing and empty ids do not. On paper the id
  // beginning with PAPER_ is the ordinary one and does count.
  EXPECT_EQ(by_mode["live"], 2);
  EXPECT_EQ(by_mode["paper"], 1);
  EXPECT_TRUE(ledger.daily_order_counts({}).empty());
}

TEST_F(LedgerTest, RecomputeTradeState) {
  Ledger ledger(db_);
  Trade t = leg("t");
  RuntimeControls c;
  c.sl = 10, c.target = 20;
  t.runtime_controls = c.to_dict();
  t.runtime_controls["lock_trail"] = Json::parse(R"({"firstLock":500})");
  t.global_state["lockTrail"] = Json::parse(R"({"armed":true})");
  ledger.save_trade(seed_key(), t);
  ledger.save_order(seed_key(), order("e1", t, "entry", "complete", 2, 100, "2026-12-14T10:00:00.000"));
  ledger.save_order(seed_key(), order("e2", t, "entry", "complete", 2, 110, "2026-12-14T10:01:00.000"));
  // Two fills of 2 at 100 and 110 average to 105. The controls are distances from that price, so
  // the stop is 105 - 10 = 95 and the target 105 + 20 = 125. The opening time is that of the
  // earlier entry.
  Trade r = ledger.recompute_trade_state(seed_key(), t);
  EXPECT_EQ(r.status, "open");
  EXPECT_DOUBLE_EQ(*r.entry_price, 105);
  EXPECT_DOUBLE_EQ(*r.sl_price, 95);
  EXPECT_DOUBLE_EQ(*r.target_price, 125);
  EXPECT_EQ(r.opened_at, "2026-12-14T10:00:00.000");

  ledger.save_order(seed_key(), order("x", t, "exit", "complete", 4, 120, "2026-12-14T11:00:00.000"));
  // The exit of 4 at 120 books (120 - 105) * 4 = 60. It is given the leg returned by the first
  // recompute, so levels and times already derived carry over.
  r = ledger.recompute_trade_state(seed_key(), r);
  EXPECT_DOUBLE_EQ(*r.entry_price, 105);
  EXPECT_DOUBLE_EQ(*r.exit_price, 120);
  EXPECT_EQ(r.open_quantity, 0);
  EXPECT_DOUBLE_EQ(r.realized_pnl, 60);
  EXPECT_EQ(r.status, "closed");
  EXPECT_EQ(r.closed_at, "2026-12-14T11:00:00.000");
  // A closed leg keeps neither the trailing lock's state nor its control, as there is no position
  // left for them to act on.
  EXPECT_FALSE(r.global_state.contains("lockTrail"));
  EXPECT_FALSE(r.runtime_controls.contains("lock_trail"));
  EXPECT_EQ(ledger.get_trade("t")->status, "closed");
}

// A recompute writes only when deriving changed the leg, so the derivation must report every field
// it rewrites: each case leaves one of them stale and expects it noticed and put right.
TEST_F(LedgerTest, DerivingReportsEveryFieldItRewrites) {
  Trade closed = leg("c");
  closed.runtime_controls["lock_trail"] = Json::parse(R"({"firstLock":500})");
  closed.global_state["lockTrail"] = Json::parse(R"({"armed":true})");
  closed.raw["position_verification"] = "mismatch";
  closed.last_status_error = "the broker shows no such position";
  const std::vector<TradeOrder> closing = {
      order("e", closed, "entry", "complete", 4, 100, "2026-12-14T10:00:00.000"),
      order("x", closed, "exit", "complete", 4, 90, "2026-12-14T11:00:00.000")};
  // The first derivation fills in the leg and must report a change. The second starts from that
  // result with the same orders and must report none, or a recompute would write the leg again
  // without need.
  EXPECT_TRUE(derive_leg_state(closed, closing));
  Trade same = closed;
  EXPECT_FALSE(derive_leg_state(same, closing));  // derived already: nothing to write

  Trade open = leg("o");
  RuntimeControls c;
  c.sl = 10, c.target = 20;
  open.runtime_controls = c.to_dict();
  const std::vector<TradeOrder> opening = {order("e", open, "entry", "complete", 4, 100, "2026-12-14T10:00:00.000")};
  EXPECT_TRUE(derive_leg_state(open, opening));

  // A case points to a leg that is already derived and to the orders it came from, and its
  // function spoils one field. The legs and order lists must outlive the table, which holds just
  // their addresses.
  struct Case {
    const char* name;
    const Trade* derived;
    const std::vector<TradeOrder>* orders;
    std::function<void(Trade&)> stale;
  };
  // Two legs are needed: stop and target levels are set while a position is open, and a closing
  // time is wrong on an open leg but right on a closed one. A field newly rewritten by the
  // derivation needs its own case here.
  const std::vector<Case> cases = {
      {"status", &closed, &closing, [](Trade& t) { t.status = "open"; }},
      {"open quantity", &closed, &closing, [](Trade& t) { t.open_quantity = 4; }},
      {"entry price", &closed, &closing, [](Trade& t) { t.entry_price = 101.0; }},
      {"exit price", &closed, &closing, [](Trade& t) { t.exit_price = std::nullopt; }},
      {"realised P&L", &closed, &closing, [](Trade& t) { t.realized_pnl = 0; }},
      {"open P&L of a closed leg", &closed, &closing, [](Trade& t) { t.unrealized_pnl = 12.5; }},
      {"closing time", &closed, &closing, [](Trade& t) { t.closed_at.clear(); }},
      {"opening time", &closed, &closing, [](Trade& t) { t.opened_at.clear(); }},
      {"lock trail state", &closed, &closing, [](Trade& t) { t.global_state["lockTrail"] = Json::object(); }},
      {"lock trail control", &closed, &closing, [](Trade& t) { t.runtime_controls["lock_trail"] = Json::object(); }},
      {"verification mark", &closed, &closing, [](Trade& t) { t.raw["position_verification"] = "mismatch"; }},
      {"closing time of an open leg", &open, &opening, [](Trade& t) { t.closed_at = "2026-12-14T11:00:00.000"; }},
      {"stop level", &open, &opening, [](Trade& t) { t.sl_price = std::nullopt; }},
      {"target level", &open, &opening, [](Trade& t) { t.target_price = std::nullopt; }},
  };
  for (const auto& k : cases) {
    Trade t = *k.derived;
    k.stale(t);
    EXPECT_TRUE(derive_leg_state(t, *k.orders)) << k.name;
    // The whole document is compared, so putting the spoilt field right while disturbing another
    // one fails as well.
    EXPECT_EQ(t.to_dict(), k.derived->to_dict()) << k.name;
  }
}

TEST_F(LedgerTest, RecomputeStatusTable) {
  Ledger ledger(db_);
  struct O {
    const char* purpose;
    const char* status;
    std::int64_t filled;
    double avg;
  };
  struct Case {
    std::vector<O> orders;
    const char* status;
    std::int64_t open_qty;
    double pnl;
  };
  // Fills decide before statuses do: the last case has an exit marked rejected that still filled 1
  // at 104, leaving 4 - 1 = 3 open with a P&L of 4. Without any fill, an entry that can still fill
  // means opening; once none can, one refusal among cancelled entries makes the leg rejected.
  const std::vector<Case> cases = {
      {{{"entry", "cancelled", 0, 0}}, "cancelled", 0, 0},
      {{{"entry", "cancelled", 0, 0}, {"entry", "open", 0, 0}}, "opening", 0, 0},
      // A refused chunk beside one still resting: the resting one may fill.
      {{{"entry", "rejected", 0, 0}, {"entry", "open", 0, 0}}, "opening", 0, 0},
      {{{"entry", "rejected", 0, 0}, {"entry", "cancelled", 0, 0}}, "rejected", 0, 0},
      {{{"entry", "sent", 0, 0}}, "opening", 0, 0},
      // A partial fill of an entry that then ended cancelled still holds a position.
      {{{"entry", "cancelled", 2, 100}}, "open", 2, 0},
      // An exit fill larger than the entry: flat, P&L over the smaller quantity.
      {{{"entry", "complete", 2, 100}, {"exit", "complete", 3, 90}}, "closed", 0, -20},
      {{{"entry", "complete", 4, 100}, {"partial_exit", "rejected", 1, 104}}, "open", 3, 4},
  };
  int n = 0;
  for (const auto& k : cases) {
    Trade t = leg("case" + std::to_string(n++));
    std::vector<TradeOrder> orders;
    int i = 0;
    for (const auto& o : k.orders)
      orders.push_back(order(t.id + "-" + std::to_string(i++), t, o.purpose, o.status, o.filled, o.avg));
    // The orders are handed in and were not saved, so the result rests on this list and not on
    // what the file holds for the leg.
    const Trade r = ledger.recompute_trade_state(seed_key(), t, orders);
    EXPECT_EQ(r.status, k.status) << t.id;
    EXPECT_EQ(r.open_quantity, k.open_qty) << t.id;
    EXPECT_DOUBLE_EQ(r.realized_pnl, k.pnl) << t.id;
  }
}

// A leg whose exit was doubled at the broker shows its own exit's price and P&L, whichever of the
// two filled or was placed first: the double (cancelled as more than the position, or landed after
// it was recorded as not placed) is the raised stray, never the leg's figure.
TEST_F(LedgerTest, ALegsFiguresAreItsOwnExitsNotTheRaisedDoubles) {
  for (const char* mark : {SURPLUS_EXIT_MARK, LANDED_LATE_MARK}) {
    SCOPED_TRACE(mark);
    Trade t = leg("d");
    t.quantity = 75;
    TradeOrder stray = order("x1", t, "exit", "complete", 75, 201.40, "2026-12-14T10:01:00.000");
    // The mark in raw is the one sign that this exit is the double. In status, quantity and price
    // it looks like an ordinary fill, and it was placed a minute before the leg's own stop.
    stray.raw[mark] = true;
    const std::vector<TradeOrder> orders = {
        order("e", t, "entry", "complete", 75, 209.00, "2026-12-14T10:00:00.000"), stray,
        order("s", t, "stop_loss", "complete", 75, 196.55, "2026-12-14T10:02:00.000")};
    derive_leg_state(t, orders);
    EXPECT_EQ(t.status, "closed");
    ASSERT_TRUE(t.exit_price);
    EXPECT_DOUBLE_EQ(*t.exit_price, 196.55);
    // The stop at 196.55 against the entry at 209.00 loses 12.45 on each of 75, or -933.75. Taking
    // the marked exit at 201.40 instead would give -570. The comparison allows a small difference
    // for rounding in the multiplication.
    EXPECT_NEAR(t.realized_pnl, (196.55 - 209.00) * 75, 1e-6);
  }
}

TEST_F(LedgerTest, LookupsAndKv) {
  Ledger ledger(db_);
  Trade a = leg("a"), b = leg("b");
  b.app_type = "pintrel";
  ledger.save_trade(seed_key(), a);
  ledger.save_trade(seed_key(), b);
  TradeOrder ob = order("ob", b, "entry", "open");
  ob.broker_order_id = "SAME";
  TradeOrder oa = order("oa", a, "entry", "open");
  oa.broker_order_id = "SAME";
  ledger.save_order(seed_key(), ob);
  ledger.save_order(seed_key(), oa);
  // Both legs' entries carry the same broker id, so the tool's name has to be part of the search.
  // With the id alone one of the two tools would be given the other's leg.
  EXPECT_EQ(ledger.find_trade_by_entry_broker_order_id("wendrel", "SAME")->id, "a");
  EXPECT_EQ(ledger.find_trade_by_entry_broker_order_id("pintrel", "SAME")->id, "b");
  EXPECT_FALSE(ledger.find_trade_by_entry_broker_order_id("wendrel", "NONE"));
  EXPECT_EQ(ledger.get_order("oa")->broker_order_id, "SAME");
  EXPECT_FALSE(ledger.get_order("zz"));

  EXPECT_EQ(ledger.get_kv("missing", 7), 7);
  ledger.set_kv("k", Json::parse(R"({"b":1,"a":[1,2]})"));
  // The keys come back as b then a, the order they were written in, and not sorted.
  EXPECT_EQ(ledger.get_kv("k").dump(), R"({"b":1,"a":[1,2]})");

  // A damaged document fails the read that meets it.
  SQLite::Database db(db_, SQLite::OPEN_READWRITE);
  // Valid JSON in which the id is a number where text is expected. The text further down is no
  // JSON at all, and the two failures must reach the caller as the same exception. No bad-row
  // handler is set here, so the list fails too.
  db.exec("UPDATE trades SET json = '{\"id\": 5}' WHERE id = 'a'");
  EXPECT_THROW(ledger.get_trade("a"), RecordError);
  db.exec("UPDATE trades SET json = 'not json' WHERE id = 'a'");
  EXPECT_THROW(ledger.get_trade("a"), RecordError);
  EXPECT_THROW(ledger.trades(), RecordError);
}

TEST_F(LedgerTest, TwoLedgersWriteOneFileAtOnce) {
  Ledger one(db_), two(db_);
  constexpr int PER_THREAD = 150;
  auto writer = [&](Ledger& l, const std::string& prefix) {
    for (int i = 0; i < PER_THREAD; ++i) {
      Trade t = leg(prefix + std::to_string(i));
      l.save_trade(seed_key(), t);
      l.save_order(seed_key(), order(t.id + "-o", t, "entry", "sent"));
    }
  };
  // Two threads share one ledger and the third uses another on the same file, so writes compete
  // both within a ledger and between separate connections. std::ref is needed because a thread
  // copies its arguments otherwise.
  std::thread a(writer, std::ref(one), "a"), b(writer, std::ref(two), "b"), c(writer, std::ref(one), "c");
  a.join();
  b.join();
  c.join();
  // The limit of 5000 lies well above the 450 legs expected, so a shortfall means lost writes and
  // not a cut list.
  EXPECT_EQ(one.trades({std::nullopt, std::nullopt, {}, std::nullopt, 5000}).size(), 3u * PER_THREAD);
  EXPECT_EQ(two.daily_order_counts({"2026-12-14"}).front().count, 3 * PER_THREAD);
}

TEST_F(LedgerTest, LegReadModifyWriteIsAtomic) {
  Ledger one(db_), two(db_);
  Trade t = leg("t");
  t.raw["n"] = 0;
  one.save_trade(seed_key(), t);
  // The reading, the change and the write have to be one step. Done separately, both ledgers could
  // read 57 and both write 58, and the total would end below 200.
  auto bump = [](Ledger& l) {
    for (int i = 0; i < 100; ++i)
      l.update_trade(seed_key(), "t", [](Trade& x) { x.raw["n"] = x.raw["n"].get<int>() + 1; });
  };
  std::thread a(bump, std::ref(one)), b(bump, std::ref(two));
  a.join();
  b.join();
  EXPECT_EQ(one.get_trade("t")->raw["n"].get<int>(), 200);
  // For an id that is not stored the update returns nothing instead of creating a leg.
  EXPECT_FALSE(one.update_trade(seed_key(), "absent", [](Trade&) {}));
}

TEST_F(LedgerTest, ReadersCloseWithTheirThreadAndTheWriterWithItsLedger) {
  std::unique_ptr<Ledger> ledger;
  // Opening, reading and writing are spread over short-lived threads on purpose. A read on the
  // test's own thread would leave a reader open there, and the log file would still exist when the
  // test expects it gone.
  std::thread([&] {
    ledger = std::make_unique<Ledger>(db_);
    ledger->save_trade(seed_key(), leg("t"));
  }).join();
  std::thread([&] { EXPECT_EQ(ledger->trades().size(), 1u); }).join();
  EXPECT_TRUE(fs::exists(db_ + "-wal"));     // the writer outlives the thread that wrote
  ledger->save_trade(seed_key(), leg("u"));  // a write opens no connection of this thread
  ledger.reset();
  // With every connection closed (the reader with its thread, the writer with its ledger), SQLite
  // has checkpointed and removed the write-ahead log.
  EXPECT_FALSE(fs::exists(db_ + "-wal"));

  // A thread that outlives a ledger drops its reader of it when it next opens one.
  const std::string other = (dir_ / "other.db").string();
  // Runs on a new thread so that the reader opened by the first read is the only one this thread
  // has, and the log's disappearance can be put down to that reader being dropped.
  std::thread([&] {
    auto first = std::make_unique<Ledger>(db_);
    EXPECT_EQ(first->trades().size(), 2u);
    std::thread([&] { first.reset(); }).join();  // destroyed on another thread, with its writer
    EXPECT_TRUE(fs::exists(db_ + "-wal"));       // this thread's reader still open
    auto keep = std::make_unique<Ledger>(other);
    EXPECT_TRUE(keep->trades().empty());
    EXPECT_FALSE(fs::exists(db_ + "-wal"));
  }).join();
}

// A transaction begun without the write lock would be on this thread's reader while the writes in
// it go through the writer: it is refused.
TEST_F(LedgerTest, ATransactionIsBegunUnderTheWriteLock) {
  Ledger ledger(db_);
  EXPECT_THROW(Ledger::Transaction tx(ledger), std::logic_error);
  // Declared before the transaction, so it is released after it: locals are destroyed in reverse
  // order, and the transaction ends while the lock is still held.
  std::lock_guard lock(ledger.write_lock());
  Ledger::Transaction tx(ledger);
  ledger.save_trade(seed_key(), leg("t"));
  tx.commit();
  EXPECT_TRUE(ledger.get_trade("t"));
}

TEST_F(LedgerTest, RecomputeStoredLegKeepsOtherSaves) {
  Ledger ledger(db_);
  Trade t = leg("t");
  ledger.save_trade(seed_key(), t);
  ledger.save_order(seed_key(), order("e", t, "entry", "complete", 4, 100));
  ledger.update_trade(seed_key(), "t", [](Trade& x) { x.sl_price = 97.5; });
  // Passing the id makes the recompute start from the stored leg. The local t was taken before the
  // stop was set to 97.5, and saving a leg derived from it would lose that level.
  const auto r = ledger.recompute_trade_state(seed_key(), std::string("t"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "open");
  EXPECT_DOUBLE_EQ(*r->sl_price, 97.5);  // a level already set is never replaced
  EXPECT_FALSE(ledger.recompute_trade_state(seed_key(), std::string("absent")));
}

TEST_F(LedgerTest, RecomputeOfAStoredLegWritesOnlyWhatTheOrdersMoved) {
  Ledger ledger(db_);
  Trade t = leg("t");
  ledger.save_trade(seed_key(), t);
  ledger.save_order(seed_key(), order("e", t, "entry", "complete", 4, 100));
  ASSERT_EQ(ledger.recompute_trade_state(seed_key(), std::string("t"))->status, "open");
  // The cases run in order on one leg and build on each other: after the exit fills, the leg stays
  // closed for the case that follows.
  struct Case {
    const char* name;
    std::function<void()> before;
    int writes;
    const char* status;
  };
  const Case cases[] = {
      {"nothing moved", [] {}, 0, "open"},
      {"again, nothing moved", [] {}, 0, "open"},
      {"an exit filled", [&] { ledger.save_order(seed_key(), order("x", t, "exit", "complete", 4, 101)); }, 1,
       "closed"},
      {"closed and nothing moved", [] {}, 0, "closed"},
  };
  // Rows written so far, counted on the connection every write goes through.
  auto written = [&] {
    // The lock decides which connection conn() returns. SQLite counts changes per connection, so
    // without the lock this would be the count of this thread's reader, and writes would not show
    // in it.
    std::lock_guard lock(ledger.write_lock());
    return ledger.conn().getTotalChanges();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Taken after the case's own step, so saving the exit order is not counted as a write of the
    // recompute.
    const int changes = written();
    const auto r = ledger.recompute_trade_state(seed_key(), std::string("t"));
    ASSERT_TRUE(r);
    EXPECT_EQ(written() - changes, c.writes);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(ledger.get_trade("t")->status, c.status);
  }
  // Handed a leg, the recompute saves it whatever is stored.
  const int changes = written();
  ledger.recompute_trade_state(seed_key(), *ledger.get_trade("t"));
  EXPECT_EQ(written() - changes, 1);
}

TEST(LedgerDays, DayStartIsIndiasMidnightOnEveryMachineClock) {
  // Instants around India's midnight of 22 Sep 2026 (18:30 UTC on the 21st); the answer is India's
  // midnight in India's wall time, as the ledger writes its own times.
  const auto utc = [](int d, int h, int mi, int s = 0) {
    // Built from a UTC calendar day, so unlike local_time the instant does not depend on the
    // machine's zone. India is 5 hours 30 minutes ahead, which puts its midnight at 18:30 UTC of
    // the day before.
    return std::chrono::sys_days{std::chrono::year{2026} / 9 / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
           std::chrono::seconds{s};
  };
  struct Case {
    const char* zone;
    TimePoint at;
    const char* start;
  };
  // The zone texts are in POSIX form, where the number counts hours west: XST5 is five hours
  // behind UTC. The instants are chosen so that the machine's date and India's differ in some
  // rows, where a day start taken from the machine's clock would be wrong.
  const Case cases[] = {
      {"UTC0", utc(21, 18, 29, 59), "2026-09-21T00:00:00"},  // 23:59:59 IST on the 21st
      {"UTC0", utc(21, 18, 30), "2026-09-22T00:00:00"},      // 00:00 IST on the 22nd
      {"UTC0", utc(22, 12, 0), "2026-09-22T00:00:00"},       // machine date the 22nd, same IST day
      {"UTC0", utc(22, 18, 30), "2026-09-23T00:00:00"},      // machine still the 22nd, IST the 23rd
      {"XST5", utc(21, 18, 29, 59), "2026-09-21T00:00:00"},
      {"XST5", utc(21, 18, 30), "2026-09-22T00:00:00"},  // 13:30 on the machine's 21st
      {"XST5", utc(22, 4, 0), "2026-09-22T00:00:00"},    // machine 23:00 on the 21st
      {"XST5", utc(22, 18, 30), "2026-09-23T00:00:00"},
  };
  for (const Case& c : cases) {
    // Held for the body of the loop, so the day start and the text shown on a failure are worked
    // out under the same zone.
    velmora::fakes::ZoneGuard zone(c.zone);
    EXPECT_EQ(ist_day_start(c.at), c.start) << c.zone << " " << iso_local(c.at);
  }
}

// The order-count report's days and the engine's day text are India's: an order placed a second
// before and one at India's midnight fall on two days, whatever the machine's zone says.
TEST_F(LedgerTest, OrderCountsAndTheDayTextTurnAtIndiasMidnight) {
  const auto utc = [](int d, int h, int mi, int s = 0) {
    return std::chrono::sys_days{std::chrono::year{2026} / 9 / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
           std::chrono::seconds{s};
  };
  const TimePoint before = utc(21, 18, 29, 59), after = utc(21, 18, 30), evening = utc(22, 4, 0);
  for (const char* zone_text : {"UTC0", "XST5"}) {
    SCOPED_TRACE(zone_text);
    velmora::fakes::ZoneGuard zone(zone_text);
    EXPECT_EQ(iso_local_date(before), "2026-09-21");
    EXPECT_EQ(iso_local_date(after), "2026-09-22");
    EXPECT_EQ(iso_local_date(evening), "2026-09-22");
    // A file for each zone, as orders left by the first round would otherwise add to the counts of
    // the second.
    const std::string file = (dir_ / (std::string(zone_text) + ".db")).string();
    Ledger ledger(file);
    const Trade t = leg("t");
    ledger.save_trade(seed_key(), t);
    int n = 0;
    for (const TimePoint at : {before, after, evening})
      ledger.save_order(seed_key(), order("o" + std::to_string(++n), t, "entry", "sent", 0, 0, iso_local(at)));
    std::map<std::string, std::int64_t> by_day;
    for (const auto& c : ledger.daily_order_counts({"2026-09-21", "2026-09-22"})) by_day[c.day] += c.count;
    // The order from 18:29:59 UTC falls on the 21st, and those from 18:30 and from 04:00 the next
    // day both fall on the 22nd. At 04:00 UTC a machine on XST5 still has the 21st.
    EXPECT_EQ(by_day, (std::map<std::string, std::int64_t>{{"2026-09-21", 1}, {"2026-09-22", 2}}));
    EXPECT_EQ(ledger.daily_order_counts({"2026-09-20"}).size(), 0u);
  }
}

TEST_F(LedgerTest, PnlOnlyWriteStoresWhatTheWholeWriteWould) {
  Ledger ledger(db_);
  Trade t = leg("p1");
  t.status = "open";
  t.opened_at = "2026-12-14T10:00:00.000";
  t.entry_price = 101.35;
  t.open_quantity = 4;
  t.unrealized_pnl = 7.25;
  ledger.save_trade(seed_key(), t);
  SQLite::Database db(db_);
  // Reads the stored text past the ledger. The statement ends with each call, so the next call
  // sees the newest commit. EXPECT is used because ASSERT returns without a value, which a
  // function that returns one does not allow.
  auto stored = [&](const std::string& id) {
    SQLite::Statement st(db, "SELECT json FROM trades WHERE id = ?");
    st.bind(1, id);
    EXPECT_TRUE(st.executeStep());
    return Json::parse(st.getColumn(0).getString());
  };
  // Values whose shortest text needs every digit, tiny, negative, whole and zero.
  for (double pnl : {0.1 + 0.2, -1e-7, -123456.789, 40.0, 0.0, 1.0 / 3.0}) {
    SCOPED_TRACE(pnl);
    t.unrealized_pnl = pnl;
    ledger.save_trade_pnl(seed_key(), t);
    // Comparing the whole document shows both that the P&L was replaced and that the narrow write
    // left the other members as a full save would have them.
    EXPECT_EQ(stored("p1"), t.to_dict());
    const auto back = ledger.get_trade("p1");
    ASSERT_TRUE(back);
    // Compared exactly and not within a tolerance: 0.1 + 0.2 is 0.30000000000000004, and a text
    // with fewer digits would read back as a different number.
    EXPECT_EQ(back->unrealized_pnl, pnl);
  }
  // A leg with no stored row yet is written whole, narrow columns included.
  Trade fresh = leg("p2");
  fresh.status = "open";
  fresh.unrealized_pnl = -3.5;
  // An update alone would match no row here and lose the leg. The status column is checked further
  // down because lists filter on columns, and a leg with just its document stored would not be
  // found by them.
  ledger.save_trade_pnl(seed_key(), fresh);
  EXPECT_EQ(stored("p2"), fresh.to_dict());
  EXPECT_EQ(db.execAndGet("SELECT status FROM trades WHERE id = 'p2'").getString(), "open");
}

TEST_F(LedgerTest, AnUnreadableAccountStandsUntilItsToolClearsItAndKeepsItsFirstFailure) {
  Ledger ledger(db_);
  mark_positions_unreadable(ledger, "wendrel", "dhan:1", "2026-12-14T10:00:00.000", "HTTP 500");
  mark_positions_unreadable(ledger, "wendrel", "dhan:1", "2026-12-14T10:01:00.000", "no answer");
  mark_positions_unreadable(ledger, "pintrel", "dhan:1", "2026-12-14T09:59:00.000", "HTTP 502");
  mark_positions_unreadable(ledger, "pintrel", "angel:2", "2026-12-14T10:02:00.000", "HTTP 500");
  // The last letter is f, the one after e, so a key range with its upper end included would take
  // this in as a mark.
  ledger.set_kv("positions_unreadablf", Json{{"account", "not a mark"}});  // past the prefix's range

  // Four marks were written, but the two tools' marks for dhan:1 are joined into one entry, and
  // the entries come sorted by account key. The joined entry takes its time and tool from the mark
  // that began first.
  auto marks = unreadable_positions(ledger);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].account_key, "angel:2");
  EXPECT_EQ(marks[1].account_key, "dhan:1");
  EXPECT_EQ(marks[1].since, "2026-12-14T09:59:00.000");  // the earlier of the two tools' runs
  EXPECT_EQ(marks[1].app_type, "pintrel");

  // Clears one tool's mark for the account. The other tool's mark stands, so the account stays
  // listed, now with that tool's own start.
  clear_positions_unreadable(ledger, "pintrel", "dhan:1");
  marks = unreadable_positions(ledger);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].since, "2026-12-14T10:00:00.000");  // wendrel's mark kept its first failure
  // A repeated failure keeps the time of the first and takes the text of the latest, so the entry
  // tells how long the trouble has lasted and what it looks like now.
  EXPECT_EQ(marks[1].error, "no answer");

  clear_positions_unreadable(ledger, "wendrel", "dhan:1");
  clear_positions_unreadable(ledger, "pintrel", "angel:2");
  EXPECT_TRUE(unreadable_positions(ledger).empty());
}
