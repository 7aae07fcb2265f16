#pragma once

// The one local record of every leg and order of every tool, both books and every account: one
// SQLite file shared by the engines, the book pages and the order-count report. Each record is
// stored whole as a JSON document beside the few columns queries filter, sort and join on.
// Any thread may call anything. Each thread reads through its own connection, closed when the
// thread ends; writes go through the ledger's one writer connection, under its write lock. SQLite
// errors reach the caller.

#include "engine/clock.h"
#include "engine/model.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}

namespace velmora::engine {

class RuntimeEngine;
struct LedgerSeed;
struct LedgerConnection;

// The ledger's write lock, recursive. The thread that holds it works through the ledger's one
// writer connection (`Ledger::conn`), whose page cache no other connection's commit throws away:
// every write of the file is made under this lock.
class LedgerWriteLock {
 public:
  void lock();
  void unlock();
  bool held_here() const;

 private:
  std::recursive_mutex mu_;
  std::atomic<const void*> owner_{nullptr};  // a mark of the holding thread
  int depth_ = 0;                            // under `mu_`
};

// Opens the ledger's leg and order writes. Only the engine forms one: it keeps the working set of
// legs and orders in memory, and a write past it would leave that copy behind the disk. Tests seed
// ledgers through `LedgerSeed`, defined in a header under tests/ that no program's target sees.
class LedgerWriteKey {
  LedgerWriteKey() = default;
  friend class RuntimeEngine;
  friend struct LedgerSeed;
};

// The start of India's calendar day of t, as this machine's wall time YYYY-MM-DDTHH:MM:SS.
std::string ist_day_start(TimePoint t);
std::string ist_day_start();

class Ledger {
 public:
  // Answers the signed-in user's account keys, or none for "unscoped".
  using ScopeFn = std::function<std::optional<std::vector<std::string>>()>;

  using BadRowFn = std::function<void(const std::string& id, const std::string& error)>;

  // The account-key columns a scope condition may name. Column names are never taken from input.
  enum class ScopeColumn { account_key, trades_account_key, orders_account_key };

  struct ScopeSql {
    std::string sql;                // " AND <column> IN (?,?)", " AND 0" or empty
    std::vector<std::string> args;  // one per placeholder
  };

  struct TradeQuery {
    std::optional<std::string> app_type;  // none or empty: every app
    std::optional<std::string> mode;
    std::vector<std::string> statuses;  // empty: every status
    std::optional<std::string> since;
    int limit = 500;
  };

  // A stored record's document as text, for readers that keep parsed records by their text.
  struct StoredDoc {
    std::string id;
    std::string trade_id;  // of an order; empty for a trade
    std::string json;
    std::int64_t rowid = 0;  // of a trade: its row number, the order in which legs were first written
  };

  struct OrderCount {
    std::string app_type;
    std::string mode;
    std::string account_key;
    std::string day;
    std::int64_t count = 0;
  };

  // Opens this thread's connection and creates whatever tables and indexes are missing.
  explicit Ledger(std::filesystem::path path, ScopeFn scope = {}, Clock clock = {});
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const std::string& path() const { return path_; }
  // With a handler, `trades` and `orders_today` hand a stored row that does not read to it (its id
  // and why) and skip it, instead of failing the whole read: the screens list what they can.
  // Set it before the ledger is shared between threads.
  void set_bad_row_handler(BadRowFn handler) { on_bad_row_ = std::move(handler); }
  std::optional<std::vector<std::string>> scope_keys() const;
  ScopeSql scope_sql(ScopeColumn column = ScopeColumn::account_key) const;

  void save_trade(LedgerWriteKey, const Trade& trade);
  // Writes only the open P&L of a leg whose stored record differs from `trade` in nothing else
  // (the rest of the stored document is kept as it is); a leg with no stored row is written whole.
  void save_trade_pnl(LedgerWriteKey, const Trade& trade);
  void save_order(LedgerWriteKey, const TradeOrder& order);
  void set_kv(const std::string& key, const Json& value);

  std::optional<Trade> get_trade(const std::string& trade_id);
  std::optional<TradeOrder> get_order(const std::string& order_id);
  std::vector<TradeOrder> orders_for(const std::string& trade_id);
  std::optional<Trade> find_trade_by_entry_broker_order_id(const std::string& app_type,
                                                           const std::string& broker_order_id);
  Json get_kv(const std::string& key, const Json& fallback = nullptr);
  // Every stored value whose key starts with `prefix`, by key.
  std::vector<std::pair<std::string, Json>> kv_with_prefix(const std::string& prefix);
  void erase_kv(const std::string& key);

  std::vector<Trade> trades(const TradeQuery& q);
  std::vector<Trade> trades() { return trades(TradeQuery{}); }
  // The documents `trades` would read, in its order; nothing is parsed.
  std::vector<StoredDoc> trade_documents(const TradeQuery& q);
  // The same for the legs `trades_with_working_orders` lists.
  std::vector<StoredDoc> working_trade_documents(const TradeQuery& q);
  // The legs of the tool and book whose record carries a position check (`raw.position_check`),
  // scoped, in no set order. Found through an index of such legs alone: the read does not grow with
  // the history.
  std::vector<Trade> position_check_trades(const std::string& app_type, const std::string& mode);
  // One account's legs of every tool in `mode` that are in play (opening, open or closing), were
  // opened or closed since `since` (none: left out), or carry a position check, with the orders of
  // each, all read in one read transaction: the orders are those of the legs as read, whatever
  // commits meanwhile. Found through indexes of those legs alone: the read does not grow with the
  // history. In no set order.
  struct AccountLegs {
    std::vector<Trade> legs;
    std::unordered_map<std::string, std::vector<TradeOrder>> orders;  // by trade, in placing order
  };
  AccountLegs account_legs(const std::string& account_key, const std::string& mode,
                           const std::optional<std::string>& since);
  // The legs `account_legs` lists, without their orders, in one read.
  std::vector<Trade> account_trades(const std::string& account_key, const std::string& mode,
                                    const std::optional<std::string>& since = std::nullopt) {
    return account_trades(account_key, mode, since, false);
  }
  // One account's legs of every tool in `mode` that carry a position check, through the same index.
  std::vector<Trade> position_check_legs(const std::string& account_key, const std::string& mode);
  // The order documents of many trades in as few reads as SQLite's parameter limit allows, grouped
  // by trade in the order the ids were given, each trade's orders in placing order.
  std::vector<StoredDoc> order_documents(const std::vector<std::string>& trade_ids);
  // The orders of many trades, read as `order_documents` does; a trade without orders is absent.
  std::unordered_map<std::string, std::vector<TradeOrder>> orders_for_trades(const std::vector<std::string>& trade_ids);
  // Per trade that has one, the broker order id of its first filled entry order (in placing order,
  // the first entry order that is complete and carries a broker order id), read in as few reads as
  // `order_documents`. Chosen on the orders' narrow columns, which every save of an order writes
  // with its document (an order's purpose never changes after it is made): no document is read.
  std::unordered_map<std::string, std::string> entry_fill_ids(const std::vector<std::string>& trade_ids);
  // Hands a stored row that does not read to the bad-row handler; false when there is none, so the
  // caller raises instead.
  bool skip_bad_row(const std::string& id, const std::string& error) const;

  // The legs `trades` lists for the query that have an order still working (created, sent or
  // open); with `unanswered`, one of them without a broker order id. Chosen on the narrow columns
  // (no stored document of a leg without one is read), so asking every second costs little however
  // many legs the day holds.
  std::vector<Trade> trades_with_working_orders(const TradeQuery& q, bool unanswered = false);
  std::vector<Trade> open_trades(const std::string& app_type, std::optional<std::string> mode = std::nullopt);
  double booked_day_pnl(const std::string& app_type, const std::string& mode,
                        std::optional<std::string> day_start = std::nullopt);
  std::vector<std::pair<Trade, TradeOrder>> orders_today(std::optional<std::string> app_type,
                                                         std::optional<std::string> mode,
                                                         std::optional<std::string> day_start = std::nullopt);
  std::vector<OrderCount> daily_order_counts(const std::vector<std::string>& days);

  // Derives status, prices, open quantity and realised P&L from the orders and saves the trade.
  // The whole read-compute-save holds the leg's lock, so two recomputes of one leg in this process
  // never interleave and the later one sees every order the earlier one saw.
  Trade recompute_trade_state(LedgerWriteKey, Trade trade,
                              std::optional<std::vector<TradeOrder>> orders = std::nullopt);
  // The same for the stored leg, read under the leg's lock: nothing another thread saved to the
  // leg in the meantime is overwritten, and nothing is written when the stored leg already holds
  // what the orders say. None when the leg is absent.
  std::optional<Trade> recompute_trade_state(LedgerWriteKey, const std::string& trade_id);
  // Reads the stored leg, applies `change` and saves it, all under the leg's lock; none when absent.
  std::optional<Trade> update_trade(LedgerWriteKey, const std::string& trade_id,
                                    const std::function<void(Trade&)>& change);

  // The connection to work through (opened on first use) and the write lock, for stores that keep
  // their tables in the same file: the writer connection while this thread holds the write lock,
  // else this thread's own, which only reads. A write is made under the lock, and a transaction
  // that writes is begun under it.
  SQLite::Database& conn();
  LedgerWriteLock& write_lock() { return lock_; }

  // A transaction on the writer connection, begun and ended under the write lock, whose BEGIN,
  // COMMIT and ROLLBACK are prepared once per connection: on the way to an order, parsing them cost
  // as much as writing its row. Rolled back when it ends uncommitted.
  class Transaction {
   public:
    explicit Transaction(Ledger& ledger);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    LedgerConnection& c_;
    bool open_ = true;
  };

 private:
  // Status, prices, open quantity and realised P&L of `t` as `orders` make them; saves nothing.
  void derive_trade_state(Trade& t, const std::vector<TradeOrder>& orders);

  std::vector<Trade> account_trades(const std::string& account_key, const std::string& mode,
                                    const std::optional<std::string>& since, bool checks_only);
  // The legs of a statement's (json, id) rows.
  std::vector<Trade> read_legs(SQLite::Statement& st);

  struct TradeRow {
    bool has_opened = false;
    std::string opened_at;
    std::string status;
    std::string closed_at;
    std::string json;
    std::string id;
    std::int64_t rowid = 0;
  };
  // `extra` is a fixed condition on the trades table, never built from input.
  std::vector<TradeRow> trade_rows(const TradeQuery& q, std::string_view extra = {});
  // The writer connection under the write lock, else this thread's own.
  LedgerConnection& connection();

  std::string path_;
  ScopeFn scope_;
  Clock clock_;
  BadRowFn on_bad_row_;
  std::uint64_t serial_;
  LedgerWriteLock lock_;
  std::unique_ptr<LedgerConnection> writer_;  // opened and used under `lock_`
};

// Locks one leg's read-modify-write within the process (shared by every Ledger object).
// Lock order: hold one leg stripe at a time (two legs may share a stripe, and two threads taking
// two stripes in opposite order would deadlock), and never take a stripe while holding a ledger's
// write lock: the stripe comes first, the write lock inside it.
std::recursive_mutex& leg_lock(const std::string& trade_id);

}  // namespace velmora::engine
