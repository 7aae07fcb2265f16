#pragma once

// The trade engine of the standalone scalper: one monitor per open trade (a pass every 0.2 s that
// arms the trade, serves the windows' request flags, enforces its levels, trails, moves the stop
// to cost and applies its profit lock), the live exit routine through the resting orders or a
// fresh limit order, the resting-order check, and the monitors of waiting entries. Paper trades
// fill at the last price; live ones go to the broker once: an order whose fate is unknown is
// never sent again.

#include "standalone/engine/legacy_broker.h"
#include "standalone/engine/scalper.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora::standalone {

class Player;

inline constexpr std::chrono::milliseconds MONITOR_PAUSE{200};
inline constexpr std::chrono::milliseconds PENDING_PAUSE{500};
inline constexpr std::chrono::seconds PENDING_FAIL_PAUSE{1};
inline constexpr std::chrono::seconds UNDER_PAUSE{1};
inline constexpr std::chrono::seconds HOLD_AFTER_FAILED_EXIT{5};
// A target whose cancel the broker took is read again this soon: the exit waits for that read.
inline constexpr std::chrono::seconds TARGET_READ_AGAIN{1};
// An entry's cancel still not carried out this long after it was taken is asked again.
inline constexpr std::chrono::seconds ENTRY_CANCEL_ASK_AGAIN{5};
// A monitor just started (a trade restored at start-up) waits this long for its first price
// before an exit asked of it is given up for want of one: the feed prices it within moments.
inline constexpr std::chrono::seconds FIRST_PRICE_WAIT{10};
// An order sent is in the broker's book well within this (its call gives up far sooner); one
// still absent from a read begun after it never arrived.
inline constexpr std::chrono::seconds ORDER_ARRIVAL_WAIT{120};
inline constexpr std::chrono::seconds FAIL_LOG_EVERY{60};
// An entry order of unknown outcome that nothing can look up raises its banner again this often.
inline constexpr std::chrono::seconds UNKNOWN_ENTRY_REMIND_EVERY{60};

// One check of an armed trade that applies in this pass.
struct DueCheck {
  int row = 0;  // 1..10 in the order they are tried
  std::string reason;
};
// The first check that applies. `levels` false skips rows 5-10 (a stale price); `kept_sqf` and
// `kept_update` are requests held back after a failed exit. NaN levels never fire.
std::optional<DueCheck> due_check(const TradeRecord& r, double p, double u, bool levels, bool kept_sqf = false,
                                  bool kept_update = false);

// The trade's P&L at price `p`, rounded to a tenth.
double trade_pnl(const TradeRecord& r, double p, double multiplier);

// The marketable exit limit: buying back x1.05 (x1.01 with the band flag) rounded up, selling
// x0.95 (x0.99) rounded down.
double exit_limit_price(const std::string& exit_side, bool perc1, double ltp);

// Whether the stop was moved to cost ("bye", "hello").
bool t2c_moved(const Value& t2c);
// The trailing step (at most one per pass). True when it tightened the stop.
bool trail_step(TradeRecord& r, double p);
// The move to cost when due. True when it ran.
bool move_to_cost(TradeRecord& r, double p);
// The profit lock on the trade's P&L of this pass. True when it closes the trade.
bool profit_lock(TradeRecord& r);

// The exit levels of a filled entry from the settings saved with it (`data_dict`). A sold trade
// mirrors every sign.
struct LevelOptions {
  bool round_target = false;            // the fill step keeps the target as computed
  bool keep_bought_mtm_target = false;  // with round_target: a bought trade's MTM target stays exact
};
void set_entry_levels(TradeRecord& r, const LevelOptions& options = {});

class TradeEngine {
 public:
  // `player` plays the alert sound; it may be null.
  TradeEngine(Scalper& scalper, std::shared_ptr<Player> player);
  ~TradeEngine();
  TradeEngine(const TradeEngine&) = delete;
  TradeEngine& operator=(const TradeEngine&) = delete;

  // The signed-in broker and its session headers (Live mode); set before any monitor starts.
  void set_broker(std::shared_ptr<LegacyBroker> broker, nlohmann::json headers);

  // A monitor's state between its passes.
  struct Watch {
    std::size_t index = 0;
    std::optional<std::size_t> part;  // a split's part: resting orders wait until it is finished
    bool loaded = false;
    std::string token, under_sym, symbol;
    // Read once: the login's tables hold for the process, the spot's copy needs no g's mutex.
    const ProcessState::SpotSlot* under = nullptr;
    double multiplier = 1, lot = 1;
    bool paper = true;
    bool sl_settled = false, tr_settled = false;  // this arming's placements are done with
    bool exit_unknown = false;                    // an exit order of unknown fate may be live
    std::int64_t hold_until_ns = 0;               // automatic exits wait until then
    std::int64_t started_ns = 0;                  // the monitor's first pass
    bool kept_sqf = false, kept_update = false;   // requests left on the record by a failed exit
    // Cancels the broker took from this watch, by order number: when (not sent again soon after).
    std::map<std::string, std::int64_t> cancel_taken_ns;
    std::string waits_for_target;                 // the exit waits for a read of this target (told once)
    // Held from the start of a live trade's monitor until its resting orders are placed: a close
    // waits for it, so a trade filled just before the close is not left without its stop.
    std::shared_ptr<Scalper::BrokerCall> arming;
    std::string fail_kind;
    int fail_repeats = 0;
    std::int64_t fail_logged_ns = 0;
  };
  enum class Pass { go_on, failed, ended };

  // Starts the per-trade monitor of record `index`; false when one already watches it or the
  // scalper is stopping.
  bool start_monitor(std::size_t index, std::optional<std::size_t> part = std::nullopt);
  bool start_pending(std::size_t index);
  bool start_underlying(std::size_t index);
  // The monitor starters for the start-up restore.
  Scalper::RestoreHooks restore_hooks(std::function<void(const std::string&, const std::string&)> subscribe);
  bool watched(std::size_t index) const;
  // Names of the watched live entries a close waits for: being sent, looked up by their tag or
  // confirmed, or filled and handed to their trade's monitor, until that arms it. An entry whose
  // outcome nothing can learn is not among them (`unknown_entry_names` names those).
  std::vector<std::string> entries_awaited() const;
  // Names of the live entries on their way that no watch holds yet: still in their placing
  // worker's hands (sent, or confirmed by its polls).
  std::vector<std::string> entries_placing() const;

  // One pass of a per-trade monitor (the thread waits 0.2 s before each).
  Pass monitor_pass(Watch& w);
  // The live exit of record `index` with `reason`, on the caller's thread.
  void exit_func(Watch& w, const std::string& reason);
  // The resting-order check after an arming that placed an order.
  void sl_checker(std::size_t index);

  // Waiting entries: one pass of each kind (its thread paces them).
  struct PendingWatch {
    std::size_t index = 0;
    bool armed = false;              // a stop-limit entry's trigger was reached
    std::optional<bool> from_above;  // underlying entries: fires on a fall below the level
    std::string fail_kind;
    int fail_repeats = 0;
    std::int64_t fail_logged_ns = 0;
    std::int64_t reminded_ns = 0;     // an unknown outcome's banner was last raised then (0: not yet)
    bool unread_told = false;         // this watch raised the banner of a book that cannot be read
  };
  Pass pending_pass(PendingWatch& w);
  Pass under_pass(PendingWatch& w);

  // A read of the order of live entry `index`, still on its way, failed or came back unanswered: it
  // may have filled with no stop. Marked in the book from the first failure, so the standing alarm,
  // the Home count, Exit All and a restart know it; `told` raises the banner once per watcher.
  void entry_unreadable(std::size_t index, bool& told);
  // A read of it was answered: the mark goes.
  void entry_read(std::size_t index);
  // A read of waiting live entry `index` that found its order still working: when it shows part of
  // it filled, those units are marked held in the book (the alarm, Exit All, the close and a restart
  // know them) and the trader is alerted once.
  void entry_working_read(std::size_t index, const nlohmann::json& reply);
  // A read of waiting live entry `index` that found its order ended (rejected, cancelled) after a
  // counted, priced part filled: those units become the trade, exited at once when a cancel or exit
  // was asked of the entry (true). False when the read shows no such part.
  bool entry_ended_part_filled(std::size_t index, const nlohmann::json& reply);
  // A cancel or exit is asked of waiting live entry `index` while its order cannot be read: the held
  // units the last read counted and priced go out now as a trade of their own, exited at once; the
  // entry counts later reads past them. False when there are none to hand out.
  bool hand_out_held(std::size_t index);
  // The fill polls of live entry `index` (order `order_no`) ended with neither a fill nor an end:
  // its pending monitor watches it from here. True when it stays of unknown outcome.
  bool entry_unconfirmed(std::size_t index, const std::string& order_no);

  // Cancel Now's press on waiting live entry `index`: the cancel of its order, whose number is
  // known, goes now on a thread of its own, whether or not its order could be read.
  void cancel_entry_now(std::size_t index);
  // Held while a record's resting orders are placed or modified: never two resting stops.
  std::mutex& order_lock(std::size_t index);
  // The signed-in broker (null before `set_broker`) and its headers, for the windows' modifies.
  std::pair<std::shared_ptr<LegacyBroker>, nlohmann::json> broker_session() const;

 private:
  struct Session {
    std::shared_ptr<LegacyBroker> api;
    nlohmann::json headers;
  };
  struct ChaseTexts {
    std::string filled, dead, last_filled, last_dead;
    const char* banner;
    bool fresh;  // a failed modify waits a second more
  };
  Session session() const;

  void run(Watch w);
  void run_pending(std::size_t index);
  void run_under(std::size_t index);
  bool claim(std::size_t key);
  void release(std::size_t key);

  Pass arm(Watch& w, const std::string& terminal);
  Pass status_after_exit(const Watch& w);
  void modify_resting_stop(Watch& w);
  // The resting stop changed to the record's levels and units; the caller holds the order lock.
  void modify_stop_locked(std::size_t index, const Session& ss);
  // The resting target changed to the units held (its own sold units kept in its size); the caller
  // holds the order lock.
  void modify_target_locked(std::size_t index, const Session& ss);
  void place_bye_stop(Watch& w);
  // Places an exit order for the record's quantity; an accepted one's number goes under `key`.
  Placement place_exit(std::size_t index, const Session& ss, const std::string& key);
  void fresh_exit(Watch& w, const Session& ss, const std::string& reason);
  // An exit order of unknown fate looked up in the broker's order book by its tag: `closed` from
  // its fill, `adopted` under `key` while it works (to be chased), `resend` once it is read dead
  // with nothing filled, `unknown` when the book cannot tell (nothing may then be sent).
  enum class Lookup { closed, adopted, resend, unknown };
  Lookup look_up_exit(Watch& w, const Session& ss, const std::string& key, const std::string& reason);
  // The outcome of a cancel as a read fetched after it shows it.
  // `part`: ended after `units` of it filled at `fill` (units 0 or fill 0 when the read gave none);
  // `taken`: the broker answered the cancel as done, whatever the read showed.
  // A working read that shows units filled leaves the state `unconfirmed` with `units` and `fill`.
  struct CancelRead {
    enum State { cancelled, filled, part, unconfirmed } state;
    double fill;
    std::int64_t units = 0;
    bool taken = false;
    std::string at;  // the broker's time of its last fill
  };
  // The cancel of order `order` of the watched record (`role`) and a read after it, noted on the record.
  // A cancel the broker took before stays taken whatever it answers now.
  CancelRead cancel_and_read(const Session& ss, Watch& w, const Args& order, const char* role);
  // Notes a read of order `no` on record `index`: its state, filled units and average.
  void note_read(std::size_t index, const std::string& no, const char* role, const nlohmann::json& reply);
  // What a read of exit order `no` (`filled` units at `avg` in all) books on open trade `w`: only
  // the units past those the order booked, at their own average. `part`: sold as a finished slice,
  // the trade goes on with the rest; `rest`: the read covers every unit held (the caller closes the
  // trade at `avg`; `units` may pass what was held).
  struct Booking {
    enum Kind { none, part, rest } kind = none;
    std::int64_t units = 0;
    double avg = 0;
  };
  Booking book_exit_read(Watch& w, const std::string& no, const char* role, std::int64_t filled, double avg,
                         const std::string& why, const std::string& at);
  // A read of order `no` showing it complete: the rest of the trade closes at the average of the
  // units not booked before (the reply's count, or what was booked and is held).
  void close_from_read(std::size_t index, const std::string& no, const char* role, const nlohmann::json& reply,
                       const std::string& reason);
  // `units` sold past what trade `index` held by order `no`: an opposite position, named at once.
  void opposite(std::size_t index, std::int64_t units, const std::string& no);
  void cancel_unconfirmed(Watch& w, const std::string& order_no, const std::string& reason);
  void close_after_cancel(Watch& w, const Session& ss, double fill, const Args& other, const std::string& reason,
                          const char* other_role);
  // Closes the trade from the exit's known fill while the cancel of its other order `other_no` is
  // not confirmed: that cancel stays on the record and is tried again.
  // A cancel the broker `taken` is only not read yet: no alarm is raised for it.
  void close_cancel_unconfirmed(Watch& w, double fill, const std::string& other_no, const std::string& reason,
                                bool taken = false);
  // The target's cancel was taken but no read shows it ended: it may have sold units unread, so the
  // exit waits for the read that sizes it.
  void wait_for_target_read(Watch& w, const std::string& tr_no, const std::string& reason);
  // The cancel of a closed trade's other resting order, tried again after each hold until a read
  // shows the order cancelled (or filled).
  Pass retry_cancel(Watch& w, const std::string& order_no);
  void exit_both(Watch& w, const Session& ss, const TradeRecord& r, const std::string& reason);
  void exit_func2(Watch& w, const Session& ss, const std::string& key, const std::string& reason);
  // Asks for the exit order three times, chasing it with a fresh price, then once more; true when
  // the trade was closed (filled or dead) or the wait was cut short.
  bool chase(Watch& w, const Session& ss, const std::string& key, const std::string& reason, const ChaseTexts& t);
  nlohmann::json query(const Session& ss, const Args& args);
  std::string order_under(std::size_t index, const std::string& key) const;
  // The role of the order under `key`: the target, the resting stop or the exit in its place.
  const char* role_under(std::size_t index, const std::string& key) const;
  void set_order_under(std::size_t index, const std::string& key, const std::string& order_no);
  void close_paper(TradeRecord& r, double p, const std::string& reason, bool keep_reason, double multiplier);
  // `at`: the broker's time of the fill ("HH:MM:SS"), or empty for now.
  // `no`: the order that filled (`role`), booked with the `units` it sold (0: the units held).
  void close_from_fill(std::size_t index, double avg, const std::string& reason, const std::string& at = {},
                       const std::string& no = {}, const char* role = nullptr, std::int64_t units = 0);
  void close_dead(Watch& w, const std::string& banner, const std::string& why);
  // An exit order (under `key`) read dead (`reply`): what part of it sold is booked, the rest is
  // left open and named by the standing alarm. `banner` is the form of the alarm raised.
  void exit_read_dead(Watch& w, const std::string& key, const nlohmann::json& reply, const std::string& reason,
                      const char* banner);
  void give_up(Watch& w, const std::string& banner, const std::string& orderlog_line);
  void unknown_outcome(Watch& w, const std::string& what, const std::string& error, bool exit_order);
  void hold(Watch& w);
  double multiplier_of(const std::string& symbol) const;
  std::string banner_text(std::size_t index, const char* form) const;
  Args exit_order(std::size_t index, const std::string& key, const std::string& order_no) const;
  void raise_banner(const std::string& message);
  // True the first time `key` (a record's danger) is asked in this run: it is announced once, and
  // the standing alarm keeps it in view after.
  bool first_announcement(const std::string& key);
  void play();
  void log_failure(std::string& kind, int& repeats, std::int64_t& logged_ns, std::size_t index,
                   const std::string& trace);
  void orderlog(const std::string& line) const;
  void entry_filled(std::size_t index);
  // A waiting entry whose order may hold units nobody books (found "being sent" after a restart,
  // or ended after a part filled): closed as "Check Broker" with the banner.
  void entry_fate_unknown(std::size_t index, const std::string& what);
  // A record being sent whose answer was lost (or found so after a restart): its entry is looked up
  // in the broker's book by its tag, then watched under its number; absent once the wait has
  // passed, it was never sent.
  Pass find_sent_entry(PendingWatch& w, const TradeRecord& r);
  // A look-up of a sent entry failed: the record is marked, and the trader alerted once a watch.
  void book_unreadable(PendingWatch& w);
  Pass watch_unknown_entry(PendingWatch& w, const TradeRecord& r);
  Pass live_under_entry(PendingWatch& w, const TradeRecord& r, double p);
  // Sends the cancel the trader asked of waiting entry `index` (its order number known), unless one
  // went out less than ENTRY_CANCEL_ASK_AGAIN ago.
  void send_entry_cancel(std::size_t index, const Session& ss);
  // An underlying-level entry still unsent whose cancel is asked: ended "Cancelled" (true).
  bool cancel_waiting_under(std::size_t index);
  bool sleep(std::chrono::milliseconds d);

  Scalper& s_;
  std::shared_ptr<Player> player_;
  mutable std::mutex session_mu_;
  Session session_;
  mutable std::mutex watch_mu_;
  std::set<std::size_t> watched_;
  std::map<std::size_t, std::unique_ptr<std::mutex>> order_locks_;
  // When each waiting entry's cancel last went out (under watch_mu_): the press and the watch send
  // one, and it is asked again only a while later.
  std::map<std::size_t, std::int64_t> entry_cancel_sent_ns_;
  std::mutex announced_mu_;
  std::set<std::string> announced_;
};

}  // namespace velmora::standalone
