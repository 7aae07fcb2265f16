#pragma once

// What a ledger's commits wrote, told to those that keep a copy in memory (the engine's working
// set). A leg or order row is told once its commit has returned, never a write that a failed
// statement or a rolled-back transaction undid.

#include "engine/model.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velmora::engine {

class Ledger;

// A leg or order row as a commit left it on disk, or (`reload`) a leg whose rows a transaction the
// ledger did not see end may have changed: read it again.
struct LedgerChange {
  enum class Kind { trade, order, reload } kind = Kind::trade;
  Trade trade;
  TradeOrder order;
  std::string trade_id;
};

// Called in commit order under the ledger's write lock: a listener takes no lock but its own leaves
// and may read the ledger.
using CommitListener = std::function<void(const std::vector<LedgerChange>&)>;
int add_commit_listener(Ledger& ledger, CommitListener fn);
// Waits for a publication under way.
void remove_commit_listener(Ledger& ledger, int id);

// Rows saved inside a transaction on this thread wait until it ends: `publish_staged` after its
// commit returned, `drop_staged` (back to a mark taken before a savepoint) when it rolled back.
std::size_t staged_mark(const Ledger& ledger);
void drop_staged(const Ledger& ledger, std::size_t mark = 0);
void publish_staged(Ledger& ledger);

// The status, prices, open quantity and realised P&L `orders` make of `t`; saves nothing. True
// when any field of `t` changed.
bool derive_leg_state(Trade& t, const std::vector<TradeOrder>& orders);
// The sentence a position check leaves on a leg whose broker position differs from the ledger.
inline constexpr const char* POSITION_DIFFERS =
    "Broker position differs from saved trade. Review at broker; no exit sent.";
// The leg field carrying a refused exit's words while the leg holds a position and nothing works to
// take it out (the engine clears it when an exit works again; the derivation once the leg is flat).
inline constexpr const char* EXIT_REFUSED_KEY = "exitRefused";
// In that field: true when no broker refused the exit: its answer never came and the broker did not
// list it in time (recorded as not placed), so it may still land.
inline constexpr const char* EXIT_NOT_PLACED_NOTE = "notPlaced";
// The leg field naming an exit the broker cancelled again and again (how many in a row, when it is
// sent next): an alarm while nothing works to take the leg out; cleared once the leg is flat.
inline constexpr const char* EXIT_CANCELLED_KEY = "exitCancelled";
// The leg field naming a bought leg a square-off (Exit All, the kill switch, the square-off time) kept
// open because a sold leg of its account may still be short: its exit refused, unanswered or recorded
// as not placed (either may still land), or not sent: {"soldLeg": id, "soldSymbol": text, "why":
// "refused" | "unanswered" | "not_sent" | "asked", "words": the broker's (or the failure's) words,
// "at": time}. The kept leg carries the square-off's intent. An alarm while it stands; the engine clears
// it once an exit of the leg goes out, no sold leg keeps it (the leg's square-off then sends it), or
// the leg is flat.
inline constexpr const char* HEDGE_KEPT_KEY = "hedgeKept";
// The leg field noting its last exit cut to what the broker holds: {"asked", "sent", "at", "readAt" (when
// the read it comes from was asked), "unreadableSince" (while the reads fail since)}.
inline constexpr const char* EXIT_LIMITED_KEY = "exitLimited";
// The leg field of a raised difference naming what made it, in words without figures (none: no cause
// known); the alarm's figures are the latest read's ("positionBrokerNet", "positionLegsNet").
inline constexpr const char* POSITION_DIFFERENCE_KEY = "positionDifference";
// The leg field saying its parked stop and target were cut to the room the broker's read leaves:
// {"to": quantity (0: cancelled), "at": time}; gone once they stand for the whole leg again.
inline constexpr const char* PARKED_CUT_KEY = "parkedCut";
// The leg field holding what the leg is being exited for (reason, the quantity it held, whether its
// exit went out), written with the first order or cancel of that exit and cleared once the leg is
// finished; a restart carries it out.
inline constexpr const char* EXIT_INTENT_KEY = "exitIntent";
// The leg field naming the last exit cancelled for being more than the position, and what became of it.
inline constexpr const char* SURPLUS_EXIT_KEY = "surplusExit";
// Order fields marking an exit raised as the double of the leg's own: one cancelled for being more
// than the position, and one that landed after it was recorded as not placed. A leg's exit price and
// P&L are its own exits'; such an exit counts only for what those leave.
inline constexpr const char* SURPLUS_EXIT_MARK = "surplus";
inline constexpr const char* LANDED_LATE_MARK = "adopted_after_not_placed";

}  // namespace velmora::engine
