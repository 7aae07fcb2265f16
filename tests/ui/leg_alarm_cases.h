#pragma once

// The ways a leg's doubt is settled that must each take its alarm down, for both tools' windows:
// each case leaves the leg as the engine leaves it when it raises the doubt (its mark, then its
// event), then settles it as the engine or the trader does. The windows read the alarm from the mark.

#include "fakes/ledger_seed.h"

#include "engine/ledger.h"
#include "engine/model.h"
#include "engine/runtime_engine.h"

#include <functional>
#include <string>
#include <vector>

namespace velmora::ui_test {

struct LegAlarmCase {
  const char* name;
  const char* alarm;  // the title of the alarm the doubt raises
  const char* news;   // the notice the settling brings beside it, or none
  std::function<void(engine::RuntimeEngine&, engine::Ledger&, const engine::Trade&)> raise;
  std::function<void(engine::RuntimeEngine&, engine::Ledger&, const engine::Trade&)> settle;
};

namespace leg_alarm {

// An order of the leg as the engine saves it (no broker id yet).
inline engine::TradeOrder order_of(const engine::Trade& leg, const std::string& purpose) {
  engine::TradeOrder o;
  o.id = engine::new_id();
  o.trade_id = leg.id;
  o.account_key = leg.account_key;
  o.symbol = leg.symbol;
  o.exchange = leg.exchange;
  o.token = leg.token;
  o.direction = purpose == "entry" ? leg.direction : leg.direction == "buy" ? "sell" : "buy";
  o.quantity = leg.quantity;
  o.order_type = "MARKET";
  o.product_type = leg.product_type;
  o.purpose = purpose;
  o.placed_at = leg.opened_at;
  return o;
}

// An added entry whose answer was lost and that the look-up has not found yet.
inline void lose_an_entry(engine::RuntimeEngine& e, engine::Ledger& ledger, const engine::Trade& leg) {
  engine::TradeOrder o = order_of(leg, "entry");
  o.status = "sent";
  o.message = "The broker has no record of this order yet.";
  o.raw["unconfirmed_reported"] = true;
  ledger.save_order(seed_key(), o);
  e.emit("order_unconfirmed", leg.id);
}

inline std::string lost_order_id(engine::Ledger& ledger, const engine::Trade& leg) {
  for (const auto& o : ledger.orders_for(leg.id))
    if (o.raw.is_object() && o.raw.contains("unconfirmed_reported")) return o.id;
  return {};
}

// The lost entry turns up at the broker as a late order of the leg: its doubt's mark goes with the find.
inline void find_late(engine::RuntimeEngine& e, engine::Ledger& ledger, const engine::Trade& leg) {
  auto o = ledger.get_order(lost_order_id(ledger, leg));
  o->broker_order_id = "B-late";
  o->status = "open";
  o->raw.erase("unconfirmed_reported");
  ledger.save_order(seed_key(), *o);
  ledger.update_trade(seed_key(), leg.id, [&](engine::Trade& t) {
    t.raw["lateOrder"] = engine::Json{{"purpose", "entry"}, {"direction", o->direction}, {"quantity", o->quantity}};
  });
  e.emit("late_order_found", leg.id);
}

// The look-up finds the lost order at the broker, working there.
inline void find_lost(engine::RuntimeEngine& e, engine::Ledger& ledger, const engine::Trade& leg) {
  auto o = ledger.get_order(lost_order_id(ledger, leg));
  o->broker_order_id = "B-" + o->id.substr(0, 8);
  o->status = "open";
  o->message.clear();
  o->raw.erase("unconfirmed_reported");
  ledger.save_order(seed_key(), *o);
  ledger.update_trade(seed_key(), leg.id, [&](engine::Trade& t) {
    t.raw["foundOrder"] = engine::Json{{"purpose", o->purpose},
                                       {"direction", o->direction},
                                       {"quantity", o->quantity},
                                       {"status", "open"},
                                       {"brokerOrderId", *o->broker_order_id}};
  });
  e.emit("order_found", leg.id);
}

// Another tool's leg on Dhan, closed here, whose position the other tool's engine finds to differ
// (`found`) or to agree again: no event of this tool's engine tells of it.
inline const char* OTHER_LEG = "other-tool-1";
inline void other_tools_difference(engine::Ledger& ledger, const std::string& app_type, bool found) {
  if (!ledger.get_trade(OTHER_LEG)) {
    engine::Trade t;
    t.id = OTHER_LEG;
    t.app_type = app_type;
    t.account_key = "Dhan:1100001";
    t.broker = "Dhan";
    t.client_id = "1100001";
    t.mode = "live";
    t.symbol = "NIFTY26D2924000CE";
    t.status = "closed";
    ledger.save_trade(seed_key(), t);
  }
  ledger.update_trade(seed_key(), OTHER_LEG, [found](engine::Trade& t) {
    t.raw["position_check"] = found ? "found" : "clear";
    t.raw["positionCorrection"] = "SELL 75 NIFTY26D2924000CE";
  });
}

inline std::vector<LegAlarmCase> cases() {
  using engine::Json;
  using engine::Ledger;
  using engine::RuntimeEngine;
  using engine::Trade;
  return {
      {"the engine's verdict that a lost entry never arrived", "Order not confirmed", nullptr, lose_an_entry,
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) {
         auto o = ledger.get_order(lost_order_id(ledger, leg));
         o->status = "rejected";
         o->broker_order_id = "failed-1";
         o->message = "The broker still had no record of this order, so it is recorded as not placed.";
         o->raw["not_placed_verdict"] = true;
         ledger.save_order(seed_key(), *o);
         e.emit("entry_rejected", leg.id);
       }},
      {"the trader's Mark not placed", "Order not confirmed", nullptr, lose_an_entry,
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) { e.mark_order_not_placed(lost_order_id(ledger, leg)); }},
      {"an exit that works again", "Exit refused", nullptr,
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) {
         ledger.update_trade(seed_key(), leg.id, [](Trade& t) { t.raw["exitRefused"] = Json{{"message", "RMS"}}; });
         e.emit("exit_refused", leg.id);
       },
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) {
         // As the exit's send leaves it once the broker took it: working, and the refusal's mark gone.
         engine::TradeOrder o = order_of(leg, "exit");
         o.status = "open";
         o.broker_order_id = "B-" + o.id.substr(0, 8);
         o.order_type = "LIMIT";
         o.price = 1.0;
         ledger.save_order(seed_key(), o);
         ledger.update_trade(seed_key(), leg.id, [](Trade& t) { t.raw.erase("exitRefused"); });
         e.emit("status_reconcile", leg.id);
       }},
      {"the leg out", "Exit refused", nullptr,
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) {
         ledger.update_trade(seed_key(), leg.id, [](Trade& t) { t.raw["exitRefused"] = Json{{"message", "RMS"}}; });
         e.emit("exit_refused", leg.id);
       },
       [](RuntimeEngine& e, Ledger&, const Trade& leg) { e.exit(leg.id); }},
      {"the positions agreeing after a second exit filled", "Second exit at the broker", nullptr,
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) {
         ledger.update_trade(seed_key(), leg.id, [&](Trade& t) {
           t.raw["surplusExit"] =
               Json{{"orderId", "x"}, {"direction", "sell"}, {"quantity", leg.quantity}, {"state", "filled"}};
           t.raw["position_check"] = "found";
           t.raw["positionCorrection"] = "BUY " + std::to_string(leg.quantity) + " " + leg.symbol;
         });
         e.emit("surplus_exit", leg.id);
       },
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) {
         ledger.update_trade(seed_key(), leg.id, [](Trade& t) {
           t.raw["position_check"] = "clear";
           t.raw.erase("positionCorrection");
         });
         e.emit("status_reconcile", leg.id);
       }},
      {"the order found after all", "Order not placed", "Order reached the broker",
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) {
         engine::TradeOrder o = order_of(leg, "exit");
         o.status = "rejected";
         o.broker_order_id = "failed-2";
         o.message = "The broker still had no record of this order, so it is recorded as not placed.";
         o.raw["not_placed_verdict"] = true;
         ledger.save_order(seed_key(), o);
         ledger.update_trade(seed_key(), leg.id, [](Trade& t) { t.raw["position_check"] = "watch"; });
         e.emit("order_not_placed", leg.id);
       },
       [](RuntimeEngine& e, Ledger& ledger, const Trade& leg) {
         // As the look-up takes it back: the verdict gone, resting at the broker as the leg's exit.
         for (auto o : ledger.orders_for(leg.id)) {
           if (!o.raw.is_object() || !o.raw.contains("not_placed_verdict")) continue;
           o.raw.erase("not_placed_verdict");
           o.status = "open";
           o.broker_order_id = "B-late";
           ledger.save_order(seed_key(), o);
           ledger.update_trade(seed_key(), leg.id, [&](Trade& t) {
             t.raw["lateOrder"] = Json{{"purpose", "exit"}, {"direction", o.direction}, {"quantity", o.quantity}};
           });
         }
         e.emit("late_order_found", leg.id);
       }},
  };
}

}  // namespace leg_alarm
}  // namespace velmora::ui_test
