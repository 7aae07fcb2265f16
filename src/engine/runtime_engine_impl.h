#pragma once

// The engine's working state and the steps its translation units share. Private to src/engine.

#include "base/shared_slot.h"
#include "brokers/throttled.h"
#include "engine/broker_adapter.h"
#include "engine/exit_plan.h"
#include "engine/ledger.h"
#include "engine/leg_book.h"
#include "engine/pnl_writer.h"
#include "engine/position_watch.h"
#include "engine/runtime_engine.h"
#include "engine/work_pool.h"
#include "marketdata/feed_service.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::engine {

using TokenIndex =
    std::unordered_map<marketdata::FeedKey, std::vector<std::string>, marketdata::FeedKeyHash, marketdata::FeedKeyEq>;

// Workers that run strike shifts and flips (and a bulk shift's accounts side by side).
inline constexpr int SHIFT_WORKERS = 4;
// The pass looks for orders whose answer was lost at most this often (the pass's own status
// refresh already asks about those of unfinished legs every second).
inline constexpr double RECONCILE_EVERY_S = 15.0;
// An order whose answer was lost is looked for at the broker at most LOOKUP_ATTEMPTS times, the
// waits between lookups growing from LOOKUP_FIRST_WAIT_S by LOOKUP_GROWTH; then the search ends
// and the row waits for the user.
inline constexpr int LOOKUP_ATTEMPTS = 5;
inline constexpr double LOOKUP_FIRST_WAIT_S = 15.0;
inline constexpr double LOOKUP_GROWTH = 3.0;
// Exit All waits at most this long for entries still being placed, so it exits what they open.
// Entries sent whose fill is not read yet are read afresh, EXIT_ALL_READ_EVERY_S apart, as long.
inline constexpr double EXIT_ALL_PLACEMENT_WAIT_S = 5.0;
inline constexpr double EXIT_ALL_READ_EVERY_S = 0.25;
// A resting exit the engine priced, once the market trades through its limit, is moved to a fresh
// buffered limit from the current price (the buffer of a new exit), or cancelled and replaced where
// the broker cannot move it: at most EXIT_WORK_PER_MINUTE such steps a leg in any minute, and the
// pass looks at it at most every EXIT_WORK_LOOK_S.
inline constexpr int EXIT_WORK_PER_MINUTE = 4;
inline constexpr double EXIT_WORK_LOOK_S = 1.0;
// A resting exit whose touch (the bid for a sell, the ask for a buy) has stayed beyond its limit this
// long is worked from the touch, though no trade goes through its limit.
inline constexpr double EXIT_WORK_TOUCH_S = 3.0;
// A stop crossing on a leg whose exit is being worked says so at most this often.
inline constexpr double EXIT_WORK_NOTICE_EVERY_S = 60.0;
// The order row's field that says, from the commit made before its send, when that send was due:
// a run that dies during the send leaves a row that may still reach the broker.
inline constexpr const char* SEND_BEGUN_KEY = "send_begun_epoch_ms";
// An order row recorded as not placed by the engine's lookups or the user's word, not by a broker's
// refusal: its leg's position is checked at the broker, and the order is taken back if it turns up.
inline constexpr const char* NOT_PLACED_VERDICT_KEY = "not_placed_verdict";
// The leg field describing the last order found by a lookup after its answer was lost (purpose, side,
// quantity, fill, broker id): the diary's line and the notice name it.
inline constexpr const char* FOUND_ORDER_KEY = "foundOrder";
// The leg field describing the last order taken back after its "not placed" verdict (purpose, side,
// quantity): the diary's line and the notice say what landed.
inline constexpr const char* LATE_ORDER_KEY = "lateOrder";
// How soon the step tries again an exit of its own that failed before reaching a broker, or a chunk the
// broker's rate limit held.
inline constexpr double EXIT_RETRY_SPACING_S = 5.0;
// An exit the broker cancelled (not this program) is sent again after these waits, one per cancel in a
// row; the leg is named from the second; once the last has passed and it is cancelled again, nothing
// more is sent and the leg carries why.
inline constexpr std::array<double, 3> EXIT_CANCELLED_RETRY_WAITS_S = {5.0, 15.0, 45.0};
// A square-off time that could not take a leg out tries again after these waits (the last one
// repeating) until the leg is out or the day ends.
inline constexpr std::array<double, 4> AUTO_EXIT_RETRY_WAITS_S = {5.0, 15.0, 45.0, 60.0};
// The order field stamped (epoch ms) each time the engine asks a cancel of it: the one mark of a
// cancel awaiting its read, on every kind of order. Whoever asks again does so no sooner than
// CANCEL_ASK_AGAIN_S after it, until a read shows the order off or filled.
inline constexpr const char* CANCEL_ASKED_AT_KEY = "cancelAskedAtMs";
inline constexpr double CANCEL_ASK_AGAIN_S = 5.0;
// The same mark as older runs wrote it; read, never written: a parked order's unconfirmed cancel
// (epoch seconds), a parked order's cancel asked, and a worked exit's cancel (its reference price)
// with the flag its replacement set.
inline constexpr const char* OLD_CANCEL_UNCONFIRMED_KEY = "cancelUnconfirmedAt";
inline constexpr const char* OLD_CANCEL_REQUESTED_KEY = "cancelRequested";
inline constexpr const char* OLD_WORK_CANCEL_KEY = "workCancel";
inline constexpr const char* OLD_WORK_CANCEL_SETTLED_KEY = "workCancelSettled";
// When the engine last asked a cancel of the order, whatever the order's state now (a row of an
// older run: the epoch, so it is asked again at once).
std::optional<TimePoint> cancel_mark(const TradeOrder& o);
// The same for a working order only: a cancel no read has settled yet.
std::optional<TimePoint> cancel_asked_at(const TradeOrder& o);
// Whether a cancel of `o` may be asked now: none awaits its read, or the last was asked at least
// CANCEL_ASK_AGAIN_S before `now`.
bool cancel_ask_due(const TradeOrder& o, TimePoint now);
// The order field of a cancel a caller wants (the trader's Cancel of an entry, a square-off's cancel of
// an entry's rest, a manual exit record's cancels), committed before any broker call: the leg's step
// asks it, and a restart finds it. Its value: the words an order that reached no broker is cancelled with.
inline constexpr const char* CANCEL_WANTED_KEY = "cancelWanted";
// Whether a cancel of the working order is wanted or asked, and no read has settled it.
bool cancel_wanted(const TradeOrder& o);
// Stamps the mark on `o` (the caller saves it).
void mark_cancel_asked(TradeOrder& o, TimePoint now);
// Takes the mark off `o`, an older run's included (the caller saves it).
void clear_cancel_mark(TradeOrder& o);
// Whether a move of `o` may be asked now: none awaits its read, or the last was asked at least
// CANCEL_ASK_AGAIN_S before `now`.
bool move_ask_due(const TradeOrder& o, TimePoint now);
// A closing order the broker's rate limit still held once its resends ran out: it took nothing, so
// it is no refusal, and what asked for it asks again (the reconcile step, the next sync).
inline constexpr const char* THROTTLED_KEY = "throttled";
// An exit or parked order found cancelled at the broker without this program asking it.
inline constexpr const char* CANCELLED_AT_BROKER_KEY = "cancelledAtBroker";
inline bool held_by_throttle(const TradeOrder& o) {
  return o.status == "rejected" && json_truthy(o.raw.value(THROTTLED_KEY, Json()));
}
// How an order's message begins while a cancel of it is not confirmed; a read that ends the order
// ends those words.
inline constexpr const char* CANCEL_UNCONFIRMED_PREFIX = "cancel not confirmed: ";
// A call the broker answered with its rate limit goes again after each of these waits, on the
// caller's thread; then its answer stands, and what asked for it asks again later with the leg's
// lock let go.
inline constexpr std::array<double, 3> THROTTLE_WAITS_S = {0.25, 0.5, 1.0};


// A book rule's note that its exit failed short of a broker, which the leg's step tries again: it goes
// once an exit works again, or a broker refused one (that refusal's own mark speaks then).
inline bool book_rule_retry_note(const Trade& t) {
  const Json n = t.raw.is_object() ? t.raw.value("riskExitRefusal", Json()) : Json();
  return n.is_object() && json_text(n.value("reason", Json())).rfind("GLOBAL_", 0) == 0;
}

// The exits the trader asks for (Exit, half, lots, a shift or flip, Exit All). Every other reason
// (stops, targets, trailing, the book's rules, the square-off time, the kill switch, an automation)
// is the engine's own, and is never held for a doubt about an earlier order.
inline bool trader_asked_exit(const std::string& reason) { return asks_over_doubt(exit_kind(reason, false)); }
// A refusal the next attempt may not meet: the engine's own wait (no fresh price, the session, a
// protective order's cancel not confirmed yet), a refusal before the order reached the broker, or
// the broker's throttle or transport. Such refusals never count toward giving a risk exit up.
bool passing_refusal(const std::string& message, bool before_broker);

// A leg's orders as the book holds them, read in place (the snapshot is kept alive, never copied),
// or as read from the ledger for a leg outside the working set.
class OrdersView {
 public:
  OrdersView(LegRef held, std::vector<TradeOrder> loaded) : held_(std::move(held)), loaded_(std::move(loaded)) {}
  const std::vector<TradeOrder>& list() const { return held_ ? held_->orders : loaded_; }
  operator const std::vector<TradeOrder>&() const { return list(); }
  std::vector<TradeOrder>::const_iterator begin() const { return list().begin(); }
  std::vector<TradeOrder>::const_iterator end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }

 private:
  LegRef held_;
  std::vector<TradeOrder> loaded_;
};

struct LegSubscription {
  std::string account_key;
  std::string exchange;
  std::string token;
};

struct RuntimeEngine::Impl {
  explicit Impl(RuntimeEngine& engine);

  RuntimeEngine& e;
  SettingsStore store;

  mutable std::mutex settings_mu;
  AppSettings settings;

  mutable std::mutex accounts_mu;
  std::map<std::string, std::shared_ptr<AccountRuntime>> accounts;
  std::map<std::string, TimePoint> last_verified;
  std::set<std::string> verifying;
  // Where the watch's look for legs that ended stopped (the pass's thread only).
  std::uint64_t watch_closed_cursor = 0;
  // One lock per account key, held across a change of its runtime or live adapter (with the
  // marking of its live legs) and across the application of a position check read through the
  // old one. It alone may be held over ledger work; `accounts_mu` guards the maps only.
  std::mutex account_ops_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> account_ops;
  std::mutex& account_op_lock(const std::string& key);

  std::mutex listeners_mu;
  std::vector<Listener> listeners;
  std::vector<FillListener> fill_listeners;

  // Fills the book saw committed, told to the fill listeners in commit order by whichever thread
  // gets to `publish_fills` first (an event, the one-second pass), never under the ledger's lock.
  std::mutex fills_mu;  // leaf: the two fields below
  std::vector<FillNote> fills_pending;
  bool fills_publishing = false;
  void publish_fills();

  std::mutex eval_mu;
  LegEvaluation evaluation;

  // One operation lock per leg; never removed, a leg's lock lives as long as the engine.
  std::mutex leg_locks_mu;
  std::unordered_map<std::string, std::shared_ptr<std::recursive_mutex>> leg_locks;
  std::recursive_mutex& leg_lock_of(const std::string& trade_id);

  // Status-read bookkeeping.
  std::mutex reads_mu;
  std::condition_variable read_done;
  std::set<std::string> reading;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_read;
  std::set<std::string> reported_unknown;
  std::set<std::string> reported_unconfirmed;
  std::set<std::string> sending;  // orders between their first save and their send's end
  // Entry and exit orders a read of the broker's book has shown working or filled: taken, not only
  // given an id.
  std::unordered_set<std::string> orders_taken;
  // Notes an order read at its broker as `read_status` (no lock held).
  void note_order_read(const TradeOrder& order, const std::string& read_status);
  // What the broker made of an order: `taken` once a read of its book showed it working or filled (or
  // it ended filled), `refused` when it was refused or cancelled, `unread` while it has no order id of
  // its own or no read has shown it taken yet (an id is no acceptance). No lock held.
  enum class FirstRead { unread, taken, refused };
  FirstRead first_read(const TradeOrder& order);
  // How long a leg waits for another's order to be read taken (FIRST_READ_WAIT_S; tests shorten it).
  double first_read_wait_s = FIRST_READ_WAIT_S;
  // Reads the exits of `bought`'s account's sold legs (those `hedge_hold` weighs) that have an order id
  // but no read showing them taken or refused, until each has one or `until` passes.
  void await_sold_exit_reads(const Trade& bought, std::chrono::steady_clock::time_point until);
  // Marks an order as being sent from before its first save until the send has ended, so no status
  // read or lookup takes the saved row (no broker id yet) for an order whose answer was lost.
  struct SendingHold {
    Impl& d;
    std::string id;
    SendingHold(Impl& impl, std::string order_id) : d(impl), id(std::move(order_id)) {
      std::lock_guard g(d.reads_mu);
      d.sending.insert(id);
    }
    ~SendingHold() {
      std::lock_guard g(d.reads_mu);
      d.sending.erase(id);
    }
    SendingHold(const SendingHold&) = delete;
    SendingHold& operator=(const SendingHold&) = delete;
  };
  std::map<std::string, TradeOrder> unsaved;  // sent, but the save of the answer failed
  struct LookupBackoff {
    int attempts = 0;
    TimePoint next{};
  };
  std::unordered_map<std::string, LookupBackoff> lookups;  // unresolved orders looked for so far

  base::SharedSlot<const TokenIndex> token_index;
  std::mutex feeds_mu;
  std::vector<std::pair<std::shared_ptr<marketdata::FeedService>, marketdata::FeedService::ListenerId>> hooked;
  std::unordered_map<std::string, LegSubscription> leg_subs;
  std::string held_day;                    // the day whose closed legs the feed holding last read
  std::uint64_t closed_cursor = 0;         // the book's closes the feed holding has seen
  std::vector<std::string> held_accounts;  // the accounts registered at the last holding
  std::uint64_t held_generation = 0;       // the book's open generation the last holding was built from
  std::string settled_day;

  // Group commit: rows that must be on disk before a broker hears of them are written in one
  // transaction with whatever other threads queued meanwhile, so one click over many accounts
  // waits for one disk sync, not one per account.
  struct CommitJob {
    const std::function<void()>* writes = nullptr;
    bool done = false;
    std::exception_ptr error;
  };
  std::mutex commit_mu;
  std::condition_variable commit_cv;
  std::vector<CommitJob*> commit_queue;
  bool committing = false;
  // Runs `writes` (ledger saves) inside a shared transaction; throws what they or the commit threw.
  void persist(const std::function<void()>& writes);
  void commit_batch(std::vector<CommitJob*>& batch);

  std::unique_ptr<WorkPool> placement;
  std::unique_ptr<WorkPool> status;
  // The position watch (`position_watch.h`): its workers run the positions rounds, apart from the reads
  // of fills and orders (`status`), any number of accounts side by side; it asks the engine through
  // `watch_host`.
  std::unique_ptr<PositionWatch::Host> watch_host;
  std::unique_ptr<PositionWatch> watch;
  struct WatchHost;
  void start_watch();
  std::unique_ptr<TimerQueue> timers;
  std::atomic<std::size_t> followups_active{0};  // scheduled or running follow-up steps

  // ---- the one-second pass ----
  std::atomic<bool> pass_running{false};
  std::mutex pass_mu;
  // Live legs the pass reads, each true while its refresh runs on the status pool. An entry stays
  // (false) after its read, so hundreds of reads a second allocate nothing; the pass drops the
  // entries of legs it no longer reads.
  std::unordered_map<std::string, bool> status_in_flight;
  std::set<std::string> underlying_in_flight;  // legs whose triggered entry is being sent
  // When each live leg's refresh was last handed to the status pool (legs of the last pass only),
  // with the number of the pass that last met the leg. Kept in place from pass to pass: rebuilding
  // it cost hundreds of allocations a second with a stop parked on every leg.
  struct Handed {
    std::chrono::steady_clock::time_point at;
    std::uint64_t pass = 0;
  };
  std::unordered_map<std::string, Handed> status_handed_at;
  std::uint64_t status_pass = 0;
  bool reconcile_in_flight = false;
  bool auto_exit_in_flight = false;
  std::chrono::steady_clock::time_point reconciled_at{};
  std::map<std::string, double> mtm_sampled_at;  // book -> epoch seconds of its last point
  std::set<std::string> pass_touched;            // legs this pass's refresh or triggers moved
  // Legs whose working orders are all parked at the broker: read after the pass's own stages, in
  // a few shared tasks nothing waits for (only the pass's thread touches the list).
  std::vector<LegRef> deferred_reads;
  void dispatch_reads();
  // A book's open legs as read at the start of the pass, with the legs in `moved` read again.
  std::vector<LegRef> with_moved_legs(std::vector<LegRef> legs, const std::set<std::string>& moved,
                                      const std::string& book);
  // Test seam: told the name of every stage the pass (and a movement's settlement) is about to run,
  // with the leg id or book it runs for. Set before the engine trades.
  std::function<void(std::string_view stage, const std::string& subject)> pass_probe;

  // ---- entries being placed, for Exit All ----
  struct Placement {
    std::string book, account_key, symbol;
    std::string trade_id;  // once its leg is written
  };
  std::mutex placing_mu;
  std::condition_variable placing_cv;
  std::map<std::uint64_t, Placement> placing;
  std::uint64_t placing_next = 0;
  std::map<std::uint64_t, std::string> placed_legs;  // the last placements that ended: serial -> leg
  // How long Exit All waits for entries still being placed; tests shorten it.
  double exit_all_wait_s = EXIT_ALL_PLACEMENT_WAIT_S;
  std::atomic<std::uint64_t> square_offs_live{0}, square_offs_paper{0};
  // The square-offs running now (a book, the accounts chosen: none for all): while one holds a leg in
  // its scope, the leg's step sends nothing for its intent, so the square-off keeps its order.
  struct SquareOffScope {
    std::string book;
    std::optional<std::vector<std::string>> account_keys;
  };
  std::mutex square_off_mu;  // leaf: the list below
  std::list<SquareOffScope> square_offs_running;
  class SquareOffHold {
   public:
    SquareOffHold(Impl& impl, std::string book, std::optional<std::vector<std::string>> account_keys);
    ~SquareOffHold();
    SquareOffHold(const SquareOffHold&) = delete;
    SquareOffHold& operator=(const SquareOffHold&) = delete;

   private:
    Impl& d_;
    std::list<SquareOffScope>::iterator it_;
  };
  bool held_by_square_off(const Trade& leg);
  // Whether a bought leg's square-off waits for its account's sold legs: one of them carries a
  // square-off's intent whose exit has not been tried yet, or its exit is on its way, unanswered,
  // refused or not sent (after a restart too).
  bool sold_legs_go_first(const Trade& leg, const engine::ExitIntent& intent);
  // The sold leg of `bought`'s account (same tool and book) that keeps it as its hedge, and why: an
  // exit of it on its way, without the broker's answer, given an id but not yet read taken at the
  // broker (`first_read`), or recorded as not placed and so still able to land ("unanswered"), refused by a broker ("refused"), failed short of a broker ("not_sent"), or held
  // for the trader's word ("asked"). A sold leg whose room at the broker (`exit_room`) is 0 is short
  // nowhere and keeps nothing. `untried` counts a sold leg whose square-off has not sent its exit yet.
  struct HedgeHold {
    std::string sold_leg;
    std::string sold_symbol;
    std::string why;
    std::string words;
  };
  std::optional<HedgeHold> hedge_hold(const Trade& bought, bool untried);
  // Writes `hold` on the kept bought leg (HEDGE_KEPT_KEY) and tells it once per sold leg and reason;
  // `clear_hedge_kept` takes the mark away.
  void note_hedge_kept(const std::string& trade_id, const HedgeHold& hold);
  // A bought leg a square-off keeps as a hedge carries that square-off's intent (stored here when it has
  // none of a square-off's yet): its step sends the exit once no sold leg keeps it.
  void keep_square_off(const std::string& trade_id, const std::string& reason);
  void clear_hedge_kept(const std::string& trade_id);
  // One placement per account, counted at once; refused (nothing counted) when a square-off of the
  // book has begun since `seen`. Under the same lock as the square-off's count.
  std::vector<std::uint64_t> begin_placements(const std::string& book, const std::vector<std::string>& keys,
                                              const std::string& symbol, std::optional<std::uint64_t> seen);
  void end_placement(std::uint64_t serial);
  // Tells the placement this thread runs which leg it wrote.
  void placement_leg(const std::string& trade_id);

  // ---- strike shifts and flips ----
  std::mutex moving_mu;
  std::set<std::string> moving;                                             // legs with a movement in progress
  std::map<std::string, std::pair<std::string, std::string>> moving_books;  // leg -> book, account

  // Movements a square-off or another exit of their leg ended: leg -> that exit's reason. Such a
  // movement enters nothing.
  std::map<std::string, std::string> moves_ended;
  void end_movement(const std::string& trade_id, const std::string& why);
  void end_book_movements(const std::string& book, const std::string& why,
                          const std::optional<std::vector<std::string>>& account_keys = std::nullopt);
  std::optional<std::string> movement_ended(const std::string& trade_id);
  std::mutex atm_mu;
  std::set<std::string> atm_subscriptions;  // account|exchange|token of reference instruments held
  // How long a movement waits for its exit and how often it looks; tests shorten them.
  double roll_fill_wait_s = ROLL_FILL_WAIT_S;
  double roll_poll_s = ROLL_POLL_S;
  // Closes a parked stop or target found filled and not yet settled; true when one was.
  bool settle_parked_fill(const std::string& trade_id, bool wait = true);
  std::set<std::string> settle_left;  // legs whose parked fill waits for their lock (pass_mu)
  // A pending underlying entry: keeps its wait message, or sends it once its level is crossed.
  void trigger_underlying_entry(const std::shared_ptr<AccountRuntime>& account, const Trade& leg,
                                const TradeOrder& pending);
  void send_triggered_entry(AccountRuntime& rt, const Trade& leg, const TradeOrder& pending, int check);

  // ---- the working set ----
  std::shared_ptr<LegBook> book;
  int book_listener = 0;
  // A leg and its orders as the book holds them; a leg outside the working set is read from the
  // ledger.
  std::optional<Trade> stored_leg(const std::string& trade_id) const;
  OrdersView stored_orders(const std::string& trade_id) const;
  // Whether the leg waits for its restored position to be verified (false when absent).
  bool verification_pending(const std::string& trade_id) const;
  // Derives the leg's state from the orders the book holds and writes it only when it changed,
  // under the leg's lock. None when the leg is absent. With `unchanged`, a leg that derived as held
  // sets it to that snapshot: the leg returned is the snapshot's own.
  std::optional<Trade> recompute(const std::string& trade_id, LegRef* unchanged = nullptr);
  // `refresh_trade`, telling as `recompute` does whether the leg it returns is a held snapshot's own.
  Trade refresh_leg(const Trade& trade, bool skip_protective, LegRef* unchanged);
  std::vector<Trade> open_legs(const std::string& mode) const;
  // The same legs as the book holds them, uncopied.
  std::vector<LegRef> open_leg_refs(const std::string& mode) const;

  // ---- shared steps ----
  std::string today() const;
  std::string now_text() const;
  std::shared_ptr<AccountRuntime> account(const std::string& key) const;
  static std::shared_ptr<BrokerAdapter> live_of(AccountRuntime& rt);
  void assert_kill_switch_open() const;
  // This tool's legs of a book (none: both) in the given statuses, at most 5000, newest opened first.
  std::vector<Trade> tool_legs(std::optional<std::string> mode, std::vector<std::string> statuses) const;

  // Saves the order row; one that cannot be saved after its send is kept here and saved later.
  // With `with_leg`, the leg as its orders now make it is written in the same commit: no reader
  // ever finds the order's fill without the position it changed.
  void save_after_send(const TradeOrder& order, bool with_leg = false);
  // The order as the engine knows it: a copy waiting to be saved wins over the stored row.
  std::optional<TradeOrder> order_of(const std::string& order_id);
  // The same, read from the working set when its leg is held there.
  std::optional<TradeOrder> current_order(const TradeOrder& order);
  // Applies a broker report to the stored row under the leg's lock; a row already finished is
  // never moved back.
  TradeOrder store_report(const TradeOrder& order, const std::function<void(TradeOrder&)>& apply);

  // Stamps the row, before the commit that precedes its send, with the moment it is due to go.
  void mark_about_to_send(TradeOrder& order) const;
  OrderRequest request_for(const AccountRuntime& rt, const Trade& trade, const TradeOrder& order,
                           const marketdata::Contract& contract) const;
  // Places the saved order once and records the outcome; `opening` orders check the kill switch
  // just before they go.
  TradeOrder send(AccountRuntime& rt, const std::string& book, const Trade& trade, TradeOrder order,
                  OrderRequest request, bool opening);
  std::int64_t scale_fill(const BrokerAdapter& adapter, const TradeOrder& order, std::int64_t reported) const;
  void resolve_unconfirmed(AccountRuntime& rt, const std::string& book, TradeOrder& order);
  // Records on the leg what a lookup found of an order whose answer was lost, and says so.
  void announce_found(const TradeOrder& order);
  // Looks the order up in the broker's book; `sent_at` tells when it was (or was due to be) sent.
  LookupResult look_up(AccountRuntime& rt, const std::string& book, const Trade& trade, const TradeOrder& order,
                       BrokerAdapter& adapter, TimePoint& sent_at);
  // An order recorded as not placed that the broker lists after all is taken back; true when it was.
  bool adopt_not_placed(AccountRuntime& rt, const Trade& leg, const TradeOrder& order);
  // A live leg with an order recorded as not placed is checked at the broker's positions at the next
  // verification (an open one waits for it before it trades again).
  void note_position_check(const std::string& trade_id);
  // Legs waiting for that check, by trade id (under accounts_mu): the account, when the next check
  // is due, and whether this run's start has checked the leg already.
  struct PositionCheck {
    std::string account_key;
    TimePoint due{};
    bool at_start = false;
  };
  std::map<std::string, PositionCheck> position_checks;
  // True while a leg's position check may still find an order recorded as not placed: the trader's
  // own exit asks first, and the engine's own exits look the order up once more before they go.
  bool position_check_holds_exits(const Trade& leg);
  // Just before an exit goes out over such a doubt: every order of the leg recorded as not placed is
  // looked up once more by its client id (one found is taken back). Under the leg's lock.
  void look_again_before_exit(const Trade& leg);
  // Marks a leg whose exit went out over that doubt: its check runs at every verification.
  void note_exit_over_doubt(const std::string& trade_id);
  // How much more the leg's exits filled than its entries (0 when not more): a double exit the
  // ledger itself shows, once a late exit has been taken back.
  std::int64_t exited_beyond_entry(const std::string& trade_id) const;
  // The part of that double not yet put right at the broker (DOUBLE_PUT_RIGHT_KEY).
  std::int64_t double_standing(const Trade& leg) const;
  // The same, of a leg read with `orders`.
  static std::int64_t double_standing(const Trade& leg, const std::vector<TradeOrder>& orders);
  // What the doubles raised on live legs of `like`'s account and contract (other than `except_id`)
  // leave at the broker beside the open legs, signed in platform units (+ long): a difference they
  // explain is raised once, on the leg whose order made it.
  std::int64_t raised_doubles(const Trade& like, const std::string& except_id) const;
  // Raises a leg whose broker position differs: the leg carries the mark ("found") and `why`, what made the
  // difference in words without figures (empty: none known); its last status line stays as it is. The
  // alarm's figures and the contract's advice come from the account's latest positions read
  // (`advise_contract`), rebuilt at every read. The mark takes nothing from the leg: its stop, exits
  // and rules go on, within the room (`exit_room`, `PositionWatch::parked_room`).
  // `advise_now` when a positions read of this round stands behind it; otherwise the next read advises.
  void raise_position_difference(const Trade& leg, const std::string& why, bool advise_now = true);
  // The contract's one put-right order and the alarm's figures (`PositionWatch::advise`).
  bool advise_contract(const Trade& like);
  // Counts a positions round of the account: a failed one (`PositionWatch::read_failed`), or a good one
  // asked at `asked` (`PositionWatch::read`: the marks go, the advice follows it).
  void note_positions_read(const std::string& account_key, const std::optional<std::string>& error);
  void note_positions_read(const std::string& account_key, const std::vector<NetPosition>& rows, TimePoint asked);
  // What an exit of `leg` may send without opening a position at the broker (`PositionWatch::exit_room`);
  // none when unlimited (the leg is not raised).
  std::optional<std::int64_t> exit_room(const Trade& leg);
  // An exit of `asked` cut to `sent` by that room: the leg notes it (EXIT_LIMITED_KEY, with the read it
  // comes from, and since when the reads fail) and the activity says so.
  void note_exit_limited(const Trade& leg, std::int64_t asked, std::int64_t sent);
  std::string exit_limited_words(const Trade& leg, std::int64_t asked, std::int64_t sent) const;
  // Whether the leg's last exit was cut to nothing by that room (EXIT_LIMITED_KEY).
  static bool exit_cut_to_nothing(const Trade& leg) {
    const Json x = leg.raw.is_object() ? leg.raw.value(EXIT_LIMITED_KEY, Json()) : Json();
    return x.is_object() && json_number(x.value("sent", Json()), -1.0) == 0.0;
  }
  // The exits just sent of the leg are told to the watch: they spend the contract's room, and the other
  // raised legs' parked orders are brought within what is left.
  void spend_exit_room(const std::string& trade_id, const std::vector<TradeOrder>& sent);
  // Runs the checks of one account against its broker positions (platform units).
  void run_position_checks(AccountRuntime& rt, const std::vector<NetPosition>& rows);
  // The position watch's comparison of the account (`PositionWatch::judge`).
  void watch_positions(AccountRuntime& rt, const std::vector<NetPosition>& rows);
  // `PositionWatch::legs_explaining`, with the legs' doubles as the book holds them.
  std::vector<Trade> legs_explaining(const std::vector<Trade>& legs, std::int64_t over) const;
  // Whether the watch is due for the account.
  bool watch_due(const std::string& key, TimePoint now) const;
  // Notes the accounts of live legs that ended since the last look (the pass's thread).
  void note_ended_legs(TimePoint now);
  // Whether the account has a live leg of this tool holding a position or traded today.
  bool has_legs_today(const std::string& key) const;
  // A read found an exit of a live leg filled: when the leg's exits now fill beyond its entries and
  // that double is not raised yet, it is raised with the order that puts it right.
  void judge_exit_beyond_entry(const std::string& trade_id);
  // True when a lookup of the order may run now (and counts it); false while its wait lasts or
  // once its lookups have ended.
  bool take_lookup(const std::string& order_id, TimePoint now);
  // Undoes a take whose lookup never asked the broker: it may run again at once and is not counted.
  void give_back_lookup(const std::string& order_id);
  void forget_lookups(const std::string& order_id);
  // A step that fails is run again after `retry_ms` instead of ending the follow-ups.
  void schedule_followups(const std::string& kind, const std::string& account_key, const std::string& book,
                          const std::string& trade_id, const std::string& order_id, std::size_t step = 0,
                          std::optional<int> delay_ms = std::nullopt);
  void followup_step(const std::string& kind, const std::string& account_key, const std::string& book,
                     const std::string& trade_id, const std::string& order_id, std::size_t step);

  Trade place_entry(AccountRuntime& rt, const std::string& book, const EntryIntent& intent);
  Trade send_entry(AccountRuntime& rt, const std::string& book, Trade trade, const EntryIntent& intent,
                   std::optional<double> reference);
  Trade pending_underlying_entry(Trade trade, const EntryIntent& intent);
  Trade reject_leg(const std::string& trade_id, const std::string& message);

  // Contract of a saved leg.
  marketdata::Contract contract_for_trade(const AccountRuntime& rt, const Trade& trade) const;
  std::optional<marketdata::Contract> contract_of(const AccountRuntime& rt, const Trade& trade) const;
  static marketdata::Contract contract_from_trade(const Trade& trade, const std::string& broker);

  // Exits and cancels.
  // A press on a leg (the trader's Exit or part exit, a risk exit, a shift's exit, one leg of a
  // square-off): it judges what the caller is answered, then hands what it asks to the leg's reconcile
  // step, the one place a closing exit is sent. The trader's own kinds are answered `needs_confirmation`
  // over a doubt about an earlier order of the leg instead of being sent, unless `confirmed`.
  ExitResult exit_locked(const std::string& trade_id, std::optional<std::int64_t> quantity, const std::string& reason,
                         std::optional<double> reference, bool confirmed);
  // What a press asks of the leg's step, and what the step did for it.
  struct ExitPress {
    std::string reason;
    // A part exit's; none: all the leg holds, a part exit at work giving way to one exit for all of it.
    std::optional<std::int64_t> quantity;
    std::optional<double> reference;  // the price the exit is priced from; none: the market's
    bool confirmed = false;           // the trader's word over a doubt: their own press goes, marked
    std::string replaces;             // a worked exit's replacement: the exit confirmed off it stands for
    // The leg as the press read and judged it (its doubt looked up again already); none: judged here.
    std::optional<Trade> leg;
    LegRef derived;                        // the held snapshot `leg` derives from, while it stands
    std::optional<ExitResult> answer;      // none: the step had nothing to send for it
    // Whether a doubt about an earlier order asks the trader first: the plan's kinds decide.
    bool asks() const { return !confirmed && asks_over_doubt(exit_kind(reason, false)); }
  };
  // Judges a doubt about an earlier order of the leg before its exit: the trader's press is answered
  // with the question; the engine's looks the doubtful orders up once more (`look_again`, `leg` and
  // `derived` re-read) and goes on, `over_doubt` saying whether the doubt still stands.
  std::optional<ExitResult> judge_exit_doubt(const std::string& trade_id, bool ask, bool look_again, Trade& leg,
                                             LegRef& derived, bool& over_doubt);
  // Ends a shift or flip of the leg that an exit for `reason` overtakes (a global rule's, every one of
  // its book).
  void end_movements_for(const std::string& trade_id, const std::string& reason);
  // True while an exit of the leg works or has no known outcome, with the sentence that says so.
  bool exit_at_work(AccountRuntime* rt, const Trade& trade, std::string& why);
  // Reads one working order, cancels it at the broker and reads it again: a cancel counts only
  // once a read says the order is off. One left working is marked (`with_mark` writes what the cancel
  // was for beside the mark, in the same save); within CANCEL_ASK_AGAIN_S of its mark it is only read,
  // whoever asks. The one place a leg's order is cancelled at a broker.
  enum class CancelRead { off, filled, working };
  CancelRead cancel_and_confirm(AccountRuntime& rt, const Trade& leg, const TradeOrder& order,
                                const std::function<void(TradeOrder&)>& with_mark = {});
  // The same for any order of the leg: one waiting here for its trigger is cancelled here, one whose
  // placement answer never came is looked up first (still unknown: `working`), a parked fill found is
  // settled. With no session (`rt` null) only one waiting here goes.
  CancelRead cancel_order_of(AccountRuntime* rt, const Trade& leg, const TradeOrder& order);
  // Stores the cancel of each working order of `orders` (all of the leg `trade_id`) as wanted, in one
  // commit with the leg's intent ended when `ends_intent` (the trader's word that the leg is out).
  void want_cancels(const std::string& trade_id, const std::vector<TradeOrder>& orders, const std::string& words,
                    bool ends_intent = false);
  // The step's cancels: every working order of the leg whose cancel is wanted or asked and due (a
  // parked order's asked one is the sync's; one with no placement answer waits for its lookups),
  // through `cancel_order_of`; with `pressed`, every one, each read afresh for a press's answer.
  struct StepCancels {
    std::map<std::string, CancelRead> reads;
    bool exit_off = false;   // an exit's cancel settled off
    bool entry_off = false;  // an entry's cancel settled off
  };
  StepCancels step_cancels(AccountRuntime* rt, const Trade& leg, TimePoint now, bool pressed);
  // A press that wants orders of the leg off (stored by `want_cancels`): the step's cancels run on its
  // own thread for the answer, each order's read; the rest of the step follows on the pass.
  std::map<std::string, CancelRead> cancel_press(const std::string& trade_id);
  // Moves a working order of the leg at its broker to `to`'s price, trigger and type: the one place a
  // leg's order is modified. The ask is marked on the order (with `then`, the fields it stands for once
  // moved) before the call, and counts only once a later read shows the order at the new price. An
  // earlier ask no read has shown is read first: a parked order's is asked again (no sooner than
  // CANCEL_ASK_AGAIN_S after it, `move_ask_due`), an exit's is left to its replacement. A parked
  // order's move the broker's read cannot show at all stands on the broker's word.
  enum class MoveRead {
    moved,        // a read shows the order at the new terms
    asked,        // taken, not shown by a read yet: the mark stands
    held,         // the rate limit held it past its resends, or no session: nothing was taken
    refused,      // refused by the broker (its words kept on the order)
    unsupported,  // the broker cannot move an order, or this one was moved as often as its bound allows
    unconfirmed,  // an exit's earlier move no read has shown: not asked again
    off,          // the order no longer works
  };
  MoveRead move_and_confirm(AccountRuntime& rt, const Trade& leg, const TradeOrder& order, const OrderRequest& to,
                            const Json& then);
  // An earlier move of `order` a read shows now is counted; the order as it then stands. `readable`
  // says whether the broker's read carried a price at all.
  TradeOrder read_move(AccountRuntime& rt, const Trade& leg, const TradeOrder& order, bool* readable = nullptr);
  // One leg of a square-off, under its lock: the rest of its entry still resting is cancelled and
  // confirmed off first (a fill found instead is exited too), then the whole open quantity is exited;
  // a part exit already resting is cancelled, confirmed off and replaced by one for the whole. The
  // answer is ok only when the leg is out or one exit works for all of it.
  ExitAllResult::Leg square_off_leg(const std::string& trade_id, const std::string& reason, bool ask_over_doubt);
  // The leg's entry orders still working, their cancels wanted and run by its step; the sentence naming
  // what may still rest (empty: none).
  std::string cancel_entry_rest(const std::string& trade_id);
  // One chunk of a leg's exit: saved with `plan`'s change of the leg's intent in one commit, then sent.
  using ExitPlanChange = std::function<void(std::optional<ExitIntent>&, const TradeOrder&)>;
  TradeOrder place_exit_order(AccountRuntime& rt, const Trade& trade, const marketdata::Contract& contract,
                              std::int64_t qty, bool closing, const std::string& reason, double reference,
                              const std::string& replaces, const ExitPlanChange& plan);
  // The one place a leg's exit or parked order is sent: held as being sent and saved (with `plan`'s
  // change of the leg's intent, in one commit) before the call, and held so until `after` has read the
  // answer; an answer of the broker's rate limit comes back held, never as a refusal.
  TradeOrder place_leg_order(AccountRuntime& rt, const Trade& leg, TradeOrder o, const OrderRequest& request,
                             const ExitPlanChange* plan = nullptr,
                             const std::function<void(TradeOrder&)>& after = {});
  // Works the leg's resting exits the engine priced (a part of the leg's step, under its lock): each
  // one the market trades through, or whose touch has stayed beyond its limit for EXIT_WORK_TOUCH_S,
  // is moved to a fresh limit (a modify past the broker's bound of one order is a replace), or
  // cancelled, confirmed off and replaced by one new exit. A cancel not yet confirmed is remembered on
  // the order until a later read settles it: off, the one replacement goes out then; filled, the leg
  // is out. An exit another part of the step asked off is never moved. `resting` says an exit it works
  // still rests; `message` says at what price.
  struct WorkedExit {
    bool resting = false;
    bool past = false;  // the market trades through its limit
    bool moved = false;
    double price = 0.0;
    std::string message;
  };
  WorkedExit work_exit(AccountRuntime& rt, const std::string& trade_id);
  // Asks the leg's step to work its exit, at most once per EXIT_WORK_LOOK_S a leg; with `notice` (a
  // stop crossing) the worked exit is told as an event, at most once per EXIT_WORK_NOTICE_EVERY_S.
  void work_exit_later(const std::string& trade_id, bool notice);
  // The step's part: the work asked of it, or the replacement of a worked exit whose cancel a read
  // settled (`replacement_due`); `exit_worked` is emitted for a move or a crossing told.
  void step_work(AccountRuntime& rt, const std::string& trade_id, bool replacement_due);
  // Whether `o` is an exit the work looks at: a live LIMIT exit, or one whose cancel the work asked
  // for and no read has settled.
  static bool exit_needs_work(const TradeOrder& o);
  // Counts one work step of the leg when the minute's bound allows it.
  bool take_work_step(const std::string& trade_id);
  std::mutex exit_work_mu;  // leaf: the maps below
  std::unordered_map<std::string, std::deque<TimePoint>> exit_work_steps;  // leg -> steps in the last minute
  std::unordered_map<std::string, TimePoint> exit_work_looked, exit_work_noticed;
  std::unordered_map<std::string, TimePoint> exit_touch_beyond;  // exit order -> since its touch is beyond it
  // Whether the exit's touch has been beyond its limit since at least EXIT_WORK_TOUCH_S (`beyond`
  // false forgets it).
  bool touch_beyond_long(const std::string& order_id, bool beyond);
  // ---- the leg's reconcile step (runtime_engine_reconcile.cpp) ----
  // What a leg is being exited for and what the step does about it: `exit_plan.h`.
  using ExitIntent = engine::ExitIntent;
  // What the engine runs for a leg right now, the one record of it in memory (what a leg is being
  // exited for is its stored intent): the step posted to the placement pool, the presses running
  // their step on their callers' threads, a risk exit launched and not yet answered, and what its next
  // step makes besides: the parked orders' move to the leg's levels, the work of its resting exit (and
  // whether a stop crossing is told of it).
  struct StepsOut {
    bool posted = false;
    int presses = 0;
    bool risk = false;
    bool levels = false;
    bool work = false;
    bool tell = false;
  };
  mutable std::mutex intent_mu;  // leaf: the map below
  std::unordered_map<std::string, StepsOut> reconcile_posted;  // legs with nothing out are not listed
  // Changes the leg's record under `intent_mu` (a record left empty is dropped); `change` answers.
  bool steps_out(const std::string& trade_id, const std::function<bool(StepsOut&)>& change);
  // Counts an exit of the leg running on this thread (`RuntimeEngine::exits_running`) for its life.
  struct ExitRunning {
    Impl& d;
    std::string trade_id;
    ExitRunning(Impl& impl, std::string id);
    ~ExitRunning();
    ExitRunning(const ExitRunning&) = delete;
    ExitRunning& operator=(const ExitRunning&) = delete;
  };
  static std::optional<ExitIntent> intent_of(const Trade& t);
  std::optional<ExitIntent> exit_intent(const std::string& trade_id);
  // Changes the leg's stored intent (`change` may set or reset it) and commits it with `with`'s rows
  // in one commit; nothing is written when neither changed anything.
  void save_exit_intent(const std::string& trade_id, const std::function<void(std::optional<ExitIntent>&)>& change,
                        const std::function<void()>* with = nullptr);
  // A square-off's intent, asked before anything of the leg is touched: the whole leg out.
  void note_exit_intent(const std::string& trade_id, const std::string& reason);
  // The same for every open leg of a square-off at its press, in one commit; with `spare_doubt`, a leg
  // whose exit would ask the trader over a doubt is left to that question.
  void note_exit_intents(const std::vector<std::string>& trade_ids, const std::string& reason, bool spare_doubt);
  void drop_exit_intent(const std::string& trade_id);
  // Whether the held leg has anything the step would bring in line (read by the pass, so cheap).
  static bool needs_reconcile(const LegSnapshot& s);
  // The pass's part: every leg that needs it, the intents and the square-off time's retries that are
  // due, each handed to a placement worker; the pass never waits on them.
  void reconcile_pass(const std::vector<std::string>& needing);
  void reconcile_later(const std::string& trade_id);
  // At an account's registration: the step of every leg of it carrying a stored intent.
  void reconcile_stored_intents(const std::string& account_key);
  // Brings the leg's orders at the broker to its intent, under its lock: a cancel not confirmed is
  // asked again; no entry rest works while the leg is being exited; live exits never cover more than
  // the position; a fill of the rest is exited with the leg; the square-off time's leg is tried again.
  // With `press`, on the press's own thread: its exit is sent and told in `press->answer`; the rest
  // of the step follows on the pass. With `levels_only`, on a level operation's thread: the leg's
  // parked orders are brought to its levels (left to its next step while the leg is busy).
  void reconcile_leg(const std::string& trade_id, ExitPress* press = nullptr, bool levels_only = false);
  // The step's part for a leg that holds a position and carries `intent`: the plan's row for what
  // became of its exits sends what it asks and ends the intent when the row says so.
  void carry_out_plan(const std::string& trade_id, const ExitIntent& intent, TimePoint now);
  // The step's exit for a press: for the whole leg (no quantity), a part exit at work is cancelled and
  // confirmed off first (none: the exits at work cover the leg already, or a cancel is not confirmed
  // yet and the whole exit waits for it, said in the answer).
  std::optional<ExitResult> take_out(const std::string& trade_id, ExitPress& press);
  // The one place a closing exit of a leg is sent (the step's, and a worked exit's replacement,
  // `press.replaces`, which the work judges and is told nothing new of): the leg's parked orders
  // are cancelled and confirmed off, then the exit goes in freeze-sized chunks, its intent in the
  // commit of its first order.
  ExitResult send_exit(const std::string& trade_id, ExitPress& press);
  // The leg's whole exit is sent again by the step once EXIT_RETRY_SPACING has passed: what went before
  // failed short of a broker's refusal (a stop's cancel not confirmed, the broker's rate limit).
  void retry_exit_later(const std::string& trade_id);
  // The intent's exit was cancelled at the broker (not by this program) once more: counted on the
  // intent and sent again after EXIT_CANCELLED_RETRY_WAITS_S, the leg named (`EXIT_CANCELLED_KEY`) from
  // the second in a row; after the last wait the intent is raised, the leg carrying why.
  void exit_cancelled_again(const std::string& trade_id, const ExitIntent& intent);
  // The rate limit held the intent's chunk `order_id` past the resends: it goes again at its own retry time.
  void hold_chunk(const std::string& trade_id, const std::string& order_id);
  // A worked exit's replacement (or the step's own exit) the broker refused: the leg carries the
  // broker's words until the leg is out or an exit works again, and `exit_refused` is emitted.
  void note_exit_refused(const std::string& trade_id, const TradeOrder& refused);
  // Cancels a live exit that would take more than the leg holds, names it in the diary, and raises
  // a fill that beat the cancel as a double.
  void cancel_surplus_exit(AccountRuntime& rt, const Trade& leg, const TradeOrder& order);
  // Names on the leg what became of such an exit ("cancelled", "filled" or "asked"), raising a fill as
  // the double it is.
  void name_surplus_exit(const Trade& leg, const TradeOrder& order, const std::string& state);
  // A surplus exit named "asked" that a read since found ended (any read, not only its cancel's) is
  // named as it ended.
  void name_ended_surplus_exit(const std::string& trade_id);
  // Marks the live open legs (none: every account's) as awaiting the broker's positions.
  void mark_restored_positions(std::optional<std::string> account_key);
  void rederive_legs();
  void adopt_paper_orders(AccountRuntime& rt, PaperAdapter& paper);
  void drop_trail_on_load();
  void clear_global_lock_trail();

  // ---- protective orders at the broker ----
  std::mutex sync_mu;  // leaf: the set below
  // Legs that may still have a parked order while the setting parks nothing (a cancel that did not
  // confirm, a sync that failed): their evaluations keep syncing until the orders are off.
  std::set<std::string> parked_left;
  bool has_parked_left(const std::string& trade_id);
  // The step's part for stops and targets of a leg with a position: moved to its levels, rounds
  // repeated (at most TERMINAL_SYNC_PASSES) while a level moves meanwhile, so the latest level wins.
  void sync_levels(AccountRuntime& rt, const std::string& trade_id);
  void sync_terminal_orders_once(AccountRuntime& rt, const std::string& trade_id);
  bool modify_protective(AccountRuntime& rt, const Trade& leg, const TradeOrder& order, double level,
                         const marketdata::Contract& contract);
  void place_protective(AccountRuntime& rt, const Trade& leg, const std::string& purpose, double level,
                        std::int64_t qty, const marketdata::Contract& contract);
  // Re-synchronises every open leg of both books; `forgive` restates both purposes first. Returns
  // the legs left out of step.
  std::vector<ParkedRefusal> resync_open_legs(bool forgive);
  // Synchronises one leg and adds to `out` what the broker refused or left unconfirmed.
  void sync_reporting(AccountRuntime& rt, const Trade& leg, std::vector<ParkedRefusal>& out);
  void sync_after_change(const Trade& leg, std::vector<ParkedRefusal>* refusals);

  // ---- per-leg risk and the global rules ----
  // The evaluation lock of each leg: taken without waiting, so a leg is evaluated by one thread at
  // a time and a second request is dropped, not queued. Never removed.
  std::mutex eval_locks_mu;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> eval_locks;
  std::mutex& eval_lock_of(const std::string& trade_id);
  bool custom_evaluation = false;  // guarded by eval_mu

  mutable std::mutex risk_mu;
  // Counts the square-off time's answer for one leg on its intent (refusals so far, when it is looked
  // at next) until the leg is out or the India day ends: a refused exit is sent again, one at work
  // is left to work. Its first refusal is told.
  void note_auto_exit(const std::string& trade_id, const std::string& day, const std::string& at, bool refused,
                      const std::string& why);
  // The square-off time's legs whose next look is due.
  std::vector<std::string> auto_exits_due(const std::string& today);
  std::optional<std::string> last_global_exit;
  std::optional<double> last_global_exit_value;
  std::set<std::string> underlying_subscribed;  // account key + instrument, subscribed once
  // A change of the open P&L alone is written at most once per PNL_SAVE_EVERY_S per leg. The lane
  // writes none (a commit per tick per leg would stand beside every crossing's commit): the pass
  // prices every open leg each second and writes all their P&L in one commit. Levels, trail and
  // ladder state are written whenever they change; those the pass moves go in that same commit.
  std::unordered_map<std::string, TimePoint> pnl_saved_at;
  bool pnl_save_due(const std::string& trade_id, TimePoint now);
  using PnlWrite = PnlWriter::Write;
  // While set on a thread, its evaluations hand their P&L-only changes here instead of writing.
  static void collect_pnl_on_this_thread(std::vector<PnlWrite>* sink);
  // One commit; a leg written since its evaluation is left to the next pass. A failure is logged.
  // Run by `pnl_writer`, so the pass never waits on the disk for its marks.
  void write_pnl(const std::vector<PnlWrite>& writes);
  std::unique_ptr<PnlWriter> pnl_writer;
  // Legs whose moved levels wait for that commit (under risk_mu): an evaluation of such a leg fires
  // a crossing but writes nothing from the leg without them, and is run again on the lane once
  // they are written.
  std::set<std::string> levels_staged;
  std::set<std::string> staged_skipped;
  // True (and the leg noted for after the commit) while its levels wait.
  bool levels_waiting(const std::string& trade_id);
  // Marks the leg in flight and places its exit: found by the risk lane, on that lane worker once
  // its evaluation let go of every lock (no hand-off between the crossing and the order; the lane
  // stands in a worker meanwhile); otherwise on a placement worker, so the pass that asked goes on.
  // False when it is already in flight or the pool is gone.
  bool launch_risk_exit(const std::string& trade_id, const std::string& reason, std::optional<double> price,
                        bool global);
  // The risk lane's evaluation of one leg, followed by the exit it found, if any.
  void evaluate_on_lane(const std::string& trade_id);
  // Counts a refused risk exit, records it on the leg and says when it is tried again; after the
  // last wait it is not tried again (`risk_exit_stopped`). A `passing` refusal is tried again at the
  // last wait for as long as it lasts, and never gives the exit up.
  void note_risk_refusal(const std::string& trade_id, const std::string& reason, const std::string& message,
                         bool global, bool passing = false);
  // ---- the broker's rate limit ----
  // Set as the engine goes: a call waiting out a throttle gives up, and its last answer stands.
  std::atomic<bool> closing{false};
  // The one place a throttle answer is passing: a closing order, a cancel or a closing move the
  // broker answered with its rate limit (brokers::is_throttled, PlaceOutcome::throttled: it took
  // nothing) is sent again after a short wait, through the account's call budget, until the
  // broker answers otherwise. Any other answer, an unknown outcome above all, is returned as it
  // came. Runs on the caller's thread (a placement worker or an operation's own).
  template <class Call>
  auto past_throttle(std::string_view what, Call&& call) -> decltype(call());
  // Waits the round's pause; false when the engine is going (the answer then stands).
  bool throttle_pause(std::size_t round, std::string_view what, std::string_view words);

  // ---- parked orders moved off the evaluating thread ----
  // Asks the leg's step to bring its parked orders to its levels, on a placement worker: the pass and
  // the lane never wait on a broker for a move. One step per leg is out at a time; a move asked while
  // it runs makes it go round once more from the leg as it is then, and no second call is stacked.
  void sync_terminal_later(const std::string& trade_id);
  // While set, this thread's `sync_terminal_later` collects into `sink`; `post_syncs` hands them
  // to the workers in one task.
  static void collect_syncs_on_this_thread(std::vector<std::string>* sink);
  void post_syncs(std::vector<std::string> trade_ids);
  // Whether a sync of the held leg would find nothing to send, read without a copy or a ledger
  // read: an evaluation posts one only when it would.
  bool parked_in_step(const LegSnapshot& held, const std::string& mode) const;
  // Records on the leg (PARKED_CUT_KEY) that its parked orders are cut to `room` (none, or a room above
  // the leg: they stand for all of it), when that changed.
  void note_parked_cut(const Trade& leg, std::optional<std::int64_t> room);

  // Last member: destroyed first of this state, so a movement still running is joined before the
  // sets and maps it uses go.
  std::unique_ptr<WorkPool> shifts = std::make_unique<WorkPool>("disc-shift", SHIFT_WORKERS);
};

inline constexpr int TERMINAL_SYNC_PASSES = 3;
// A refused risk exit is tried again after these waits, one per refusal; once the last has passed
// and the exit is refused again, the leg is left to the user.
inline constexpr std::array<double, 3> RISK_EXIT_RETRY_WAITS_S = {5.0, 15.0, 45.0};
// Just under the one-second pass, so each pass still writes the P&L it priced.
inline constexpr double PNL_SAVE_EVERY_S = 0.9;

template <class Call>
auto RuntimeEngine::Impl::past_throttle(std::string_view what, Call&& call) -> decltype(call()) {
  for (std::size_t round = 0;; ++round) {
    if constexpr (std::is_same_v<decltype(call()), PlaceOutcome>) {
      PlaceOutcome out = call();
      if (!out.throttled || !throttle_pause(round, what, out.message)) return out;
    } else {
      try {
        return call();
      } catch (const std::exception& ex) {
        if (!brokers::is_throttled(ex) || !throttle_pause(round, what, ex.what())) throw;
      }
    }
  }
}

// The answer to an exit of a leg with nothing left to exit.
inline ExitResult already_out(const Trade& leg) {
  ExitResult r;
  r.ok = true;
  r.already_terminal = true;
  r.trade = leg;
  return r;
}

std::string short8(const std::string& id);
std::string general_number(double v);
std::optional<int> hhmm_minutes(const std::string& text);

}  // namespace velmora::engine
