#pragma once

// The engine's working set in memory: every leg of one tool that is opening, open or closing, has
// a working order, or was written today, each with its orders, as an immutable snapshot. A
// snapshot is replaced whole, and only after the commit that wrote its rows returned, so a reader
// holding one sees a state that is on disk. The ledger stays the durable record: the book is read
// from it at start and never saved on its own. Its lock is a leaf guarding the map only.

#include "engine/clock.h"
#include "engine/ledger.h"
#include "engine/ledger_commits.h"
#include "engine/model.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::engine {

// Set once a recompute derived a snapshot's leg from its orders and found nothing to change, so
// later ones skip the derivation; a copy (the next publication) starts unset.
struct DerivedMark {
  mutable std::atomic<bool> clean{false};
  DerivedMark() = default;
  DerivedMark(const DerivedMark&) noexcept {}
  DerivedMark& operator=(const DerivedMark&) noexcept {
    clean.store(false, std::memory_order_relaxed);
    return *this;
  }
};

struct LegSnapshot {
  Trade trade;
  std::vector<TradeOrder> orders;  // placing order, as the ledger lists them
  // Read out of `trade` once per publication (`derive`), not by every reader every second.
  RuntimeControls controls;  // `trade.controls()`
  bool open = false;         // `trade.is_open()`
  bool exit_intent = false;  // the leg carries a stored exit intent (`EXIT_INTENT_KEY`)
  void derive();
  // Set by the book when it publishes the snapshot: an order of the leg is still working, and one
  // such order has no broker order id yet.
  bool working = false;
  bool unanswered = false;
  std::uint64_t version = 0;  // grows with every publication of the book
  // Order of first sight, kept across publications: the leg's row number when read from the
  // ledger, later legs above every row read. Breaks ties of the opening time as the ledger does
  // (the earlier-written leg first).
  std::uint64_t seq = 0;
  DerivedMark derived;
};
using LegRef = std::shared_ptr<const LegSnapshot>;

class LegBook {
 public:
  LegBook(std::string app_type, Ledger& ledger, Clock clock);
  ~LegBook();
  LegBook(const LegBook&) = delete;
  LegBook& operator=(const LegBook&) = delete;

  // The working set an engine of `app_type` keeps over `ledger` (the latest made), or null: for
  // readers beside the engine (a tool's row lists), which must not outlive that engine.
  static const LegBook* of(const Ledger& ledger, const std::string& app_type);

  // Reads the working set from the ledger. Legs already held are kept (what was published after
  // a commit is never older than what a read finds); a row that does not read is logged and left
  // out.
  void load();
  // Reads the working set again only when the ledger's scope hid `account_key` from every read so
  // far (its user signed in since): a start with many accounts reads the day once.
  void load_account(const std::string& account_key);
  // How many times the working set was read from the ledger.
  std::uint64_t loads() const { return loads_.load(); }
  // Takes in committed rows (the ledger's commit listener).
  void apply(const std::vector<LedgerChange>& changes);
  // Told of each fill a committed order row of a held leg shows (its filled quantity grew), under
  // the ledger's write lock: it only queues. Set before the book hears of commits.
  void on_fill(std::function<void(FillNote)> fn) { on_fill_ = std::move(fn); }

  LegRef leg(const std::string& trade_id) const;
  std::vector<LegRef> legs() const;
  std::size_t size() const;
  // Legs of the book (none: both) in one of `statuses` (empty: any), within the ledger's scope,
  // newest opened first (legs never opened last), as the ledger lists them.
  std::vector<Trade> trades(const std::optional<std::string>& mode, const std::vector<std::string>& statuses) const;
  // The same legs as held, uncopied and unsorted (`sort_newest_first` orders them as `trades`).
  std::vector<LegRef> held(const std::optional<std::string>& mode, const std::vector<std::string>& statuses) const;
  // Open legs with an open quantity, as `Ledger::open_trades` answers.
  std::vector<Trade> open_trades(const std::optional<std::string>& mode) const;
  // The same legs as held, uncopied, in the same order.
  std::vector<LegRef> open_legs(const std::optional<std::string>& mode) const;
  // Grows whenever a leg joins or leaves the open legs or one of them changes account, book or
  // instrument: equal readings taken before two reads of the open legs mean those reads found
  // the same legs on the same instruments.
  std::uint64_t open_generation() const;
  // Legs that became closed (or were taken in closed) after `cursor`, as held now and within the
  // ledger's scope; `cursor` moves past them. A cursor of 0 starts at the book's beginning; a
  // leg let go of since is left out.
  std::vector<LegRef> closed_since(std::uint64_t& cursor) const;
  // The cursor that `closed_since` would leave now.
  std::uint64_t closed_cursor() const;
  // Legs with an order still working; with `unanswered`, one of them without a broker order id.
  std::vector<Trade> with_working_orders(const std::optional<std::string>& mode, bool unanswered) const;
  // The same legs as held, uncopied, in the same order.
  std::vector<LegRef> working_legs(const std::optional<std::string>& mode, bool unanswered) const;
  // The realised P&L of the day starting at `day_start`, of the open legs and the legs closed since
  // then, within the ledger's scope: kept as a running total per account.
  double booked_day_pnl(const std::string& mode, const std::string& day_start) const;
  // Lets go of legs finished before `day_start` with nothing working (the next day's working set).
  void prune(const std::string& day_start);
  // Newest opened first, legs never opened last, ties the earlier-written leg first.
  static void sort_newest_first(std::vector<LegRef>& legs);

 private:
  struct Contribution {
    std::string key;  // mode|account
    double pnl = 0.0;
  };
  std::optional<LegSnapshot> read_leg(const std::string& trade_id);
  void put_locked(const std::string& id, std::shared_ptr<LegSnapshot> snap);
  void count_locked(const Trade& t, double sign) const;
  bool in_scope(const Trade& t, const std::optional<std::vector<std::string>>& keys) const;
  void erase_locked(const std::string& id);
  // The active legs newest opened first (`sort_newest_first`), sorted again only after a leg joined
  // or left them or changed its opening time: the once-a-second scans read hundreds of legs.
  const std::vector<LegRef>& active_sorted_locked() const;

  std::string app_type_;
  Ledger& ledger_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, LegRef> legs_;
  // The held legs in play (opening, open or closing) or with an order working: what the
  // once-a-second scans ask for, apart from the day's many finished legs.
  std::unordered_map<std::string, LegRef> active_;
  mutable std::vector<LegRef> active_sorted_;  // `active_sorted_locked`; empty while stale
  mutable bool active_sorted_stale_ = true;
  std::unordered_set<std::string> foreign_;  // legs of another tool
  // Each leg's move to closed, in publication order: (the publication's version, the leg).
  std::vector<std::pair<std::uint64_t, std::string>> closed_log_;
  std::uint64_t version_ = 0;
  std::uint64_t open_generation_ = 1;
  std::uint64_t next_seq_ = 0;
  mutable std::string pnl_day_;  // the day start the totals are for; empty: not summed yet
  mutable std::map<std::string, double> pnl_;
  std::function<void(FillNote)> on_fill_;
  // The accounts some read so far could see, or all of them (a read with the ledger unscoped).
  bool read_all_accounts_ = false;                   // under `mu_`
  std::unordered_set<std::string> read_accounts_;    // under `mu_`
  std::atomic<std::uint64_t> loads_{0};
};

}  // namespace velmora::engine
