// A leg's exits and parked orders placed and moved at the broker, and the work of a resting exit the
// engine priced. One function sends a leg's order, one moves it (a move counts only once a read shows
// it); the exit work is a part of the leg's step, so no other job touches the leg's orders meanwhile.

#include "engine/runtime_engine_impl.h"

#include "engine/leg_orders.h"

#include "base/log.h"
#include "brokers/call_budget.h"
#include "engine/feed_prices.h"
#include "engine/pricing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

namespace velmora::engine {

namespace {

// A closing order the engine priced itself from the market (a buffered LIMIT): such an exit is
// worked; a price the trader set is never moved.
bool app_priced_exit(const TradeOrder& o) {
  return is_exit_order(o) && o.order_type == "LIMIT" && json_number(o.raw.value("reference_price", Json()), 0.0) > 0;
}

// The market trades past the limit on the side that leaves the order resting.
bool traded_through(const TradeOrder& o, double price) {
  return o.direction == "sell" ? price < o.price - 1e-6 : price > o.price + 1e-6;
}

bool same_price(double a, double b) { return std::fabs(a - b) < 1e-6; }

std::string price_text(double v) { return fmt::format("{:.2f}", v); }

// A move asked of the broker that no read has shown yet: the terms asked (`price`, `trigger`, `type`),
// when (`at`, epoch ms) and what the order stands for once a read shows them (`then`, its fields).
constexpr const char* MOVE_ASKED_KEY = "moveAsked";
constexpr const char* OLD_MOVE_ASKED_KEY = "workPrice";  // an older run's: the price alone
constexpr const char* MODIFIES_KEY = "workModifies";     // modifies sent for this order
constexpr const char* MODIFY_REFUSED_KEY = "modifyError";
constexpr const char* OLD_MODIFY_REFUSED_KEY = "workModifyError";
// The price a worked exit's replacement is priced from, kept on the order while the cancel the work
// asked to replace it awaits its read.
constexpr const char* WORK_REPLACE_FROM = "workReplaceFrom";
// The work asked a cancel of `o` to replace it, and the replacement has not gone yet (an older run's
// rows say so in their own words).
bool replacement_waits(const TradeOrder& o) {
  if (o.raw.contains(OLD_WORK_CANCEL_SETTLED_KEY) || !cancel_mark(o)) return false;
  return o.raw.contains(WORK_REPLACE_FROM) || o.raw.contains(OLD_WORK_CANCEL_KEY);
}
double replace_from(const TradeOrder& o) {
  return json_number(o.raw.value(WORK_REPLACE_FROM, o.raw.value(OLD_WORK_CANCEL_KEY, Json())), 0.0);
}
constexpr const char* CANCEL_ASKED_AGAIN =
    "The exit rests past its limit and its cancel is not confirmed yet, so no new exit went out. The cancel is asked "
    "again every 5 seconds until the broker confirms it, and the new exit goes out then; check the broker's order "
    "book.";

std::optional<Json> move_asked(const TradeOrder& o) {
  if (const auto it = o.raw.find(MOVE_ASKED_KEY); it != o.raw.end() && it->is_object()) return *it;
  if (const auto it = o.raw.find(OLD_MOVE_ASKED_KEY); it != o.raw.end())
    return Json{{"price", json_number(*it, 0.0)}, {"trigger", o.trigger_price}, {"type", o.order_type}};
  return std::nullopt;
}

// The order at the terms a read has shown it at: what it stands for is written, and the marks of the
// move and of anything asked of it before (a refused move, a cancel a read has not settled) go.
void take_move(TradeOrder& o, const Json& asked) {
  o.price = json_number(asked.value("price", Json()), o.price);
  o.trigger_price = json_number(asked.value("trigger", Json()), o.trigger_price);
  if (const std::string type = json_text(asked.value("type", Json())); !type.empty()) o.order_type = type;
  if (const auto then = asked.find("then"); then != asked.end() && then->is_object())
    for (const auto& [k, v] : then->items()) o.raw[k] = v;
  for (const char* key : {MOVE_ASKED_KEY, OLD_MOVE_ASKED_KEY, MODIFY_REFUSED_KEY, OLD_MODIFY_REFUSED_KEY})
    o.raw.erase(key);
  clear_cancel_mark(o);
}

}  // namespace

bool move_ask_due(const TradeOrder& o, TimePoint now) {
  const auto asked = move_asked(o);
  if (!asked || !o.is_live_working()) return true;
  const TimePoint at(
      std::chrono::milliseconds(static_cast<std::int64_t>(json_number(asked->value("at", Json()), 0.0))));
  return now - at >= std::chrono::duration<double>(CANCEL_ASK_AGAIN_S);
}

// ---- placing and moving a leg's order ----

TradeOrder RuntimeEngine::Impl::place_leg_order(AccountRuntime& rt, const Trade& leg, TradeOrder o,
                                                const OrderRequest& request, const ExitPlanChange* plan,
                                                const std::function<void(TradeOrder&)>& after) {
  mark_about_to_send(o);
  const SendingHold hold(*this, o.id);
  const std::function<void()> row = [&] { e.ledger.save_order(LedgerWriteKey{}, o); };
  if (plan)
    save_exit_intent(
        leg.id, [&](std::optional<ExitIntent>& intent) { (*plan)(intent, o); }, &row);
  else
    persist(row);
  TradeOrder sent = send(rt, leg.mode, leg, std::move(o), request, false);
  if (after) after(sent);
  return sent;
}

TradeOrder RuntimeEngine::Impl::read_move(AccountRuntime& rt, const Trade& leg, const TradeOrder& order,
                                          bool* readable) {
  if (readable) *readable = true;
  const auto asked = move_asked(order);
  if (!asked || !order.is_live_working() || !at_a_broker(order)) return order;
  std::optional<double> shown;
  try {
    shown = rt.adapter(leg.mode)->resting_price(*order.broker_order_id);
  } catch (const std::exception& ex) {
    VL_WARN("engine", "reading the price of {} {}: {}", order.purpose, order.id, ex.what());
  }
  if (readable) *readable = shown.has_value();
  if (!shown || !same_price(*shown, json_number(asked->value("price", Json()), 0.0))) return order;
  return store_report(order, [&](TradeOrder& row) { take_move(row, *asked); });
}

RuntimeEngine::Impl::MoveRead RuntimeEngine::Impl::move_and_confirm(AccountRuntime& rt, const Trade& leg,
                                                                    const TradeOrder& order, const OrderRequest& to,
                                                                    const Json& then) {
  TradeOrder o = order_of(order.id).value_or(order);
  if (!o.is_live_working() || !at_a_broker(o)) return MoveRead::off;
  // A parked order's move the broker's read cannot show (no price on it) stands on the broker's word:
  // a stop replaced instead leaves the leg bare between the cancel and the new order. Any other move
  // counts only once a read shows it.
  const bool parked = is_parked_order(o);
  // An earlier move no read has shown is read first: a parked order's is asked again, an exit's is
  // left to its replacement.
  if (move_asked(o)) {
    o = read_move(rt, leg, o);
    if (move_asked(o) && !parked) return MoveRead::unconfirmed;
    if (!move_asked(o) && same_price(o.price, to.price) && same_price(o.trigger_price, to.trigger_price) &&
        o.order_type == to.order_type)
      return MoveRead::moved;  // the earlier ask was for these terms
  }
  std::shared_ptr<BrokerAdapter> adapter;
  try {
    adapter = rt.adapter(leg.mode);
  } catch (const std::exception&) {
    return MoveRead::held;  // no session to ask through: nothing was sent
  }
  const int modifies = static_cast<int>(json_number(o.raw.value(MODIFIES_KEY, Json()), 0.0));
  if (modifies >= brokers::budgeted_limits(rt.broker).modifies_per_order) return MoveRead::unsupported;
  const Json asked{
      {"price", to.price},
      {"trigger", to.trigger_price},
      {"type", to.order_type},
      {"at", std::chrono::duration_cast<std::chrono::milliseconds>(clock_now(e.clock).time_since_epoch()).count()},
      {"then", then}};
  // Marked and counted before the call: a modify whose answer is lost may still have been taken, and
  // a run that ends during it reads the order's price after its restart.
  o = store_report(o, [&](TradeOrder& row) {
    row.raw[MOVE_ASKED_KEY] = asked;
    row.raw[MODIFIES_KEY] = modifies + 1;
  });
  auto nothing_taken = [&](const std::function<void(TradeOrder&)>& also) {
    store_report(o, [&](TradeOrder& row) {
      row.raw.erase(MOVE_ASKED_KEY);
      row.raw[MODIFIES_KEY] = modifies;
      if (also) also(row);
    });
  };
  try {
    past_throttle("move of " + o.id, [&] { adapter->modify_order(*o.broker_order_id, to); });
  } catch (const ModifyNotSupported&) {
    nothing_taken({});
    return MoveRead::unsupported;
  } catch (const std::exception& ex) {
    if (brokers::is_throttled(ex)) {
      nothing_taken({});
      return MoveRead::held;
    }
    const std::string error = ex.what();
    VL_WARN("engine", "{} {} of trade {}: the move to {} was not taken: {}", o.purpose, o.id, short8(leg.id),
            price_text(to.price), error);
    nothing_taken([&](TradeOrder& row) { row.raw[MODIFY_REFUSED_KEY] = error; });
    return MoveRead::refused;
  }
  o = e.refresh_order(rt, leg.mode, o, true);
  if (!o.is_live_working()) return MoveRead::off;
  bool readable = true;
  o = read_move(rt, leg, o, &readable);
  if (!move_asked(o)) return MoveRead::moved;
  if (parked && !readable) {
    store_report(o, [&](TradeOrder& row) { take_move(row, asked); });
    return MoveRead::moved;
  }
  return MoveRead::asked;
}

bool RuntimeEngine::Impl::take_work_step(const std::string& trade_id) {
  const TimePoint now = clock_now(e.clock);
  std::lock_guard g(exit_work_mu);
  auto& steps = exit_work_steps[trade_id];
  while (!steps.empty() && now - steps.front() >= std::chrono::minutes(1)) steps.pop_front();
  if (steps.size() >= static_cast<std::size_t>(EXIT_WORK_PER_MINUTE)) return false;
  steps.push_back(now);
  return true;
}

bool RuntimeEngine::Impl::touch_beyond_long(const std::string& order_id, bool beyond) {
  const TimePoint now = clock_now(e.clock);
  std::lock_guard g(exit_work_mu);
  if (!beyond) {
    exit_touch_beyond.erase(order_id);
    return false;
  }
  const auto since = exit_touch_beyond.try_emplace(order_id, now).first->second;
  return now - since >= std::chrono::duration<double>(EXIT_WORK_TOUCH_S);
}

RuntimeEngine::Impl::WorkedExit RuntimeEngine::Impl::work_exit(AccountRuntime& rt, const std::string& trade_id) {
  WorkedExit out;
  auto leg = stored_leg(trade_id);
  if (!leg || leg->mode == "paper" || !leg->is_open()) return out;
  const std::vector<TradeOrder> orders = stored_orders(trade_id).list();
  std::optional<marketdata::Contract> contract;
  std::optional<double> market;
  std::optional<Touch> touch;
  bool changed = false;
  auto contract_of_leg = [&]() -> const marketdata::Contract& {
    if (!contract) contract = contract_for_trade(rt, *leg);
    return *contract;
  };
  auto market_now = [&] {
    if (!market) market = e.fresh_price(rt, contract_of_leg());
    return market;
  };
  // The side of the book an exit trades against: the bid for a sell, the ask for a buy.
  auto touch_for = [&](const TradeOrder& o) -> std::optional<double> {
    if (!touch) {
      const TimePoint now = clock_now(e.clock);
      touch = rt.prices ? fresh_touch(*rt.prices, contract_of_leg(), e.market_sessions, now)
              : rt.feed ? fresh_touch(FeedPrices(rt.feed), contract_of_leg(), e.market_sessions, now)
                        : Touch{};
    }
    return o.direction == "sell" ? touch->bid : touch->ask;
  };
  // One new exit for what a cancelled exit `o` left, priced from `reference`; none when the leg is
  // out or another exit already works for it. Never two live exits at once.
  auto replace = [&](const TradeOrder& o, double reference) {
    const auto ended = order_of(o.id);
    const std::int64_t filled = ended ? ended->filled_qty : o.filled_qty;
    auto now = recompute(trade_id);
    if (!now || !now->is_open()) return;
    // Covered by exits at work other than `o`, those whose answer has not come counted too.
    const ExitCover cover = live_exit_cover(stored_orders(trade_id), o.id);
    const std::int64_t covered = cover.covered + cover.unknown;
    const std::int64_t qty = std::min(o.quantity - filled, now->open_quantity - covered);
    if (qty <= 0) return;
    // Sent by the one function that sends a leg's exits, judged here: the leg as just read, the
    // quantity the cancelled exit left, priced from the work's reference alone.
    ExitPress press;
    press.reason = json_text(o.raw.value("reason", Json()));
    press.quantity = qty;
    press.reference = reference;
    press.leg = std::move(*now);
    press.replaces = o.id;
    ExitResult sent;
    try {
      sent = send_exit(trade_id, press);
    } catch (const std::exception& ex) {
      // Nothing of it reached a broker: the leg's intent sends the exit again after a wait.
      VL_WARN("engine", "exit {} of trade {} is off; its replacement was not sent: {}", o.id, short8(trade_id),
              ex.what());
      out.message = ex.what();
      retry_exit_later(trade_id);
      return;
    }
    if (!sent.order) return;  // the leg went out meanwhile
    const TradeOrder& placed = *sent.order;
    VL_INFO("engine", "exit {} of trade {} at {} is off: replaced by {} at {} ({})", o.id, short8(trade_id),
            price_text(o.price), placed.id, price_text(placed.price), placed.status);
    if (placed.status == "rejected") {
      // Exits are one-shot: nothing is sent again on its own, and the leg says so until it is settled.
      // One the rate limit held took nothing: the leg's intent sends it again.
      out.message = placed.message;
      if (!held_by_throttle(placed)) note_exit_refused(trade_id, placed);
      return;
    }
    out.moved = true;
    out.price = placed.price;
  };
  for (const auto& listed : orders) {
    if (!app_priced_exit(listed) || !has_broker_id(listed) || listed.is_synthetic()) continue;
    const bool cancel_asked = replacement_waits(listed);
    if (!listed.is_live_working() && !cancel_asked) continue;
    TradeOrder o = listed.is_live_working() ? e.refresh_order(rt, leg->mode, listed, true) : listed;
    if (cancel_asked) {
      // A cancel this work asked for and no read confirmed: settled only by a read.
      if (o.is_live_working()) {
        out.message = CANCEL_ASKED_AGAIN;
        continue;
      }
      changed = true;
      double reference = replace_from(o);
      o = store_report(o, [&](TradeOrder& row) {
        clear_cancel_mark(row);
        row.raw.erase(WORK_REPLACE_FROM);
      });
      if (o.status == "complete") continue;  // it filled first: the leg is out
      if (const auto m = market_now(); m && *m > 0)
        reference = o.direction == "sell" ? std::min(*m, reference > 0 ? reference : *m) : std::max(*m, reference);
      replace(o, reference);
      continue;
    }
    if (!o.is_live_working()) {
      changed = true;
      touch_beyond_long(o.id, false);
      continue;
    }
    if (cancel_wanted(o)) continue;  // another part of the step wants it off: it is never moved meanwhile
    // A move asked earlier counts once a read shows the order at its price.
    o = read_move(rt, *leg, o);
    out.resting = true;
    out.price = o.price;
    // What the exit is worked from: the last price trading through its limit, or a touch that has
    // stayed beyond it (nothing trades on a quiet strike while nobody takes the limit); the farther.
    std::optional<double> reference;
    if (const auto m = market_now(); m && traded_through(o, *m)) reference = *m;
    const auto side = touch_for(o);
    if (touch_beyond_long(o.id, side && traded_through(o, *side)) &&
        (!reference || (o.direction == "sell" ? *side < *reference : *side > *reference)))
      reference = *side;
    if (!reference) continue;
    out.past = true;
    const double fresh =
        buffered_limit(*reference, leg->segment(), o.direction, tick_for(leg->segment(), contract_of_leg().tick_size));
    if (same_price(fresh, o.price) || !(fresh > 0) || !take_work_step(trade_id)) continue;
    // A move the broker refused, or one no read has confirmed, is not tried again: the order is
    // replaced instead, which a read confirms for any broker. So is a move past the broker's bound
    // on the changes of one order.
    bool replacing =
        move_asked(o).has_value() || o.raw.contains(MODIFY_REFUSED_KEY) || o.raw.contains(OLD_MODIFY_REFUSED_KEY);
    if (!replacing) {
      OrderRequest r = request_for(rt, *leg, o, contract_of_leg());
      r.price = fresh;
      const Json then{{"worked", json_number(o.raw.value("worked", Json()), 0.0) + 1}};
      const MoveRead moved = move_and_confirm(rt, *leg, o, r, then);
      if (moved == MoveRead::held) continue;  // nothing was taken: moved again at the next step
      if (moved == MoveRead::refused) {
        VL_WARN("engine", "exit {} of trade {}: move to {} not taken; it is replaced at the next step", o.id,
                short8(trade_id), price_text(fresh));
        continue;
      }
      replacing = moved == MoveRead::unsupported || moved == MoveRead::unconfirmed;
      if (!replacing) {
        changed = true;
        touch_beyond_long(o.id, false);
        if (moved == MoveRead::off) {
          out.resting = false;
          continue;
        }
        const bool confirmed = moved == MoveRead::moved;
        VL_INFO("engine", "exit {} of trade {} rests past its limit {} at {}: moved to {}{}", o.id, short8(trade_id),
                price_text(o.price), price_text(*reference), price_text(fresh),
                confirmed ? "" : " (not confirmed by a read yet)");
        out.moved = confirmed;
        if (confirmed) out.price = fresh;
        continue;
      }
    }
    // Cancelled, confirmed off by a read, then one new exit for what it left: never two at once. A
    // cancel left unconfirmed keeps the price to replace it from; a later read that finds the order
    // off sends the replacement then.
    const double from = *reference;
    const CancelRead gone =
        cancel_and_confirm(rt, *leg, o, [from](TradeOrder& row) { row.raw[WORK_REPLACE_FROM] = from; });
    changed = true;
    touch_beyond_long(o.id, false);
    if (gone == CancelRead::filled) {
      out.resting = false;
      continue;
    }
    if (gone == CancelRead::working) {
      out.message = CANCEL_ASKED_AGAIN;
      continue;
    }
    VL_INFO("engine", "exit {} of trade {} rested past its limit {} at {}", o.id, short8(trade_id), price_text(o.price),
            price_text(*reference));
    replace(o, *reference);
  }
  if (changed) recompute(trade_id);
  // What rests now, whatever each step above ended in.
  out.resting = false;
  bool worked_before = false;  // it rests at a price the work gave it
  for (const auto& o : stored_orders(trade_id))
    if (app_priced_exit(o) && o.is_live_working() && has_broker_id(o) && !o.is_synthetic()) {
      out.resting = true;
      if (!out.moved) out.price = o.price;
      worked_before = worked_before || o.raw.contains("worked") || o.raw.contains("replaces");
    }
  // A stop crossing or an Exit while it works is told so, as it is while the market is through it.
  out.past = out.past || worked_before;
  if (out.resting) {
    if (out.message.empty())
      out.message =
          out.moved || worked_before ? "The exit is being worked at its new price of " + price_text(out.price) + "."
          : out.past
              ? "The exit rests past its limit and is being worked; it is at " + price_text(out.price) + " for now."
              : EXIT_IN_FLIGHT;
    // The leg says at what price its exit works, for the lines that tell of it.
    const auto held = stored_leg(trade_id);
    const Json said = held ? held->raw.value("exitWork", Json()) : Json();
    if (!said.is_object() || !same_price(json_number(said.value("price", Json()), 0.0), out.price))
      e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
        t.raw["exitWork"] = Json{{"price", out.price}, {"at", now_text()}};
      });
  }
  return out;
}

bool RuntimeEngine::Impl::exit_needs_work(const TradeOrder& o) {
  if (!is_exit_order(o)) return false;
  if (o.is_live_working()) return o.order_type == "LIMIT";
  return replacement_waits(o);
}

void RuntimeEngine::Impl::work_exit_later(const std::string& trade_id, bool notice) {
  const TimePoint now = clock_now(e.clock);
  bool tell = false;  // this crossing is told of the exit at work
  {
    std::lock_guard g(exit_work_mu);
    if (notice) {
      auto it = exit_work_noticed.find(trade_id);
      tell =
          it == exit_work_noticed.end() || now - it->second >= std::chrono::duration<double>(EXIT_WORK_NOTICE_EVERY_S);
    }
    auto& looked = exit_work_looked[trade_id];
    if (!tell && now - looked < std::chrono::duration<double>(EXIT_WORK_LOOK_S)) return;
    looked = now;
  }
  // The leg's step works it, in its turn among the step's other parts: no other job touches the
  // leg's orders meanwhile.
  steps_out(trade_id, [tell](StepsOut& s) {
    s.tell = s.tell || tell;
    return !std::exchange(s.work, true);
  });
  reconcile_later(trade_id);
}

void RuntimeEngine::Impl::step_work(AccountRuntime& rt, const std::string& trade_id, bool replacement_due) {
  bool asked = false, tell = false;
  steps_out(trade_id, [&](StepsOut& s) {
    asked = std::exchange(s.work, false);
    tell = std::exchange(s.tell, false);
    return asked;
  });
  if (!asked && !replacement_due) return;
  const auto leg = stored_leg(trade_id);
  if (!leg || !leg->is_open() || leg->mode == "paper") return;
  WorkedExit worked;
  try {
    worked = work_exit(rt, trade_id);
  } catch (const std::exception& ex) {
    VL_WARN("engine", "working the exit of {}: {}", short8(trade_id), ex.what());
    return;
  }
  if (!worked.resting || !(worked.moved || (tell && worked.past))) return;
  if (tell && worked.past) {
    std::lock_guard g(exit_work_mu);
    exit_work_noticed[trade_id] = clock_now(e.clock);
  }
  e.emit("exit_worked", trade_id);
}

}  // namespace velmora::engine
