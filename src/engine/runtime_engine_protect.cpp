// Levels and the protective orders parked at the broker: absolute levels, a whole new risk set,
// stop to cost now, the "Order Placing in Terminal" setting and the synchronisation of the parked
// stop and target with the leg's levels.

#include "engine/runtime_engine_impl.h"

#include "engine/leg_orders.h"

#include "base/log.h"
#include "base/text.h"
#include "engine/pricing.h"
#include "engine/risk_math.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

namespace velmora::engine {

namespace {

// While set, the evaluations of the pass on this thread collect their parked-order syncs here.
thread_local std::vector<std::string>* pass_syncs = nullptr;

constexpr double LEVEL_EPS = 0.0001;
constexpr const char* NOT_OPEN = "This position is not open.";

double epoch_now_s(const Clock& clock) {
  return std::chrono::duration<double>(clock_now(clock).time_since_epoch()).count();
}

bool cancelled_at_broker(const TradeOrder& o) {
  return o.status == "cancelled" && json_truthy(o.raw.value("cancelledAtBroker", Json()));
}

std::int64_t count_of(const std::vector<TradeOrder>& orders, const std::string& purpose, bool cancelled) {
  return std::count_if(orders.begin(), orders.end(), [&](const TradeOrder& o) {
    return o.purpose == purpose &&
           (cancelled ? cancelled_at_broker(o) : o.status == "rejected" && !held_by_throttle(o));
  });
}

// The filled quantity of completed entries less that of every other completed order.
std::int64_t held_quantity(const std::vector<TradeOrder>& orders) {
  std::int64_t held = 0;
  for (const auto& o : orders) {
    if (o.status != "complete") continue;
    held += o.purpose == "entry" ? o.filled_qty : -o.filled_qty;
  }
  return std::max<std::int64_t>(0, held);
}

double leg_tick(const Trade& leg, const marketdata::Contract* contract = nullptr) {
  const double own = contract && contract->tick_size > 0 ? contract->tick_size : leg.tick_size();
  return tick_for(leg.segment(), own > 0 ? std::optional<double>(own) : std::nullopt);
}

struct Terms {
  std::string order_type;
  double price = 0.0;
  double trigger = 0.0;
};

Terms protective_terms(const Trade& leg, const std::string& purpose, double level,
                       const marketdata::Contract& contract) {
  const double tick = leg_tick(leg, &contract);
  double at = round_to_tick(level, tick).value_or(level);
  if (!(at > 0)) at = level;
  if (purpose != "stop_loss") return {"LIMIT", at, 0.0};
  const RuntimeControls c = leg.controls();
  const StopGap gap = clamp_stop_gap(c.sl_l_diff, c.sl_l_diff_unit, contract.exchange, contract.trading_symbol);
  const std::string side = leg.direction == "sell" ? "buy" : "sell";
  return {"SL", terminal_stop_limit(at, side, tick, gap.value, gap.unit), at};
}

// A broker refusal is spent by any restatement; a cancel in the broker terminal only by moving that level.
void forgive_refusals(Trade& leg, const std::vector<TradeOrder>& orders, bool sl_moved, bool target_moved) {
  leg.raw.erase("terminalRefused");
  Json forgiven = leg.raw.value("terminalForgiven", Json::object());
  Json cancel_forgiven = leg.raw.value("terminalCancelForgiven", Json::object());
  if (!forgiven.is_object()) forgiven = Json::object();
  if (!cancel_forgiven.is_object()) cancel_forgiven = Json::object();
  for (const std::string purpose : {"stop_loss", "target"}) {
    forgiven[purpose] = count_of(orders, purpose, false);
    if (purpose == "stop_loss" ? sl_moved : target_moved) cancel_forgiven[purpose] = count_of(orders, purpose, true);
  }
  leg.raw["terminalForgiven"] = forgiven;
  leg.raw["terminalCancelForgiven"] = cancel_forgiven;
}

bool protective_refused(const Trade& leg, const std::vector<TradeOrder>& orders, const std::string& purpose) {
  auto counted = [&](const char* key) {
    const Json m = leg.raw.value(key, Json());
    return m.is_object() ? static_cast<std::int64_t>(json_number(m.value(purpose, Json()), 0.0)) : 0;
  };
  return count_of(orders, purpose, false) > counted("terminalForgiven") ||
         count_of(orders, purpose, true) > counted("terminalCancelForgiven");
}

bool differs(std::optional<double> a, std::optional<double> b) {
  return std::fabs(a.value_or(0.0) - b.value_or(0.0)) > PRICE_EPSILON;
}

// What the sync does for one of the leg's parked levels: nothing, cancel `existing` (no level is
// wanted at the broker), or bring `wanted` for `qty` there (a move of `existing`, or a placement).
struct ParkedStep {
  bool act = false;
  const TradeOrder* existing = nullptr;  // the level's working order, into the orders read
  double wanted = 0.0;
  std::int64_t qty = 0;
};

// `room`: what the broker's latest read leaves the parked orders of a leg whose position differs there
// (none: the leg's whole position); a level with no room is cancelled, and one above it cut to it.
ParkedStep parked_step(const Trade& leg, const std::vector<TradeOrder>& orders, const char* purpose,
                       std::optional<double> level, bool owned, TimePoint now,
                       std::optional<std::int64_t> room = std::nullopt) {
  ParkedStep s;
  const std::int64_t held = held_quantity(orders);
  s.wanted = leg.is_open() && held > 0 && owned && level.value_or(0.0) > 0 ? *level : 0.0;
  if (room && *room <= 0) s.wanted = 0.0;
  for (const auto& o : orders)
    if (o.purpose == purpose && o.is_live_working()) {
      s.existing = &o;
      break;
    }
  if (!(s.wanted > 0)) {
    // Its cancel is asked no sooner than five seconds after the last ask, as every cancel is.
    s.act = s.existing != nullptr && cancel_ask_due(*s.existing, now);
    return s;
  }
  if (protective_refused(leg, orders, purpose)) return s;
  s.qty = std::min(leg.open_quantity, held);
  if (room) s.qty = std::min(s.qty, *room);
  if (s.existing) {
    const double at = json_number(s.existing->raw.value("level", Json()), s.existing->trigger_price);
    // In step, or its cancel or move not shown by a read yet is too recent to touch it again.
    if ((std::fabs(at - s.wanted) <= LEVEL_EPS && s.existing->quantity == s.qty) || !cancel_ask_due(*s.existing, now) ||
        !move_ask_due(*s.existing, now))
      return s;
  }
  s.act = true;
  return s;
}

bool owns(const std::string& mode, std::string_view kind) { return mode == "both" || mode == kind; }

}  // namespace

// ---- the setting ----

std::string RuntimeEngine::terminal_mode() const {
  std::lock_guard g(d_->settings_mu);
  return base::lower(d_->settings.order_placing_in_terminal);
}

bool RuntimeEngine::terminal_owns(std::string_view kind) const {
  const std::string mode = terminal_mode();
  return mode == "both" || mode == kind;
}

std::vector<ParkedRefusal> RuntimeEngine::set_terminal_mode(const std::string& mode) {
  const std::string m = base::lower(base::trim(mode));
  std::string stored;
  if (m == "sl")
    stored = "SL";
  else if (m == "target")
    stored = "Target";
  else if (m == "both")
    stored = "Both";
  else if (m == "none")
    stored = "None";
  else
    throw EngineError("Order Placing in Terminal must be SL, Target, Both or None.");
  update_settings([&](AppSettings& s) { s.order_placing_in_terminal = stored; });
  return d_->resync_open_legs(true);
}

void RuntimeEngine::resync_all_terminal_orders() { d_->resync_open_legs(false); }

std::vector<ParkedRefusal> RuntimeEngine::Impl::resync_open_legs(bool forgive) {
  std::vector<ParkedRefusal> out;
  for (const std::string book : {"live", "paper"}) {
    for (const auto& listed : open_legs(book)) {
      auto rt = account(listed.account_key);
      if (!rt || !listed.is_open()) continue;
      std::optional<Trade> leg = listed;
      if (forgive) {
        try {
          const auto orders = stored_orders(listed.id);
          leg = e.ledger.update_trade(LedgerWriteKey{}, listed.id,
                                      [&](Trade& t) { forgive_refusals(t, orders, true, true); });
        } catch (const std::exception& ex) {
          VL_WARN("engine", "terminal sync of {} after a setting change: {}", short8(listed.id), ex.what());
          out.push_back({listed.id, "", ex.what()});
          continue;
        }
      }
      if (leg) sync_reporting(*rt, *leg, out);
    }
  }
  return out;
}

void RuntimeEngine::Impl::sync_reporting(AccountRuntime& rt, const Trade& leg, std::vector<ParkedRefusal>& out) {
  std::map<std::string, Json> before;  // order id -> when a cancel of it was last left unconfirmed
  for (const auto& o : stored_orders(leg.id)) before[o.id] = o.raw.value(CANCEL_ASKED_AT_KEY, Json());
  try {
    e.sync_terminal_orders(rt, leg);
  } catch (const std::exception& ex) {
    VL_WARN("engine", "terminal sync of {}: {}", short8(leg.id), ex.what());
    out.push_back({leg.id, "", ex.what()});
    return;
  }
  // What this sync left: a parked order it placed that the broker refused, and one whose cancel it
  // asked for that may still rest.
  for (const auto& o : stored_orders(leg.id)) {
    if (!is_parked_order(o)) continue;
    const std::string kind = o.purpose == "stop_loss" ? "sl" : "target";
    const auto was = before.find(o.id);
    const Json unconfirmed = o.raw.value(CANCEL_ASKED_AT_KEY, Json());
    if (o.status == "rejected" && !held_by_throttle(o) && was == before.end())
      out.push_back({leg.id, kind, o.message});
    else if (o.is_live_working() && !unconfirmed.is_null() && was != before.end() && was->second != unconfirmed)
      out.push_back({leg.id, kind, o.message});
  }
}

bool RuntimeEngine::_terminal_guard(const Trade& leg, std::string_view kind) {
  if (!terminal_owns(kind)) return false;
  const std::string purpose = kind == "sl" ? "stop_loss" : "target";
  // Only an order the broker is known to hold takes the level over: while a parked order's outcome
  // is unknown the engine keeps watching the level itself.
  for (const auto& o : d_->stored_orders(leg.id))
    if (o.purpose == purpose && o.is_live_working() && has_broker_id(o)) return true;
  return false;
}

// ---- level operations ----

// Brings the leg's parked orders in step after a level change, handing back what the broker
// refused or left unconfirmed (a failed sync included) instead of swallowing it.
void RuntimeEngine::Impl::sync_after_change(const Trade& leg, std::vector<ParkedRefusal>* refusals) {
  std::vector<ParkedRefusal> found;
  if (auto rt = account(leg.account_key)) sync_reporting(*rt, leg, found);
  if (refusals) *refusals = std::move(found);
}

Trade RuntimeEngine::set_sl_target(const std::string& trade_id, std::optional<double> sl, std::optional<double> target,
                                   std::vector<ParkedRefusal>* refusals) {
  if (!d_->stored_leg(trade_id)) throw EngineError(POSITION_NOT_FOUND);
  const auto orders = d_->stored_orders(trade_id);
  const double new_sl = sl && *sl > 0 ? *sl : 0.0;
  const double new_target = target && *target > 0 ? *target : 0.0;
  auto saved = ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
    RuntimeControls c = t.controls();
    c.sl = new_sl;
    c.sl_unit = "absolute";
    c.target = new_target;
    c.target_unit = "absolute";
    const std::optional<double> next_sl = new_sl > 0 ? std::optional<double>(new_sl) : std::nullopt;
    const std::optional<double> next_target = new_target > 0 ? std::optional<double>(new_target) : std::nullopt;
    const bool sl_moved = differs(t.sl_price, next_sl), target_moved = differs(t.target_price, next_target);
    t.runtime_controls = c.to_dict();
    t.sl_price = next_sl;
    t.target_price = next_target;
    t.sl_at_cost = false;
    forgive_refusals(t, orders, sl_moved, target_moved);
    t.raw.erase("pendingDelayedExit");
    t.raw.erase("riskExitRefusal");  // restated: a risk exit refused before gets its attempts again
  });
  if (!saved) throw EngineError(POSITION_NOT_FOUND);
  d_->sync_after_change(*saved, refusals);
  emit("risk_level_update", trade_id);
  return d_->stored_leg(trade_id).value_or(*saved);
}

Trade RuntimeEngine::set_level(const std::string& trade_id, const std::string& key, std::optional<double> value,
                               std::vector<ParkedRefusal>* refusals) {
  const bool is_sl = key == "sl";
  if (!is_sl && key != "target") throw EngineError("Unknown level: " + key + ".");
  if (!ledger.get_trade(trade_id)) throw EngineError(POSITION_NOT_FOUND);
  const auto orders = ledger.orders_for(trade_id);
  const double level = value && *value > 0 ? *value : 0.0;
  const std::optional<double> next = level > 0 ? std::optional<double>(level) : std::nullopt;
  auto saved = ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
    RuntimeControls c = t.controls();
    bool moved = false;
    if (is_sl) {
      c.sl = level;
      c.sl_unit = "absolute";
      moved = differs(t.sl_price, next);
      t.sl_price = next;
      t.sl_at_cost = false;
    } else {
      c.target = level;
      c.target_unit = "absolute";
      moved = differs(t.target_price, next);
      t.target_price = next;
    }
    t.runtime_controls = c.to_dict();
    forgive_refusals(t, orders, is_sl && moved, !is_sl && moved);
    t.raw.erase("pendingDelayedExit");
    t.raw.erase("riskExitRefusal");
  });
  if (!saved) throw EngineError(POSITION_NOT_FOUND);
  d_->sync_after_change(*saved, refusals);
  emit("risk_level_update", trade_id);
  return ledger.get_trade(trade_id).value_or(*saved);
}

Trade RuntimeEngine::set_controls(const std::string& trade_id, const RuntimeControls& controls,
                                  std::vector<ParkedRefusal>* refusals) {
  auto leg = d_->stored_leg(trade_id);
  if (!leg) throw EngineError(POSITION_NOT_FOUND);
  if (!leg->is_open()) throw EngineError(NOT_OPEN);
  const auto orders = d_->stored_orders(trade_id);
  RuntimeControls next = controls;
  next.normalise();
  auto saved = ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
    const RuntimeControls old = t.controls();
    if (next.tsl_unit != old.tsl_unit) t.peak_profit = 0.0;
    if (next.lock_trail != old.lock_trail || next.lock_trail_mode != old.lock_trail_mode)
      t.global_state.erase("lockTrail");
    t.runtime_controls = next.to_dict();
    const Levels lv = compute_initial_levels(t.entry_price, t.open_quantity, t.direction, next, leg_tick(t));
    t.sl_price = lv.sl;
    t.target_price = lv.target;
    t.sl_at_cost = false;
    const bool sl_moved = next.sl != old.sl || next.sl_unit != old.sl_unit;
    const bool target_moved = next.target != old.target || next.target_unit != old.target_unit;
    forgive_refusals(t, orders, sl_moved, target_moved);
    t.raw.erase("pendingDelayedExit");
    t.raw.erase("riskExitRefusal");  // restated: a risk exit refused before gets its attempts again
  });
  if (!saved) throw EngineError(POSITION_NOT_FOUND);
  d_->sync_after_change(*saved, refusals);
  emit("risk_level_update", trade_id);
  return d_->stored_leg(trade_id).value_or(*saved);
}

Trade RuntimeEngine::t2c_now(const std::string& trade_id) {
  auto stored = d_->stored_leg(trade_id);
  if (!stored) throw EngineError(POSITION_NOT_FOUND);
  const Trade leg = refresh_trade(*stored);
  if (!leg.is_open()) throw EngineError(NOT_OPEN);
  double pnl = leg.unrealized_pnl;
  if (auto rt = d_->account(leg.account_key); rt && leg.entry_price) {
    if (auto c = d_->contract_of(*rt, leg))
      if (auto p = fresh_price(*rt, *c))
        pnl = order_pnl(leg.direction, *leg.entry_price, *p, static_cast<double>(leg.open_quantity));
  }
  if (!(pnl > 0) || !leg.entry_price) throw EngineError("Position should be in profit to trail SL to cost.");
  const double entry = *leg.entry_price;
  const double stop = leg.direction == "sell" ? (leg.sl_price ? std::min(*leg.sl_price, entry) : entry)
                                              : std::max(leg.sl_price.value_or(0.0), entry);
  const std::string at = d_->now_text();
  auto saved = ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
    RuntimeControls c = t.controls();
    c.t2c_now_at = at;
    c.t2c_now_price = entry;
    t.runtime_controls = c.to_dict();
    t.sl_price = stop;
    t.sl_at_cost = true;
    t.raw.erase("riskExitRefusal");
  });
  if (!saved) throw EngineError(POSITION_NOT_FOUND);
  d_->sync_after_change(*saved, nullptr);
  emit("risk_level_update", trade_id);
  return d_->stored_leg(trade_id).value_or(*saved);
}

// ---- synchronisation ----

// Through the leg's step, on this thread (on its next step while the leg is busy at its broker).
void RuntimeEngine::sync_terminal_orders(AccountRuntime&, const Trade& leg) {
  d_->reconcile_leg(leg.id, nullptr, /*levels_only=*/true);
}

void RuntimeEngine::Impl::sync_levels(AccountRuntime& rt, const std::string& trade_id) {
  try {
    for (int pass = 0; pass < TERMINAL_SYNC_PASSES; ++pass) {
      steps_out(trade_id, [](StepsOut& s) { return std::exchange(s.levels, false); });
      sync_terminal_orders_once(rt, trade_id);
      if (!steps_out(trade_id, [](StepsOut& s) { return s.levels; })) break;
    }
  } catch (...) {
    std::lock_guard g(sync_mu);
    parked_left.insert(trade_id);
    throw;
  }
  bool left = false;
  if (e.terminal_mode() == "none")
    for (const auto& o : stored_orders(trade_id)) left |= is_parked_order(o) && o.is_live_working();
  std::lock_guard g(sync_mu);
  if (left)
    parked_left.insert(trade_id);
  else
    parked_left.erase(trade_id);
}

void RuntimeEngine::Impl::sync_terminal_later(const std::string& trade_id) {
  if (pass_syncs) {
    pass_syncs->push_back(trade_id);
    return;
  }
  steps_out(trade_id, [](StepsOut& s) { return !std::exchange(s.levels, true); });
  reconcile_later(trade_id);
}

void RuntimeEngine::Impl::collect_syncs_on_this_thread(std::vector<std::string>* sink) { pass_syncs = sink; }

void RuntimeEngine::Impl::post_syncs(std::vector<std::string> trade_ids) {
  if (trade_ids.empty()) return;
  // Refused only once the engine is going, when no sync is wanted any more.
  placement->post([this, ids = std::move(trade_ids)] {
    for (const auto& id : ids) sync_terminal_later(id);
  });
}

bool RuntimeEngine::Impl::has_parked_left(const std::string& trade_id) {
  std::lock_guard g(sync_mu);
  return parked_left.count(trade_id) > 0;
}

void RuntimeEngine::Impl::sync_terminal_orders_once(AccountRuntime& rt, const std::string& trade_id) {
  // Under the step's hold of the leg's lock: an exit of this leg and this sync never interleave, and
  // an exit that began meanwhile wins.
  if (e.exits_running(trade_id) > 0) return;
  auto leg = stored_leg(trade_id);
  if (!leg || leg->verification_pending()) return;
  auto orders = stored_orders(trade_id);
  if (live_exit_cover(orders).pending) return;  // a pending exit: nothing is parked beside it
  const std::string mode = e.terminal_mode();
  // A leg whose position differs at the broker parks no more than the broker's latest read leaves it.
  const auto room = leg->mode == "live" ? watch->parked_room(*leg) : std::nullopt;
  note_parked_cut(*leg, room);
  std::optional<marketdata::Contract> contract;
  struct Kind {
    const char* purpose;
    const char* kind;
    std::optional<double> level;
  };
  bool acted = false;  // the orders are read again only after this sync changed them
  for (const Kind& k : {Kind{"stop_loss", "sl", leg->sl_price}, Kind{"target", "target", leg->target_price}}) {
    if (acted) orders = stored_orders(trade_id);
    const ParkedStep step =
        parked_step(*leg, orders, k.purpose, k.level, owns(mode, k.kind), clock_now(e.clock), room);
    acted = step.act;
    if (!step.act) continue;
    if (!(step.wanted > 0)) {
      e._cancel_protective(rt, *leg, *step.existing);  // asked again on a later sync until a read confirms it off
      continue;
    }
    if (!contract) contract = contract_for_trade(rt, *leg);
    if (step.existing) {
      const TradeOrder existing = *step.existing;
      if (existing.quantity == step.qty && modify_protective(rt, *leg, existing, step.wanted, *contract)) continue;
      if (!e._cancel_protective(rt, *leg, existing)) continue;  // never two parked orders for one level
      const auto after = order_of(existing.id);
      if (after && after->status == "complete") return;  // it filled: the leg was settled
    }
    place_protective(rt, *leg, k.purpose, step.wanted, step.qty, *contract);
    leg = stored_leg(trade_id);
    if (!leg || !leg->is_open()) return;
  }
}

bool RuntimeEngine::Impl::parked_in_step(const LegSnapshot& held, const std::string& mode) const {
  const TimePoint now = clock_now(e.clock);
  // A raised leg's room as its last sync found it (the watch asks a sync whenever the room moves).
  const auto room = json_text(held.trade.raw.value(POSITION_CHECK_KEY, Json())) == "found"
                        ? watch->known_parked_room(held.trade.id)
                        : std::nullopt;
  return !parked_step(held.trade, held.orders, "stop_loss", held.trade.sl_price, owns(mode, "sl"), now, room).act &&
         !parked_step(held.trade, held.orders, "target", held.trade.target_price, owns(mode, "target"), now, room).act;
}

void RuntimeEngine::Impl::note_parked_cut(const Trade& leg, std::optional<std::int64_t> room) {
  // Cut when the room is below what the leg holds and a level of it is parked or wanted there.
  const bool levels = leg.sl_price || leg.target_price;
  const std::optional<std::int64_t> cut =
      room && levels && *room < leg.open_quantity ? room : std::optional<std::int64_t>();
  const Json was = leg.raw.value(PARKED_CUT_KEY, Json());
  const std::optional<std::int64_t> had =
      was.is_object() ? std::optional<std::int64_t>(static_cast<std::int64_t>(json_number(was.value("to", Json()), 0.0)))
                      : std::nullopt;
  if (cut == had) return;
  try {
    e.ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) {
      if (cut)
        t.raw[PARKED_CUT_KEY] = Json{{"to", *cut}, {"at", now_text()}};
      else
        t.raw.erase(PARKED_CUT_KEY);
    });
  } catch (const std::exception& ex) {
    VL_WARN("engine", "the cut of {}'s parked orders not recorded: {}", short8(leg.id), ex.what());
    return;
  }
  if (cut)
    VL_WARN("engine", "{} ({}): its parked stop and target {} the broker's latest read holds {} of it", leg.symbol,
            short8(leg.id), *cut > 0 ? "cut to " + std::to_string(*cut) + ":" : std::string("cancelled:"),
            *cut > 0 ? "only " + std::to_string(*cut) : std::string("none"));
  e.emit("status_reconcile", leg.id);
}

bool RuntimeEngine::Impl::modify_protective(AccountRuntime& rt, const Trade& leg, const TradeOrder& o, double level,
                                            const marketdata::Contract& contract) {
  if (!at_a_broker(o)) return false;
  const Terms terms = protective_terms(leg, o.purpose, level, contract);
  OrderRequest r = request_for(rt, leg, o, contract);
  r.order_type = terms.order_type;
  r.price = terms.price;
  r.trigger_price = terms.trigger;
  const std::string level_text = py_float_repr(level);
  switch (move_and_confirm(rt, leg, o, r, Json{{"level", level}})) {
    case MoveRead::moved:
      VL_INFO("engine", "terminal {} for {}: modified {} to {} (trigger {}, price {})", o.purpose, leg.symbol,
              *o.broker_order_id, level_text, py_float_repr(terms.trigger), py_float_repr(terms.price));
      e.emit("terminal_order_modified", leg.id);
      return true;
    case MoveRead::asked:
    case MoveRead::unconfirmed:
      // Not counted: the order keeps its level until a read shows the new one, and is asked again.
      VL_WARN("engine", "terminal {} for {}: the move to {} is not shown by the broker's read yet; asked again",
              o.purpose, leg.symbol, level_text);
      return true;
    case MoveRead::held:
      // Nothing was taken: left as it rests, and moved at the leg's next sync.
      VL_WARN("engine", "terminal {} for {}: the move to {} is held by the broker's rate limit; moved at the next sync",
              o.purpose, leg.symbol, level_text);
      return true;
    case MoveRead::refused:
      VL_WARN("engine", "terminal {} for {}: modify to {} not taken; cancelling and placing it instead", o.purpose,
              leg.symbol, level_text);
      return false;
    case MoveRead::unsupported:
    case MoveRead::off:
      return false;
  }
  return false;
}

void RuntimeEngine::Impl::place_protective(AccountRuntime& rt, const Trade& leg, const std::string& purpose,
                                           double level, std::int64_t qty, const marketdata::Contract& contract) {
  if (qty <= 0) return;
  const Terms terms = protective_terms(leg, purpose, level, contract);
  TradeOrder o;
  o.id = new_id();
  o.trade_id = leg.id;
  o.account_key = leg.account_key;
  o.purpose = purpose;
  o.user_order_id = purpose + "-" + short8(leg.id) + "-" +
                    std::to_string(static_cast<std::int64_t>(std::floor(epoch_now_s(e.clock))));
  o.symbol = leg.symbol;
  o.exchange = leg.exchange;
  o.token = leg.token;
  o.direction = leg.direction == "sell" ? "buy" : "sell";
  o.quantity = qty;
  o.product_type = leg.product_type;
  o.order_type = terms.order_type;
  o.price = terms.price;
  o.trigger_price = terms.trigger;
  o.status = "created";
  o.placed_at = now_text();
  o.raw["level"] = level;
  o.raw["terminal"] = true;
  o.raw["qty_in_lots"] = json_truthy(leg.raw.value("qty_in_lots", Json()));
  o.raw["lot_size"] = leg.lot_size();
  o.raw["broker_lot_qty"] = json_number(leg.raw.value("broker_lot_qty", Json()), 0.0);
  o.raw["client_order_id"] = make_client_order_id();
  const OrderRequest request = request_for(rt, leg, o, contract);
  o = place_leg_order(rt, leg, std::move(o), request);
  if (held_by_throttle(o)) {
    VL_WARN("engine", "terminal {} for {} is held by the broker's rate limit; placed at the next sync", purpose,
            leg.symbol);
    return;
  }
  if (o.status == "rejected") {
    VL_ERROR("engine",
             "terminal {} for {} was refused: {} \xE2\x80\x94 watching it here instead, and not asking again until you "
             "change it",
             purpose, leg.symbol, o.message);
    e.emit("terminal_order_rejected", leg.id);
    return;
  }
  e.emit("terminal_order_placed", leg.id);
  if (o.status == "complete") {
    recompute(leg.id);
    e._settle_terminal_fill(leg, o);
  }
}

// ---- cancels ----

bool RuntimeEngine::_cancel_protective(AccountRuntime& rt, const Trade& leg, const TradeOrder& order) {
  // The leg's one cancel: read first (nothing is sent for an order already off), asked no sooner than
  // five seconds after the last ask, counted only once a read says the order is off.
  if (d_->cancel_order_of(&rt, leg, order) != Impl::CancelRead::working) return true;
  VL_WARN("engine", "terminal {} for {} may still rest at the broker; left live, no replacement until it is gone",
          order.purpose, leg.symbol);
  return false;
}

bool RuntimeEngine::_cancel_terminal_orders(AccountRuntime& rt, const Trade& leg) {
  bool all_clear = true;
  for (const auto& o : d_->stored_orders(leg.id))
    if (is_parked_order(o) && o.is_live_working()) all_clear &= _cancel_protective(rt, leg, o);
  return all_clear;
}

// ---- fills ----

std::string RuntimeEngine::_parked_stop_reason(const Trade& leg, const TradeOrder& stop) {
  const double level = json_number(stop.raw.value("level", Json()), stop.trigger_price);
  const std::int64_t qty = leg.quantity > 0 ? leg.quantity : leg.open_quantity;
  const RuntimeControls c = leg.controls();
  const double tick = leg_tick(leg);
  const Levels init = compute_initial_levels(leg.entry_price, qty, leg.direction, c, tick);
  const std::string r = _refine_stop_reason(leg, c, level, init.sl, tick);
  return r == "TSL_HIT" || r == "T2C_HIT" ? r : "TERMINAL_SL_HIT";
}

void RuntimeEngine::_settle_terminal_fill(const Trade& given, const TradeOrder& filled) {
  const Trade leg = d_->stored_leg(given.id).value_or(given);
  const std::string reason =
      filled.purpose == "target" ? std::string("TERMINAL_TARGET_HIT") : _parked_stop_reason(leg, filled);
  bool first = false;
  {
    // One settlement per fill, whichever path saw it first.
    std::lock_guard g(leg_lock(leg.id));
    auto row = ledger.get_order(filled.id);
    TradeOrder o = row && !row->is_live_working() ? *row : filled;
    if (json_text(o.raw.value("reason", Json())).empty()) {
      o.raw["reason"] = reason;
      ledger.save_order(LedgerWriteKey{}, o);
      first = true;
    }
  }
  d_->recompute(leg.id);
  if (first) ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) { t.last_exit_reason = reason; });
  // The sibling is the leg's step's to cancel (a leg with no position keeps nothing working), never
  // the reader's that found the fill: a status read or the pass waits on no broker for it. The paper
  // book's cancel costs nothing and is made here, so a paper leg closes in the pass that fills it.
  if (leg.mode == "paper") {
    if (auto rt = d_->account(leg.account_key)) {
      for (const auto& o : d_->stored_orders(leg.id))
        if (is_parked_order(o) && o.is_live_working() && o.id != filled.id) _cancel_protective(*rt, leg, o);
      d_->recompute(leg.id);
    }
  } else {
    d_->reconcile_later(leg.id);
  }
  if (first) {
    VL_INFO("engine", "terminal {} for {} filled: {}", filled.purpose, leg.symbol, reason);
    emit("terminal_exit", leg.id);
  }
}

}  // namespace velmora::engine
