#pragma once

// Sets a leg up as a lost order leaves it: an exit of it was recorded as not placed (nothing came
// back from the broker) and the leg's position is still being checked, so that order may yet land.
// The engine then holds the trader's own exits of the leg until the trader confirms one.

#include "fakes/ledger_seed.h"

#include "engine/ledger.h"
#include "engine/model.h"

#include <string>

namespace velmora::ui_test {

// Returns the lost order's own id, as the question names it.
inline std::string hold_for_position_check(engine::Ledger& ledger, const std::string& trade_id,
                                           const std::string& order_ref) {
  const auto leg = ledger.get_trade(trade_id);
  if (!leg) return {};
  engine::TradeOrder lost;
  lost.id = engine::new_id();
  lost.trade_id = trade_id;
  lost.account_key = leg->account_key;
  lost.user_order_id = order_ref;
  lost.symbol = leg->symbol;
  lost.exchange = leg->exchange;
  lost.token = leg->token;
  lost.direction = leg->direction == "buy" ? "sell" : "buy";
  lost.quantity = leg->open_quantity;
  lost.order_type = "MARKET";
  lost.product_type = leg->product_type;
  lost.purpose = "exit";
  lost.status = "rejected";
  lost.message = "not found at the broker";
  lost.raw["not_placed_verdict"] = true;
  ledger.save_order(seed_key(), lost);
  ledger.update_trade(seed_key(), trade_id, [](engine::Trade& t) { t.raw["position_check"] = "watch"; });
  return order_ref;
}

}  // namespace velmora::ui_test
