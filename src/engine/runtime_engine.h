#pragma once

// The discretionary engine of one tool: opens, watches and closes the tool's legs on every
// registered account, live or paper, and records everything in the ledger before a broker hears of
// it. Plain C++; any thread may call it except that `place` and every other call that reaches a
// broker must not run on the GUI thread.
//
// Threads: `place` fans out over the placement pool ("disc", grows while tasks wait); status reads
// run on the status pool ("disc-status"), scheduled by a timer thread so no worker sleeps; each
// account's positions round (its legs' position checks and the position watch) runs on the watch's
// watch's own workers ("disc-watch", one round of an account at a time, accounts side by side); the risk lane has its own workers. The one-second pass hands its live status
// reads to the status pool, the entries and exits it fires to the placement pool, and the open P&L
// it priced to the P&L writer ("disc-pnl"); shifts and flips run on the shift workers ("disc-shift"). Locks: one operation lock per leg (exits, added
// quantity, cancels, each entry send and each protective-order sync of that leg), held across that
// leg's broker round trip only; one evaluation lock per leg, only ever tried, never waited for, so
// the risk lane and the one-second pass never evaluate one leg at once; short guards for the
// account map, the settings document and the bookkeeping sets. No lock is held while listeners
// run. A lane's exit goes out from that lane worker once its evaluation let go of every lock.

#include "engine/clock.h"
#include "engine/engine_records.h"
#include "engine/fresh_price.h"
#include "engine/model.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::marketdata {
struct Tick;
}

namespace velmora::engine {

class Ledger;
class MtmSampler;
class RiskLane;
class WorkPool;
class TimerQueue;
struct OrderRequest;

inline constexpr int PLACEMENT_WORKERS = 8;  // always running; more start while tasks wait
inline constexpr int STATUS_WORKERS = 4;
inline constexpr double VERIFY_EVERY_S = 15.0;
// A lookup that finds no trace of an order counts as "not placed" only this long after its send:
// a request stuck in a broker's gateway may still arrive.
inline constexpr double UNKNOWN_ABSENT_AFTER_S = 30.0;
// An order id is no acceptance: a broker may refuse the order at its first read (its margin check). A
// leg that must not go before another's order is taken (a basket's sold legs after their hedge, a
// square-off's hedge after its sold legs' exits) waits for that read this long at most.
inline constexpr double FIRST_READ_WAIT_S = 10.0;

inline constexpr const char* KILL_SWITCH_SENTENCE_HEAD = "Kill switch is active for ";
inline constexpr const char* NO_ACCOUNTS = "Select at least one broker account first.";
inline constexpr const char* SQUARE_OFF_BEGUN = "Not sent: Exit All was pressed while the legs were going out.";
inline constexpr const char* VERIFICATION_PENDING_ORDER =
    "Broker position verification pending. Review the saved position before trading it.";
inline constexpr const char* VERIFICATION_PENDING_EXIT = "Broker position verification pending. No exit sent.";
inline constexpr const char* POSITION_NOT_FOUND = "Position not found.";
// A leg whose earlier order was recorded as not placed is still being checked at the broker: that
// order may yet land, so a new exit goes out only when the trader confirms it (`exit`'s `confirmed`).
inline constexpr const char* POSITION_CHECK_PENDING_EXIT =
    "An earlier order of this position was recorded as not placed and may still reach the broker; its position is "
    "being checked for up to ten minutes. No exit sent: check the broker's order book, then exit again once the "
    "check ends, or at the broker.";
inline constexpr const char* EXIT_IN_FLIGHT = "An exit is already in flight for this position.";
// An order call the broker's rate limit held: nothing was taken, and the engine sends it again.
inline constexpr const char* THROTTLE_HELD =
    "The broker's rate limit held this order: nothing was placed, and it is sent again shortly.";
inline constexpr const char* PROTECTIVE_NOT_CONFIRMED =
    "Protective order cancellation is not confirmed. No exit sent; check the broker terminal.";
inline constexpr const char* OUTCOME_UNKNOWN_MESSAGE =
    "Sent, but the broker's answer did not arrive. Looking for the order at the broker.";

struct ExitResult {
  bool ok = false;
  bool already_terminal = false;
  // Nothing was sent because an exit of the leg already works (or its outcome is not known yet).
  bool in_flight = false;
  // That exit is one the engine works until the leg is out (moved to a fresh limit, or replaced,
  // while the market trades through it): the leg counts as being exited.
  bool worked = false;
  // Nothing was sent: an earlier order of the leg was recorded as not placed and may still reach
  // the broker. The trader decides; called again with `confirmed`, the exit goes out. `doubtful_order`
  // names that order for the question ("SELL 75 NIFTY 24500 CE, order VL-...").
  bool needs_confirmation = false;
  std::string doubtful_order;
  std::string message;
  std::optional<Trade> trade;
  std::optional<TradeOrder> order;
};

struct AddResult {
  bool added = false;
  std::string message;
  std::optional<Trade> trade;
};

struct CancelResult {
  bool ok = false;
  bool already_terminal = false;
  std::string message;
  std::optional<Trade> trade;
  // The order filled before the cancel could take it: the position is open (already_terminal too).
  bool filled = false;
  // Part of the entry had filled: the leg stays open with this quantity, whatever became of the rest.
  std::int64_t filled_quantity = 0;
  // The rest's cancel was asked but no read has confirmed it yet: it may still work, and is asked again.
  bool rest_working = false;
};

struct ExitAllResult {
  struct Leg {
    std::string trade_id;
    bool ok = false;
    std::string message;
    // Nothing was sent for this leg: its exit waits for the trader's word, as ExitResult's does.
    bool needs_confirmation = false;
    std::string doubtful_order;
    // Nothing was sent: the leg had closed already.
    bool already_closed = false;
    // Nothing was sent: a bought leg kept open as the hedge of this sold leg of its account, whose
    // exit was refused, is unanswered or did not go out (the message says which). The leg carries
    // the mark and goes once that sold leg is out.
    std::string hedge_of;
  };
  int requested = 0;
  std::vector<Leg> results;
  std::vector<std::string> cancelled;  // kill switch only: resting entries cancelled first
};

struct Summary {
  double unrealized = 0.0;
  double realized = 0.0;
  double total = 0.0;
  int open = 0;
  int today = 0;
};

class RuntimeEngine {
 public:
  using Listener = std::function<void(const std::string& action, const std::string& trade_id)>;
  // Told once per fill committed to a leg of this engine (see FillNote), whichever path read it.
  using FillListener = std::function<void(const FillNote& fill)>;
  using LegEvaluation = std::function<void(const Trade&)>;

  RuntimeEngine(std::string app_id, Ledger& ledger, std::optional<Json> sessions = std::nullopt, Clock clock = {});
  ~RuntimeEngine();
  RuntimeEngine(const RuntimeEngine&) = delete;
  RuntimeEngine& operator=(const RuntimeEngine&) = delete;

  const std::string app_type;
  Ledger& ledger;
  const Clock clock;
  const MarketSessions market_sessions;
  std::atomic<bool> tracking{true};
  std::atomic<bool> fast_lane_enabled{true};
  std::atomic<bool> paper_without_connection{false};

  RiskLane& lane() { return *lane_; }
  MtmSampler& mtm() { return *mtm_; }
  // The per-leg rule evaluation the fast lane runs: the engine's own (`_evaluate_trade_risk`)
  // unless a test hands in another; an empty function restores the engine's own.
  void set_leg_evaluation(LegEvaluation fn);

  // ---- accounts ----
  void register_account(std::shared_ptr<AccountRuntime> runtime);
  void unregister_account(const std::string& account_key);
  void renew_live_adapter(const std::string& account_key, std::shared_ptr<BrokerAdapter> adapter);
  std::shared_ptr<AccountRuntime> account(const std::string& key) const;
  std::map<std::string, std::shared_ptr<AccountRuntime>> accounts() const;

  // ---- settings and events ----
  AppSettings settings() const;
  // Read-modify-write of the stored document; returns what was written.
  AppSettings update_settings(const std::function<void(AppSettings&)>& change);
  void save_settings();
  void update_global_settings(const GlobalSettings& next);
  void add_listener(Listener fn);
  void add_fill_listener(FillListener fn);
  void emit(const std::string& action, const std::string& trade_id = {});

  // ---- prices and sessions ----
  bool in_market_session(std::string_view exchange) const;
  std::optional<double> fresh_price(const AccountRuntime& rt, const marketdata::Contract& c) const;
  std::optional<double> price_for_new_position(AccountRuntime& rt, const marketdata::Contract& c,
                                               double wait_s = SUBSCRIBE_SETTLE_S);

  // ---- kill switch ----
  bool kill_switch_active() const;
  std::map<std::string, ExitAllResult> activate_kill_switch();
  std::string tool_name() const;

  // ---- entries ----
  std::vector<PlaceResult> place(const EntryIntent& intent, std::optional<std::vector<std::string>> account_keys = {},
                                 std::optional<std::string> book = {});
  marketdata::Contract contract_for(const AccountRuntime& rt, const marketdata::Contract& c) const;
  PlaceResult _place_for_account(const std::string& account_key, const std::string& book, const EntryIntent& intent);
  TradeOrder refresh_order(AccountRuntime& rt, const std::string& book, const TradeOrder& order, bool forced = false);
  Trade refresh_trade(const Trade& trade, bool skip_protective = false);

  // ---- exits, added quantity, cancels ----
  // `confirmed`: the trader confirmed this exit, so it goes out even while the leg's position check
  // is looking for an order recorded as not placed.
  ExitResult exit(const std::string& trade_id, std::optional<std::int64_t> quantity = std::nullopt,
                  const std::string& reason = "MANUAL_EXIT", std::optional<double> reference_price = std::nullopt,
                  bool confirmed = false);
  ExitResult half_exit(const std::string& trade_id);
  ExitResult exit_lots(const std::string& trade_id, std::int64_t lots);
  AddResult add_quantity(const std::string& trade_id, std::int64_t lots);
  CancelResult cancel(const std::string& trade_id);
  // `ask_over_doubt`: the trader pressed Exit All, so a leg with an earlier order recorded as not
  // placed is answered `needs_confirmation` (nothing sent for it) while every other leg goes. The
  // kill switch, the square-off time and automation pass false: their exits never wait.
  ExitAllResult exit_all(const std::string& book, std::optional<std::string> side = std::nullopt,
                         const std::string& reason = "EXIT_ALL",
                         std::optional<std::vector<std::string>> account_keys = std::nullopt,
                         bool ask_over_doubt = true);
  // The legs a square-off asked about, once the trader said Yes: each goes as the square-off sends a
  // leg (its entry's rest cancelled first, a part exit at work replaced by one for all it holds),
  // over the doubt and marked so.
  ExitAllResult exit_confirmed(const std::vector<std::string>& trade_ids, const std::string& reason = "EXIT_ALL");
  // How many square-offs of a whole book (Exit All of every side, the kill switch) have begun: a caller
  // sending several entries one after another hands the count it saw to each (`square_offs_seen`).
  std::uint64_t square_offs_begun(const std::string& book) const;
  // What the broker said of some legs' entry orders.
  struct EntryAnswers {
    // Legs with an entry order the broker has not yet taken: no order id of its own, or none of its
    // order reads has come back yet (a broker may give an id and refuse the order at its first read).
    std::vector<std::string> unanswered;
    // Legs with an entry order the broker refused or cancelled, with the broker's words (may be empty).
    std::map<std::string, std::string> refused;
  };
  // Waits, at most `wait_s`, until every entry order of these legs is taken by the broker (read there
  // as working or filled) or refused. Blocking: for a worker that sends legs after others (a basket's
  // sold legs after its bought ones).
  EntryAnswers await_entry_answers(const std::vector<std::string>& trade_ids, double wait_s);
  bool _has_pending_exit(const Trade& trade);
  bool _has_risk_exit_attempt(const Trade& trade);
  int exits_running(const std::string& trade_id) const;

  // ---- orders whose outcome is not known ----
  // Looks again for every order sent or saved without a broker answer (and saves results a failed
  // save kept in memory). Run at start-up for each account and by the one-second pass.
  void reconcile_unconfirmed_orders();
  // The user checked the broker's order book and the order is not there.
  Trade mark_order_not_placed(const std::string& order_id);

  // ---- manual exits, fast lane, housekeeping ----
  Json record_manual_exit(const std::string& trade_id, double exit_price);
  void stop();
  void resume();
  void stop_fast_lane();
  std::optional<marketdata::Contract> underlying_reference(const AccountRuntime& rt, const std::string& symbol) const;
  int settle_expired_positions();
  void cleanup_stale_zero_quantity();
  void repair_double_scaled_fills();
  Summary summary(const std::string& book, std::optional<std::vector<std::string>> account_keys = std::nullopt);

  // Internal steps the one-second pass and the feeds call.
  void _start_fast_lane();
  void _on_price_tick(const marketdata::Tick& tick);
  void _evaluate_trade_by_id(const std::string& trade_id);
  void _hold_feed_for_open_legs();
  // The same over open legs (both books) the caller has just read.
  // `open_generation`: the book's open generation read before `open_legs` (0: not known). While it
  // stands, no new day came and the accounts are the same, the open legs' holding stands too.
  void _hold_feed_for_open_legs(const std::vector<const Trade*>& open_legs, std::uint64_t open_generation = 0);
  void _evaluate_auto_exit_time();
  void _expire_global_settings_for_new_day();
  void _settle_expired_once_a_day();
  void _schedule_position_verification();
  void _verify_restored_positions(const std::string& account_key);
  void _retire_trail_of_a_flat_book(const std::string& book);

  // ---- levels and protective orders at the broker (runtime_engine_protect.cpp) ----
  // The level operations below bring the leg's parked orders in step; when `refusals` is given it
  // receives what the broker refused or left unconfirmed (kind empty: the whole sync failed), so a
  // screen never reports a refused move as done.
  // Absolute levels; none or 0 clears that level. Returns the leg as saved.
  Trade set_sl_target(const std::string& trade_id, std::optional<double> sl, std::optional<double> target,
                      std::vector<ParkedRefusal>* refusals = nullptr);
  // One level ("sl" or "target") made absolute; none or 0 clears it. The other level keeps its
  // stored price and unit (an index-level stop stays an index level). Returns the leg as saved.
  Trade set_level(const std::string& trade_id, const std::string& key, std::optional<double> value,
                  std::vector<ParkedRefusal>* refusals = nullptr);
  // Replaces the whole risk set of an open leg; stop and target are worked out again from the entry.
  Trade set_controls(const std::string& trade_id, const RuntimeControls& controls,
                     std::vector<ParkedRefusal>* refusals = nullptr);
  // Moves the stop to the entry price now: only tighter, only in profit.
  Trade t2c_now(const std::string& trade_id);
  // "sl", "target", "both" or "none".
  std::string terminal_mode() const;
  // Blocking: re-synchronises every open leg. Never on the GUI thread. Returns the legs whose
  // parked orders could not be brought in step.
  std::vector<ParkedRefusal> set_terminal_mode(const std::string& mode);
  void resync_all_terminal_orders();
  bool terminal_owns(std::string_view kind) const;  // kind: sl or target
  // True when the broker holds a working parked order for that kind, so the level is left to it.
  bool _terminal_guard(const Trade& leg, std::string_view kind);
  // Brings the leg's parked orders in step with its levels; errors reach the caller.
  void sync_terminal_orders(AccountRuntime& rt, const Trade& leg);
  // True when the order is known to be off the broker; false while a failed cancel may leave it resting.
  // A cancel asked less than five seconds ago is not asked again yet (the order is read).
  bool _cancel_protective(AccountRuntime& rt, const Trade& leg, const TradeOrder& order);
  // Cancels every working parked order of the leg; false while one may still rest.
  bool _cancel_terminal_orders(AccountRuntime& rt, const Trade& leg);
  // Closes a leg whose parked stop or target filled: names the reason, cancels the sibling, emits terminal_exit.
  void _settle_terminal_fill(const Trade& leg, const TradeOrder& filled);
  std::string _parked_stop_reason(const Trade& leg, const TradeOrder& stop);

  // ---- per-leg risk and the book's global rules (runtime_engine_risk.cpp) ----
  // Entry point of both lanes; skips a leg whose risk exit is in flight or whose lock the other lane holds.
  void _evaluate_trade_risk(const Trade& leg);
  // One evaluation of a book's day-level rules over its open legs, read once by the caller.
  void _evaluate_global_risk(const std::string& book, const std::vector<Trade>& open_legs);
  void _evaluate_global_risk(const std::string& book, const std::vector<const Trade*>& open_legs);
  void _evaluate_trade_risk_locked(const Trade& leg);
  // Hands the leg's one risk exit to a worker; false when none was started.
  bool _fire_risk_exit(const Trade& leg, const std::string& reason, double price);
  std::string _refine_stop_reason(const Trade& leg, const RuntimeControls& controls, std::optional<double> stop,
                                  std::optional<double> initial_stop, double tick) const;
  // Sets the four ladder figures to 0 and drops the ladder state of both books.
  void _clear_global_lock_trail(bool save = true);
  // The book's open P&L, refreshing each leg's figures (written back field by field).
  double _global_open_pnl(const std::vector<const Trade*>& legs);
  std::optional<double> _underlying_ltp(const std::string& underlying, const std::vector<const Trade*>& legs);
  bool risk_exit_in_flight(const std::string& trade_id) const;
  // The code and locked value of the last global rule that fired.
  std::optional<std::string> last_global_exit() const;
  std::optional<double> last_global_exit_value() const;

  // ---- the one-second pass (runtime_engine_pass.cpp) ----
  // One pass over both books in a fixed stage order; returns at once while another pass runs or
  // tracking is off. A stage that fails is logged and the next one runs.
  void tick();
  // Today's MTM points of a book (engine clock), oldest first: [epoch seconds, equity, commodity].
  Json mtm_series(const std::string& book);
  // Reads the working orders of this tool's unfinished legs: paper inline, live on the status pool,
  // waiting for those at most STATUS_WAIT_S.
  void _refresh_pending_orders();
  // Reads one leg's working orders, recomputes it when a status moved and settles a parked fill;
  // the leg as it now stands (none when it is gone). `fresh`: every live read goes to the broker,
  // however recently the order was read.
  std::optional<Trade> _refresh_trade_orders(const Trade& leg, bool fresh = false);
  // The same on a status worker: clears the leg's in-flight mark however it ends.
  void _refresh_trade_orders_flagged(const Trade& leg);
  void _evaluate_pending_underlying();
  // One MTM point per book when one is due.
  void _sample_mtm();
  double _open_pnl_of(const Trade& leg);
  // Runs one stage; an error is logged ("tick stage <name> failed") with its trace and swallowed.
  void _safe(std::string_view stage, const std::function<void()>& fn, const std::string& subject = {});

  // ---- strike shifts and flips (runtime_engine_shift.cpp) ----
  // Both block for up to about ROLL_FILL_WAIT_S plus the re-entry; callers off the engine's
  // workers use `submit_movement`. Refusals before the exit raise EngineError. Their exit is the
  // trader's own: on a leg under a position check it is held (`needs_confirmation`, nothing sent)
  // unless `confirmed`.
  RollResult roll(const std::string& trade_id, const std::string& direction = "down", int steps = 1,
                  double target_strike = 0.0, std::optional<std::vector<double>> ladder = std::nullopt,
                  double limit_price = 0.0, std::optional<double> strike_offset = std::nullopt,
                  std::optional<double> atm_offset = std::nullopt, double target_premium = 0.0,
                  bool confirmed = false);
  RollResult flip(const std::string& trade_id, const std::string& what, double target_strike = 0.0,
                  bool confirmed = false);
  // Runs a shift or flip on the engine's shift workers and hands its result (or the refusal's
  // sentence) to `done` there; the caller never waits on a broker.
  using MovementDone = std::function<void(std::optional<RollResult> result, const std::string& error)>;
  void submit_movement(std::function<RollResult()> movement, MovementDone done);
  // {requested, results: [{tradeId, symbol, ok, stage, message, toStrike}]}; accounts side by side.
  Json bulk_roll(const std::string& book, const std::string& side, const std::string& direction, int steps = 1);
  double resolve_shift_target(const AccountRuntime& rt, const std::string& underlying,
                              const std::optional<marketdata::Date>& expiry, const std::string& right,
                              const std::vector<double>& ladder, double current_strike, const std::string& direction,
                              int steps, double target_strike, std::optional<double> strike_offset,
                              std::optional<double> atm_offset, double target_premium);
  Json preview_shift_target(const std::string& trade_id, std::optional<double> strike_offset = std::nullopt,
                            std::optional<double> atm_offset = std::nullopt, double target_premium = 0.0,
                            double target_strike = 0.0);
  std::optional<double> live_atm(const AccountRuntime& rt, const std::string& underlying,
                                 const std::vector<double>& strikes);
  Json list_open_legs(const std::string& book);
  RollResult _exit_then_enter(const Trade& leg, AccountRuntime& rt, const marketdata::Contract& target,
                              const std::string& direction, const std::string& reason, const std::string& source,
                              const std::string& client_order_id, const Json& extra, double from_strike,
                              double target_strike, double limit_price, const std::string& done_stage,
                              const std::string& success_message, bool confirmed = false);
  RuntimeControls _carry_forward_controls(const Trade& leg) const;

  // Follow-up reads still scheduled (for tests and benchmarks).
  std::size_t pending_followups() const;

  struct Impl;  // bookkeeping shared by the engine's translation units

 private:
  friend struct EngineAccess;

  std::unique_ptr<Impl> d_;
  std::unique_ptr<RiskLane> lane_;
  std::unique_ptr<MtmSampler> mtm_;
};

// One entry (or added quantity) is sent as at most this many orders at the freeze limit.
inline constexpr std::size_t MAX_ORDERS_PER_ENTRY = 100;
// The sentence refusing an entry of `lots` lots of the contract whose quantity overflows or needs
// more than MAX_ORDERS_PER_ENTRY orders; none when it can go.
std::optional<std::string> entry_quantity_refusal(std::int64_t lots, const marketdata::Contract& contract);

// Maps an error the program did not write to one of a few sentences (EngineError passes unchanged).
std::string friendly_error(const std::exception& e);
std::string friendly_text(const std::string& text);
// Throws EngineError with the first price check an entry fails.
void validate_entry_pricing(const std::string& order_type, const std::string& direction, double price, double trigger);

}  // namespace velmora::engine
