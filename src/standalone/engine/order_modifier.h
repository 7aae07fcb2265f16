#pragma once

// Keeps a live trade's resting stop-loss and target orders in step with its record after a window
// changed a level: modifies the order whose number the record holds, or places a new one. One
// function for the four windows; each keeps its own log lines. It calls the broker, so windows run
// it on a worker, and it holds the record's order lock so that a monitor arming the trade at the
// same moment never places a second resting order.

#include "standalone/engine/trade_record.h"

#include <cstddef>
#include <string>

namespace velmora::standalone {

class Scalper;
class TradeEngine;
class Player;

inline constexpr const char* MODIFY_FAILED = "!!! order modify failed !!!";
inline constexpr const char* MODIFY_NOT_OPEN = "Trade is no longer open";
inline constexpr const char* MODIFY_UNKNOWN = "!! ORDER STATUS UNKNOWN - check the broker's order book !!";

enum class ModifierMember { ticket, scalp, option_chain, edit_window };

struct ModifyOutcome {
  enum class Kind {
    untouched,  // the setting keeps this level in the terminal: only the first line was written
    paper,      // Paper mode: the sound and nothing sent
    modified,   // the broker confirmed the change
    placed,     // a new resting order was accepted and its number stored
    failed,     // refused, not confirmed or not sent: the record keeps its level, the order may not
    unknown,    // the request may have reached the broker and nothing tells its fate, or an earlier
                // placement's did not: the record says so and no other resting order is placed
    closed,     // the record is no longer an open trade: nothing was sent
  };
  Kind kind = Kind::untouched;
  std::string order_no;
};

// `key` is "sl_order" or "tr_order". Never throws: failures are logged and reported as `failed`
// or `unknown`.
ModifyOutcome order_modifier(Scalper& scalper, TradeEngine& engine, Player* player, std::size_t index,
                             const std::string& key, ModifierMember member);

// The window's message line for an outcome; null when it went through (or nothing was sent).
const char* modify_message(const ModifyOutcome& out);

// The stop order's limit price for a stop loss `stop`, rounded to a tenth: the entry's SL-L gap
// in points or percent, else 1% (futures, equity) or 10% (options) beyond the stop.
double stop_loss_price(const TradeRecord& r, double stop);

}  // namespace velmora::standalone
