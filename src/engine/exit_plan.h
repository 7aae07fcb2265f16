#pragma once

// A leg's exit plan: what a stored exit intent means, as one table. The intent's kind (who asked) and
// what became of what it sent decide what the leg's step sends and when the intent ends; every exit
// path reads it here. Private to src/engine.

#include "engine/model.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

// Who asked for the exit.
enum class ExitKind : std::uint8_t {
  trader_exit,      // the trader's Exit of the leg (or a shift or flip the trader began)
  part_exit,        // the trader's half or lots
  exit_all,         // the trader's Exit All
  kill_switch,      // the kill switch
  square_off_time,  // the square-off time
  stop,             // a stop, trailed stop or stop at cost crossed (a parked stop filled)
  target,           // a target or a locked profit crossed
  book_rule,        // a rule of the whole book (its loss or profit cap, the underlying's bounds)
};
inline constexpr std::size_t EXIT_KINDS = 8;
ExitKind exit_kind(std::string_view reason, bool part);
std::string_view kind_name(ExitKind k);
// The trader's own presses ask them first over a doubt about an earlier order of the leg; every other
// kind protects the position and goes, marked over the doubt.
bool asks_over_doubt(ExitKind k);
// Whether the rule that fired an exit of this kind sends it again once a broker refused it: a leg's
// stop or target while its level stands crossed (after its waits), the square-off time at its next
// look. Every other kind's refusal stands on the leg in the broker's words, and nothing sends it again.
bool rule_sends_again(ExitKind k);
// The kinds that square off a book (Exit All, the kill switch, the square-off time): an account's
// sold legs' exits go before its bought legs'.
bool squares_off(ExitKind k);

// What became of what the intent sent, as the step reads it from the leg's orders.
enum class Happened : std::uint8_t {
  sent,                 // its exits work, filled, or took what they could
  chunk_held,           // the broker's rate limit held a chunk past the resends: it took nothing
  refused,              // the broker refused an exit
  cancelled_at_broker,  // an exit was cancelled at the broker, not by this program
  not_placed,           // an exit was recorded as not placed (its answer lost, the broker never listing it)
  found_late,           // an exit recorded as not placed turned up at the broker and was taken back
  entry_grew,           // the entry filled more after the intent was asked (the rest of it, found late)
  restart,              // nothing sent for it yet (a run ended between the press and its exit)
};
inline constexpr std::size_t HAPPENINGS = 8;
std::string_view happened_name(Happened h);

// What the step sends.
enum class PlanSend : std::uint8_t {
  nothing,        // the exits at work stand for the intent
  rest,           // now: all the leg holds beyond the exits at work
  rest_at_retry,  // the same, once the retry time of what was held or cancelled has come
  owed,           // now: a part exit's quantity not sent yet
  owed_at_retry,  // the held chunks of a part exit, each at its own retry time
  ask,            // nothing: the trader's word decides, and the leg says why
};
// When the intent ends. Whatever the row, it ends once the leg holds nothing and nothing of it works.
enum class PlanEnd : std::uint8_t {
  out,     // only then
  done,    // a part exit: also once its quantity is exited (nothing of it works, nothing owed)
  raised,  // now, the leg carrying the broker's words or the trader's question: nothing more is sent
};
struct PlanRow {
  PlanSend send;
  PlanEnd end;
};
PlanRow plan_row(ExitKind k, Happened h);

// One chunk an intent sent (an exit over the freeze limit goes as several), with the retry time the
// step sends it again at when the rate limit held it.
struct ExitChunk {
  std::string order_id;
  std::int64_t quantity = 0;
  std::optional<TimePoint> retry_at;
};

// What a leg is being exited for, stored on the leg (`EXIT_INTENT_KEY`) in the same commit as the
// first order or cancel it causes: a restart finds it there, and the leg's step carries it out.
struct ExitIntent {
  std::string reason;
  std::int64_t entry_filled = 0;  // the entry fills the intent's exits were for; more are exited too
  std::int64_t held = 0;          // the open quantity the leg held when its exit was asked
  bool partial = false;           // a part exit
  std::int64_t quantity = 0;      // a part exit's quantity
  // Its first exit was placed (its row went down in the same commit). Until then the step sends it.
  bool exit_sent = false;
  // The step's own exit failed before any broker refused it (a parked order's cancel not confirmed
  // yet, the account not ready), or the square-off time's next look: nothing goes before it.
  std::optional<TimePoint> retry_at;
  std::vector<ExitChunk> chunks;  // the exits sent for it
  // The square-off time's: the India day it fired on (its looks end with that day) and how many of
  // its exits were refused so far.
  std::string day;
  std::size_t refusals = 0;
  // Its exits the broker cancelled in a row (each sent again after a growing wait, up to a bound).
  std::size_t cancels = 0;
  std::string at;  // when it was asked (local time text)

  ExitKind kind() const { return exit_kind(reason, partial); }
  // Pressed again (an exit for `why` of the leg holding `holding`, `part` of it or all: 0): a whole
  // exit supersedes a part (keeping only its chunks still at work, `at_work` naming the leg's working
  // exits), a stronger kind keeps its reason over a weaker, the chunks already sent and the square-off
  // time's looks stand.
  ExitIntent pressed(const std::string& why, std::int64_t filled, std::int64_t holding, std::int64_t part,
                     const std::string& when, const std::set<std::string>& at_work) const;
  // A part exit's quantity still owed: all of it before its exit went, then what the rate limit held.
  std::int64_t owed() const;
  // The held chunks whose retry time has come, and the earliest retry time of those still held.
  std::int64_t held_due(TimePoint now) const;
  std::optional<TimePoint> next_retry() const;
  Json to_json() const;
  static std::optional<ExitIntent> from_json(const Json& j);
};

// What happened to the intent's exits, read from the leg's orders (`orders`, its entry fills now
// `filled`). An exit whose answer has not come yet is none of these: the step waits for its lookups.
Happened what_happened(const ExitIntent& intent, const std::vector<TradeOrder>& orders, std::int64_t filled);

}  // namespace velmora::engine
