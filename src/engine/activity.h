#pragma once

// Turns engine events about a leg into the client's own words for the activity diary.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::engine {

struct Trade;
struct FillNote;

extern const std::array<std::string_view, 32> LOGGED_ACTIONS;
extern const std::array<std::string_view, 4> COALESCED_ACTIONS;

bool is_logged_action(std::string_view event);

struct ActivityLine {
  std::string category;
  std::string sentence;
};

// (category, sentence) for an event in LOGGED_ACTIONS; none for other events, and for leg events
// without a leg.
std::optional<ActivityLine> describe(std::string_view event, const Trade* leg);
// The line of one fill: the leg, what filled (entry, exit, stop-loss, ...), bought or sold, the
// quantity and its price. Category "fill".
ActivityLine describe_fill(const FillNote& fill, const Trade* leg);
// An exit of a leg whose position differs at the broker, cut from `asked` to `sent` (0: none sent) so
// it opens no position there; `read_at`, when the read it comes from was asked, and `unreadable_since`,
// while the positions cannot be read since then (the room is the last good read's, however old).
std::string exit_limited_sentence(const std::string& symbol, long long asked, long long sent,
                                  const std::string& read_at = {}, const std::string& unreadable_since = {});
std::string describe_broker(std::string_view broker, std::string_view client_id, bool connected,
                            std::string_view detail = {});
std::string coalesce_key(std::string_view event, const Trade* leg);

// A toast for the events the user must act on (an order without a confirmed outcome, a risk or
// auto exit that did not go out); none for every other event.
struct Notice {
  std::string level;
  std::string title;
  std::string message;
};
bool is_notice_action(std::string_view event);
// How the "order_unconfirmed" sentence ends: what the trader can do about it in the terminal. A tool
// whose window cannot mark an order not placed puts its own advice in its place.
extern const char* const UNCONFIRMED_ADVICE;
// The "exit_refused" notice's title when no broker refused the exit: its answer never came.
extern const char* const EXIT_UNANSWERED_TITLE;
std::optional<Notice> notice_for(std::string_view event, const Trade* leg);

// Formats shared by the sentences.
std::string leg_name(const Trade* leg);
// Why a bought leg was kept open as a hedge, from its mark (HEDGE_KEPT_KEY): "kept open as the hedge
// of the sold leg ..., whose exit ... ." followed by what happens next.
std::string hedge_kept_words(const Trade& leg);
std::string format_amount(double v);   // 1,234.50 / -250.00
std::string format_general(double v);  // at most 6 significant digits, no trailing zeros

}  // namespace velmora::engine
