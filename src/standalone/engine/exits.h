#pragma once

// What the exit controls of the standalone scalper's windows do to the book and the process state:
// they only set request flags on records and arm the account-wide exits; the monitors and the main
// loop act on them. Plain functions over the `Scalper`, called on the GUI thread (Exit All's
// paced form on a worker).

#include "standalone/engine/trade_record.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::standalone {

class Scalper;

inline constexpr const char* MSG_NO_POSITION = "No Position Exists";
inline constexpr const char* MSG_EXITED = "Exited";
inline constexpr const char* MSG_ALL_EXITED = "All Trades Exited";
inline constexpr const char* MSG_EXITED_ALL = "Exited All";
inline constexpr const char* MSG_T2C_LOSS = "Position should be in profit to trail SL to cost";
inline constexpr const char* MSG_CONDITIONS_UPDATED = "Exit Condition(s) Updated";

// A line in the order log, stamped with India's date and time.
void order_log(Scalper& s, const std::string& line);

// The last "Current" record of the book (the newest open trade).
std::optional<std::size_t> newest_open(const Scalper& s);
// Indices of every "Current" record, oldest first.
std::vector<std::size_t> open_trades(const Scalper& s);

// Exit of the newest open trade: flags it and reports the message; `flagged` holds a copy of the
// record as it was before the flag (the flips re-enter from it).
struct ExitResult {
  std::string message;
  std::optional<std::size_t> index;
  std::optional<TradeRecord> flagged;
};
ExitResult exit_newest(Scalper& s);

// An open trade whose exit was asked for (Exit, Exit All, a flip, a Half or Partial Exit, an
// account-wide exit, a stop the broker filled) and is not done yet.
bool exit_asked(const TradeRecord& r);
// How many open trades `exit_asked`: a close now would leave them to the next start.
int exits_asked(const Scalper& s);

// Flags one trade for exit; false when it is no longer open.
bool flag_exit(Scalper& s, std::size_t index);

// A waiting entry (limit, stop or underlying level) that may still open a trade; an entry of
// unknown outcome, and one part filled, are told apart as such. Home counts it beside the open
// positions, Exit All names it.
bool entry_still_waiting(const TradeRecord& r);
// A flip's re-entry still waiting with an order that can be cancelled (or none yet): Exit All takes
// it back with the trade it mirrors.
bool reentry_to_take_back(const TradeRecord& r);

// What every square-off (Exit All, the loss limit and day target, the underlying's exit, Lock n
// Trail) does to a record, by its state: the one rule they all follow.
enum class SquareOff {
  none,          // closed and settled: nothing to do or say
  exit,          // an open trade: exited
  exit_on_fill,  // an entry on its way, or one of unknown outcome a later read may find: what it opens is exited at once
  take_back,     // a flip's re-entry: cancelled, and what a fill read first opens exited
  cancel_rest,   // an entry part filled while the rest works: the rest cancelled, the filled units exited
  leave,         // a waiting entry the trader placed: left working, named
  name,          // an entry of unknown outcome nothing can look up, or an unchecked "Check Broker" row: named
};
SquareOff square_off_of(const TradeRecord& r);
// Puts the request of `step` on `r`: an exit as Exit All's (`sqf`) when `reason` is empty, else as
// the account-wide exit's own (`update_clicked` with `reason`); a take-back as a cancel (and the
// exit too while its order is on its way). False when it asks nothing new.
bool ask_square_off(TradeRecord& r, SquareOff step, const std::string& reason);

// The entries a square-off has asked something of, by book index.
struct SquaredEntries {
  std::vector<std::size_t> on_way;      // what they open is exited
  std::vector<std::size_t> taken_back;  // flips' re-entries being cancelled
};
// Asks every waiting entry of the book what the square-off does to it (open trades are the
// caller's, who paces them); each re-entry asked to cancel is named in the order log with `why`.
SquaredEntries square_off_entries(Scalper& s, const std::string& why, const std::string& reason);
// What the square-off leaves unsettled, each named once with what it means: entries still on their
// way, re-entries not yet confirmed cancelled, entries left working, part-filled entries whose rest
// is being cancelled and entries of unknown outcome.
// Each goes to the order log after `why`.
std::vector<std::string> square_off_notes(Scalper& s, const std::string& why, const SquaredEntries& asked);
// The notes after a square-off's own words: "A; B".
std::string with_notes(const std::string& head, const std::vector<std::string>& notes);
// The `idx` of every record a square-off's notes would name now: an entry on its way, one being
// taken back, one left waiting, one of unknown outcome. A note about them holds while any of them
// is still so (`still_named`).
std::vector<std::string> named_entries(const Scalper& s);
bool still_named(const Scalper& s, const std::vector<std::string>& ids);

// Asks every flip re-entry still to take back that `which` picks (all of them when empty) to be
// cancelled, as a square-off does; one still on its way also carries the exit request, so what it
// opens is exited. Each is named in the order log with `why`. Returns how many were asked.
int take_back_reentries(Scalper& s, const std::string& why, const std::function<bool(const TradeRecord&)>& which = {});

inline constexpr std::chrono::seconds EXIT_ALL_GAP{1};
// How long Exit All waits for live entries on their way to the broker, and how often it looks.
inline constexpr std::chrono::seconds EXIT_ALL_ENTRY_WAIT{5};
inline constexpr std::chrono::milliseconds EXIT_ALL_ENTRY_STEP{100};
// Exit All: flags every open trade in book order, `EXIT_ALL_GAP` apart when `paced` (Angel One),
// then disarms the global lock and trail. "Exited All" or "No Position Exists". Every waiting entry
// is asked what `square_off_of` says; the entries on their way and the re-entries being cancelled
// are waited for (`waiting` is told which). The square-off's notes follow "Exited All" (or stand
// alone when nothing was open).
std::string exit_all(Scalper& s, bool paced, const std::function<void(const std::string&)>& waiting = {});

// T2C Now on the newest open trade: nothing without one, else the refusal or an empty message.
std::optional<std::string> t2c_now(Scalper& s);

// The global exit settings as typed (texts of the fields) and which sections are ticked.
struct GlobalFields {
  bool glob = false, under = false, trail = false;
  std::string P, L, X, Y;
  std::string H, UL, under_symbol;
  std::string first_lock, first_profit, sec_lock, sec_profit;
};
// Update: arms the ticked sections in order; the message of the first refusal or
// "Exit Condition(s) Updated".
std::string update_exit(Scalper& s, const GlobalFields& f);
// The price key of an underlying name ("bnf_price", "GOLD_price"), or empty for none.
std::string underlying_key(const Scalper& s, const std::string& name);

// The two stages of a lock and trail ("If Profit Reaches"/"Lock Min Profit At", "Increase in
// Profit"/"Trail Min Profit By"), shared by the ticket's global one and a trade's own: the refusal,
// or empty with `out` filled. `any_stage` (optional) tells whether a stage was set.
std::string lock_trail_stages(const std::string& a_text, const std::string& b_text, const std::string& c_text,
                              const std::string& d_text, LockTrail& out, bool* any_stage);

// A stop loss or target after a step or an apply on the newest open trade. A stop at or below 0 is
// never stored: the change is refused (and logged) and nothing moves.
enum class StripLevel { target, stop };
struct StripChange {
  bool applied = false;
  std::size_t index = 0;
  double value = NaN;   // the stored value
  std::string message;  // why nothing was applied, for the window's line (empty otherwise)
};
// Step by +1/-1: nothing for an unset level or without an open trade.
StripChange strip_step(Scalper& s, StripLevel level, int direction);
// Apply the box's text: the target rounded to a tenth, the stop as typed with its limit price
// worked out again. Empty or "nan" text changes nothing.
StripChange strip_apply(Scalper& s, StripLevel level, const std::string& text);
// As above, on the open trade whose `idx` is `shown_idx` (the one the strip showed when typing
// began), whichever trade is newest now; refused with `message` when that trade is no longer open.
StripChange strip_apply(Scalper& s, StripLevel level, const std::string& text, const std::string& shown_idx);

// The refusal of a price level the last price `ltp` has already passed, which would fire at once:
// a buy's stop at or above it, its target below it (a sell's mirrored). Empty when the level stands.
// The Edit Trade window and the strip both judge levels by it.
std::string passed_level(bool buy, StripLevel level, double value, double ltp);

// Units of a partial exit of `lots` of the trade's symbol (lots count as units without a lot size).
std::int64_t partial_units(const Scalper& s, const std::string& symbol, std::int64_t lots);
// The request on one trade: "" when requested, else the refusal.
std::string request_partial(Scalper& s, std::size_t index, std::int64_t lots);

// A double parsed from the whole text (blanks around allowed); none for empty or other text.
std::optional<double> parse_number(const std::string& text);

}  // namespace velmora::standalone
