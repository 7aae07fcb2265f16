// Exits, added quantity, cancels, Exit All and the manual exit record.

#include "engine/runtime_engine_impl.h"

#include "engine/leg_orders.h"
#include "engine/activity.h"

#include "base/log.h"
#include "engine/paper_adapter.h"
#include "engine/pricing.h"
#include "engine/risk_math.h"
#include "marketdata/contract_master.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <thread>

namespace velmora::engine {

namespace {

// Said in both tools: it names only what every window can do.
constexpr const char* EXIT_UNCONFIRMED =
    "An earlier exit of this position has no confirmed outcome: the broker's answer has not come, and the order "
    "is being looked for at the broker. No second exit was sent; check the broker's order book.";
constexpr const char* ENTRY_UNCONFIRMED =
    "The broker's answer to this entry did not arrive. Check the broker's order book, then mark the order not "
    "placed if it is not there.";
constexpr const char* CANCEL_NOT_CONFIRMED =
    "The broker took the cancel, but the order still reads open there. It stays open here until the broker "
    "confirms the cancel; check your broker order book.";

std::int64_t epoch_s(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- shared tests ----

bool RuntimeEngine::_has_pending_exit(const Trade& t) { return an_exit_works(d_->stored_orders(t.id)); }

bool RuntimeEngine::_has_risk_exit_attempt(const Trade& t) {
  for (const auto& o : d_->stored_orders(t.id))
    if (is_exit_order(o) && o.latches_risk_exit()) return true;
  return false;
}

int RuntimeEngine::exits_running(const std::string& trade_id) const {
  std::lock_guard g(d_->intent_mu);
  auto it = d_->reconcile_posted.find(trade_id);
  return it == d_->reconcile_posted.end() ? 0 : it->second.presses;
}

// ---- protective and working exit orders ----

bool RuntimeEngine::Impl::exit_at_work(AccountRuntime* rt, const Trade& trade, std::string& why) {
  // One exit per leg: while one works, nothing else is sent, so a position is never closed twice.
  // An exit whose outcome is not known yet is looked for once more before the leg is refused.
  bool working = false;
  for (const auto& o : stored_orders(trade.id)) {
    if (!exit_works(o)) continue;
    if (!has_broker_id(o)) {
      const TradeOrder read = rt ? e.refresh_order(*rt, trade.mode, o, true) : o;
      if (!read.is_live_working()) continue;
      if (!has_broker_id(read)) {
        why = EXIT_UNCONFIRMED;
        return true;
      }
    }
    working = true;
  }
  if (working) why = EXIT_IN_FLIGHT;
  return working;
}

RuntimeEngine::Impl::CancelRead RuntimeEngine::Impl::cancel_and_confirm(
    AccountRuntime& rt, const Trade& leg, const TradeOrder& order, const std::function<void(TradeOrder&)>& with_mark) {
  auto judge = [](const TradeOrder& o) { return o.status == "complete" ? CancelRead::filled : CancelRead::off; };
  const auto current = order_of(order.id);
  if (!current || !current->is_live_working()) return current ? judge(*current) : CancelRead::off;
  // Read first: nothing is sent for an order already off.
  TradeOrder read = e.refresh_order(rt, leg.mode, *current, true);
  if (!read.is_live_working()) return judge(read);
  // A cancel asked less than CANCEL_ASK_AGAIN_S ago (in this run or the last: the mark is stored) is
  // not asked again yet, whoever comes back to the order.
  if (!cancel_ask_due(read, clock_now(e.clock))) return CancelRead::working;
  // Marked first: a run that ends during the call asks no sooner after its restart, and the read that
  // finds it cancelled does not take it for a cancel made in the broker's own terminal.
  const TimePoint asking = clock_now(e.clock);
  read = store_report(read, [&](TradeOrder& r) { mark_cancel_asked(r, asking); });
  std::string error;
  try {
    past_throttle("cancel of " + read.id, [&] { rt.adapter(leg.mode)->cancel_order(*read.broker_order_id); });
  } catch (const std::exception& ex) {
    error = ex.what();
  }
  read = e.refresh_order(rt, leg.mode, read, true);
  if (!read.is_live_working()) return judge(read);
  // Stamped: the reconcile step asks again until a read settles it.
  const TimePoint asked_at = clock_now(e.clock);
  store_report(read, [&](TradeOrder& r) {
    r.message = CANCEL_UNCONFIRMED_PREFIX +
                (error.empty() ? "the broker took the cancel, but the order still reads " + r.status : error);
    mark_cancel_asked(r, asked_at);
    if (with_mark) with_mark(r);
  });
  VL_WARN("engine", "{} {} of trade {} may still rest at the broker: its cancel is not confirmed", read.purpose,
          read.id, short8(leg.id));
  return CancelRead::working;
}

// ---- movements ended by other exits ----

void RuntimeEngine::Impl::end_movement(const std::string& trade_id, const std::string& why) {
  std::lock_guard g(moving_mu);
  if (moving.count(trade_id)) moves_ended.try_emplace(trade_id, why);
}

void RuntimeEngine::Impl::end_book_movements(const std::string& book, const std::string& why,
                                             const std::optional<std::vector<std::string>>& keys) {
  std::lock_guard g(moving_mu);
  for (const auto& [id, of] : moving_books) {
    if (of.first != book) continue;
    if (keys && std::find(keys->begin(), keys->end(), of.second) == keys->end()) continue;
    moves_ended.try_emplace(id, why);
  }
}

std::optional<std::string> RuntimeEngine::Impl::movement_ended(const std::string& trade_id) {
  std::lock_guard g(moving_mu);
  auto it = moves_ended.find(trade_id);
  if (it == moves_ended.end()) return std::nullopt;
  return it->second;
}

// ---- exit ----

void RuntimeEngine::Impl::end_movements_for(const std::string& trade_id, const std::string& reason) {
  // Any exit but a movement's own ends a shift or flip of the leg; the global rules square off a
  // whole book, so every movement of that book ends, one whose own exit already closed its leg
  // included (Exit All, the kill switch and the square-off time do the same in `exit_all`; a later
  // retry of one leg ends no movement begun since).
  if (reason == "ROLL" || reason == "FLIP_SIDE" || reason == "FLIP_OPTION") return;
  if (reason.rfind("GLOBAL_", 0) == 0)
    if (auto t = stored_leg(trade_id)) end_book_movements(t->mode, reason);
  end_movement(trade_id, reason);
}

ExitResult RuntimeEngine::exit(const std::string& trade_id, std::optional<std::int64_t> quantity,
                               const std::string& reason, std::optional<double> reference_price, bool confirmed) {
  VL_INFO("engine", "exit requested trade={}", short8(trade_id));
  d_->end_movements_for(trade_id, reason);
  const Impl::ExitRunning running(*d_, trade_id);
  const auto t0 = std::chrono::steady_clock::now();
  struct Finally {
    const std::string& id;
    std::chrono::steady_clock::time_point t0;
    ~Finally() {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      VL_INFO("engine", "exit finished trade={} elapsed={}ms", short8(id), ms);
    }
  } finally{trade_id, t0};
  std::lock_guard op(d_->leg_lock_of(trade_id));
  return d_->exit_locked(trade_id, quantity, reason, reference_price, confirmed);
}

namespace {

// One leg's line of an Exit All answer that asks nothing of the trader.
ExitAllResult::Leg leg_answer(std::string id, bool ok, std::string message) {
  ExitAllResult::Leg l;
  l.trade_id = std::move(id);
  l.ok = ok;
  l.message = std::move(message);
  return l;
}

// The trader's exit of a leg whose earlier order may still land: nothing sent, the orders named.
ExitResult held_over_doubt(const Trade& leg, const std::vector<TradeOrder>& orders) {
  ExitResult held;
  held.needs_confirmation = true;
  held.message = POSITION_CHECK_PENDING_EXIT;
  held.trade = leg;
  for (const auto& o : orders)
    if (json_truthy(o.raw.value(NOT_PLACED_VERDICT_KEY, Json()))) {
      if (!held.doubtful_order.empty()) held.doubtful_order += "; ";
      held.doubtful_order += fmt::format(
          "{} {} {} ({}), order {} recorded as not placed", o.direction == "sell" ? "SELL" : "BUY", o.quantity,
          o.symbol, o.purpose == "entry" ? "entry" : "exit", o.user_order_id.empty() ? o.id : o.user_order_id);
    }
  return held;
}

}  // namespace

std::optional<ExitResult> RuntimeEngine::Impl::judge_exit_doubt(const std::string& trade_id, bool ask, bool look_again,
                                                                Trade& leg, LegRef& derived, bool& over_doubt) {
  // An order of the leg recorded as not placed may still land. The doubt is judged on the leg as the
  // reads before left it (the refresh itself may have given the verdict; the verdict and the check's
  // mark are written under this leg's lock, so they are seen whole or not at all). The trader's own
  // exit then asks; the engine's never waits (a crossed stop left open costs without bound): it looks
  // the doubtful orders up once more (one found is taken back, and an exit found so is this exit),
  // and what still goes out is marked, so a double is raised at the next check.
  over_doubt = false;  // judged anew each time: a doubt gone since the first look marks nothing
  const auto now = stored_leg(trade_id);
  if (!now || now->status != "open" || !position_check_holds_exits(*now)) return std::nullopt;
  if (ask) return held_over_doubt(*now, stored_orders(trade_id));
  if (!look_again) {
    over_doubt = true;
    return std::nullopt;
  }
  look_again_before_exit(*now);
  derived.reset();
  if (auto t = recompute(trade_id, &derived)) leg = std::move(*t);
  const auto after = stored_leg(trade_id);
  over_doubt = after && after->status == "open" && position_check_holds_exits(*after);
  return std::nullopt;
}

ExitResult RuntimeEngine::Impl::exit_locked(const std::string& trade_id, std::optional<std::int64_t> quantity,
                                            const std::string& reason, std::optional<double> reference,
                                            bool confirmed) {
  const bool ask = !confirmed && trader_asked_exit(reason);
  // The held leg itself, uncopied; a leg outside the working set is read from the ledger.
  const LegRef held = book->leg(trade_id);
  const auto read = held ? std::nullopt : e.ledger.get_trade(trade_id);
  if (!held && !read) throw EngineError(POSITION_NOT_FOUND);
  const Trade& stored = held ? held->trade : *read;
  if (stored.verification_pending()) throw EngineError(VERIFICATION_PENDING_EXIT);
  LegRef derived;  // the held snapshot whose own leg `leg` is, while it is
  Trade leg = refresh_leg(stored, true, &derived);
  auto rt = account(leg.account_key);
  bool over_doubt = false;
  if (auto held_back = judge_exit_doubt(trade_id, ask, true, leg, derived, over_doubt)) return *held_back;
  if (!leg.is_open()) {
    if (rt) e._cancel_terminal_orders(*rt, leg);
    return already_out(leg);
  }
  // A whole exit over a part exit at work takes the whole leg: the part gives way, whoever pressed.
  const ExitCover cover = live_exit_cover(stored_orders(trade_id));
  if (cover.works() && (quantity || cover.covers(leg.open_quantity))) {
    std::string why;
    if (exit_at_work(rt.get(), leg, why)) {
      // An exit the engine priced is worked rather than refused: moved (or replaced) when the
      // market has traded through its limit, and the caller told at what price it works.
      WorkedExit worked;
      bool refused = true;
      if (rt && leg.mode != "paper" && why == EXIT_IN_FLIGHT) {
        worked = work_exit(*rt, trade_id);
        if (!worked.resting) {
          // It ended (filled, or went off) under the work's read, or the exit at work is one the
          // trader priced: decide afresh on what is left.
          derived.reset();
          if (auto t = recompute(trade_id, &derived)) leg = std::move(*t);
          if (!leg.is_open()) return already_out(leg);
          why.clear();
          refused = exit_at_work(rt.get(), leg, why);
        }
      }
      if (worked.resting || refused) {
        ExitResult r;
        r.message = worked.resting ? worked.message : why;
        r.in_flight = true;
        r.worked = worked.resting;
        if (auto t = stored_leg(trade_id)) leg = std::move(*t);
        r.trade = leg;
        return r;
      }
    }
    derived.reset();
    if (auto t = recompute(trade_id, &derived)) leg = std::move(*t);
    if (!leg.is_open()) return already_out(leg);
  }
  if (!rt) throw EngineError(SESSION_NOT_READY);
  if ((quantity ? std::min(*quantity, leg.open_quantity) : leg.open_quantity) <= 0) return already_out(leg);
  // A part exit the step still owes (the rate limit held it) goes with this part: asked again for
  // this press's quantity alone, the intent would forget it.
  if (quantity)
    if (const auto owed = exit_intent(trade_id); owed && owed->kind() == ExitKind::part_exit && owed->owed() > 0)
      quantity = *quantity + owed->owed();
  // The press is judged; the leg's step sends what it asks.
  ExitPress press;
  press.reason = reason;
  press.quantity = quantity;
  press.reference = reference;
  press.confirmed = confirmed;
  press.leg = std::move(leg);
  press.derived = std::move(derived);
  reconcile_leg(trade_id, &press);
  if (press.answer) return std::move(*press.answer);
  return already_out(stored_leg(trade_id).value_or(Trade{}));
}

TradeOrder RuntimeEngine::Impl::place_exit_order(AccountRuntime& rt, const Trade& leg,
                                                 const marketdata::Contract& contract, std::int64_t qty, bool closing,
                                                 const std::string& reason, double reference,
                                                 const std::string& replaces, const ExitPlanChange& plan) {
  TradeOrder o;
  o.id = new_id();
  o.trade_id = leg.id;
  o.account_key = leg.account_key;
  o.purpose = closing ? "exit" : "partial_exit";
  o.user_order_id = o.purpose + "-" + short8(leg.id) + "-" + std::to_string(epoch_s(clock_now(e.clock)));
  o.symbol = leg.symbol;
  o.exchange = leg.exchange;
  o.token = leg.token;
  o.direction = leg.direction == "sell" ? "buy" : "sell";
  o.quantity = qty;
  o.product_type = leg.product_type;
  if (leg.mode == "paper") {
    o.order_type = "MARKET";
    o.price = reference;
  } else {
    o.order_type = "LIMIT";
    o.price = reference > 0
                  ? buffered_limit(reference, leg.segment(), o.direction, tick_for(leg.segment(), contract.tick_size))
                  : 0.0;
  }
  o.status = "created";
  o.placed_at = now_text();
  o.raw["reason"] = reason;
  o.raw["reference_price"] = reference;
  if (!replaces.empty()) o.raw["replaces"] = replaces;
  o.raw["qty_in_lots"] = json_truthy(leg.raw.value("qty_in_lots", Json()));
  o.raw["lot_size"] = leg.lot_size();
  o.raw["broker_lot_qty"] = json_number(leg.raw.value("broker_lot_qty", Json()), 0.0);
  o.raw["client_order_id"] = make_client_order_id();
  if (leg.mode != "paper" && !(reference > 0)) {
    o.status = "rejected";
    o.message = NO_FRESH_PRICE;
    o.broker_order_id = "failed-" + short8(o.id);
    persist([&] { e.ledger.save_order(LedgerWriteKey{}, o); });
    return o;
  }
  // What the leg is being exited for goes down in the same commit as the exit's row, before the send:
  // a restart finds both, and the step carries the intent out.
  const OrderRequest request = request_for(rt, leg, o, contract);
  return place_leg_order(rt, leg, std::move(o), request, &plan, [&](TradeOrder& sent) {
    if (leg.mode != "paper" && sent.is_live_working() && has_broker_id(sent))
      sent = e.refresh_order(rt, leg.mode, sent, true);
    if (sent.status != "rejected")
      if (const auto held = stored_leg(leg.id);
          held && (held->raw.contains(EXIT_REFUSED_KEY) || held->raw.contains(HEDGE_KEPT_KEY) ||
                   book_rule_retry_note(*held))) {
        // An exit works again: the refused one's alarm is settled, and a kept hedge is on its way out.
        e.ledger.update_trade(LedgerWriteKey{}, leg.id, [](Trade& t) {
          if (book_rule_retry_note(t)) t.raw.erase("riskExitRefusal");
          t.raw.erase(EXIT_REFUSED_KEY);
          t.raw.erase(HEDGE_KEPT_KEY);
        });
        e.emit("status_reconcile", leg.id);
      }
  });
}

ExitResult RuntimeEngine::half_exit(const std::string& trade_id) {
  auto t = d_->stored_leg(trade_id);
  if (!t) throw EngineError(POSITION_NOT_FOUND);
  return exit(trade_id, half_quantity(t->open_quantity, t->lot_size()), "HALF_EXIT");
}

ExitResult RuntimeEngine::exit_lots(const std::string& trade_id, std::int64_t lots) {
  auto t = d_->stored_leg(trade_id);
  if (!t) throw EngineError(POSITION_NOT_FOUND);
  // More than the open quantity is cut to it, so a product too large to hold means all of it.
  std::int64_t qty = 0;
  if (__builtin_mul_overflow(std::max<std::int64_t>(1, lots), std::max<std::int64_t>(1, t->lot_size()), &qty))
    qty = std::numeric_limits<std::int64_t>::max();
  return exit(trade_id, qty, "PARTIAL_EXIT");
}

// ---- added quantity ----

AddResult RuntimeEngine::add_quantity(const std::string& trade_id, std::int64_t lots) {
  d_->assert_kill_switch_open();
  auto leg = d_->stored_leg(trade_id);
  if (!leg || !leg->is_open()) throw EngineError("This position is not open.");
  auto rt = d_->account(leg->account_key);
  if (!rt) throw EngineError(SESSION_NOT_READY);
  if (!Impl::live_of(*rt) && !(leg->mode == "paper" && paper_without_connection.load()))
    throw EngineError("Connect " + (rt->label.empty() ? rt->account_key : rt->label) +
                      " on the Brokers page before adding quantity. Forward Testing needs a live broker session too.");
  const marketdata::Contract contract = d_->contract_for_trade(*rt, *leg);
  {
    marketdata::Contract sized = contract;
    sized.lot_size = leg->lot_size();
    if (auto refusal = entry_quantity_refusal(lots, sized)) return AddResult{false, *refusal, leg};
  }
  // The wait for a price runs before the leg's operation lock: nothing waits on this leg meanwhile.
  const auto price = price_for_new_position(*rt, contract, SUBSCRIBE_SETTLE_S);
  if (!price) return AddResult{false, NO_FRESH_PRICE, leg};
  std::lock_guard op(d_->leg_lock_of(trade_id));
  leg = d_->stored_leg(trade_id);
  if (!leg || !leg->is_open()) throw EngineError("This position is not open.");
  // No further entry order while an earlier one of this leg has no confirmed outcome.
  for (const auto& o : d_->stored_orders(trade_id)) {
    if (o.purpose != "entry" || !o.is_live_working() || has_broker_id(o)) continue;
    const TradeOrder read = refresh_order(*rt, leg->mode, o, true);
    if (read.is_live_working() && !has_broker_id(read)) return AddResult{false, ENTRY_UNCONFIRMED, leg};
  }
  const std::int64_t qty = std::max<std::int64_t>(1, lots) * leg->lot_size();
  // Cut at the freeze limit like every other entry.
  const auto chunks = split_for_freeze(qty, freeze_limit(contract), leg->lot_size());
  const std::string base_id = "add-qty-" + short8(trade_id) + "-" + std::to_string(epoch_s(clock_now(clock)));
  std::vector<TradeOrder> sent;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    TradeOrder o;
    o.id = new_id();
    o.trade_id = trade_id;
    o.account_key = leg->account_key;
    o.user_order_id = chunks.size() > 1 ? base_id + "-" + std::to_string(i + 1) : base_id;
    o.symbol = leg->symbol;
    o.exchange = leg->exchange;
    o.token = leg->token;
    o.direction = leg->direction;
    o.quantity = chunks[i];
    o.product_type = leg->product_type;
    if (leg->mode == "paper") {
      o.order_type = "MARKET";
      o.price = *price;
    } else {
      o.order_type = "LIMIT";
      o.price = buffered_limit(*price, leg->segment(), leg->direction, tick_for(leg->segment(), contract.tick_size));
    }
    o.purpose = "entry";
    o.status = "created";
    o.placed_at = d_->now_text();
    o.raw["reference_price"] = *price;
    o.raw["qty_in_lots"] = json_truthy(leg->raw.value("qty_in_lots", Json()));
    o.raw["lot_size"] = leg->lot_size();
    o.raw["broker_lot_qty"] = json_number(leg->raw.value("broker_lot_qty", Json()), 0.0);
    o.raw["freeze_chunk"] = chunks.size() > 1 ? std::to_string(i + 1) + "/" + std::to_string(chunks.size()) : "";
    o.raw["client_order_id"] = make_client_order_id();
    d_->mark_about_to_send(o);
    {
      const Impl::SendingHold hold(*d_, o.id);
      d_->persist([&] { ledger.save_order(LedgerWriteKey{}, o); });
      o = d_->send(*rt, leg->mode, *leg, o, d_->request_for(*rt, *leg, o, contract), true);
    }
    if (leg->mode != "paper" && o.is_live_working() && o.broker_order_id) o = refresh_order(*rt, leg->mode, o, true);
    sent.push_back(o);
    if (o.status == "rejected") break;
  }
  auto t = d_->recompute(trade_id);
  emit("entry_ack", trade_id);
  const auto refused =
      std::find_if(sent.begin(), sent.end(), [](const TradeOrder& o) { return o.status == "rejected"; });
  for (const auto& o : sent)
    if (o.status != "rejected") d_->schedule_followups("entry", rt->account_key, leg->mode, trade_id, o.id);
  if (refused != sent.end()) return AddResult{false, refused->message, t};
  return AddResult{true, "", t};
}

// ---- cancel ----

CancelResult RuntimeEngine::cancel(const std::string& trade_id) {
  std::lock_guard op(d_->leg_lock_of(trade_id));
  auto leg = d_->stored_leg(trade_id);
  if (!leg) throw EngineError(POSITION_NOT_FOUND);
  bool filled_before = false;  // an entry order had already been read filled
  std::vector<TradeOrder> entries;
  for (const auto& o : d_->stored_orders(trade_id)) {
    if (o.purpose != "entry") continue;
    filled_before = filled_before || o.status == "complete";
    if (o.is_live_working()) entries.push_back(o);
  }
  const bool working = !entries.empty();  // an entry order was still working when the press came
  bool cancelled = false;                 // a read confirmed an entry order off
  bool filled = false;                    // an order the press was for had filled whole before the cancel took it
  bool rest_working = false;              // a cancel was asked and no read has confirmed it
  if (working) {
    if (!d_->account(leg->account_key) && std::ranges::any_of(entries, at_a_broker))
      throw EngineError(SESSION_NOT_READY);
    // Stored before any broker call, so a run that ends inside the press still cancels them. A
    // part-filled entry's rest is cancelled too. The cancel counts only once a read says the order is
    // off; a broker may carry it out later (the step asks again until a read settles it), and a fill
    // that comes first still counts.
    d_->want_cancels(trade_id, entries, "");
    const auto reads = d_->cancel_press(trade_id);
    for (const auto& o : entries) {
      const auto now = d_->order_of(o.id).value_or(o);
      // Its answer never came and the lookup found nothing yet: nothing is said about it.
      if (now.is_live_working() && !has_broker_id(now)) {
        auto t = d_->recompute(trade_id);
        return CancelResult{false, false, ENTRY_UNCONFIRMED, t};
      }
      const auto read = reads.find(o.id);
      if (read == reads.end()) {
        // Another read settled it between the press and its cancel: judged as that read left it.
        if (!now.is_live_working()) {
          filled |= now.status == "complete";
          cancelled |= now.status != "complete";
        }
        continue;
      }
      cancelled |= read->second == Impl::CancelRead::off;
      filled |= read->second == Impl::CancelRead::filled;
      rest_working |= read->second == Impl::CancelRead::working;
    }
  }
  auto t = d_->recompute(trade_id);
  CancelResult out;
  out.trade = t;
  std::int64_t entered = 0;
  for (const auto& o : d_->stored_orders(trade_id))
    if (o.purpose == "entry") entered += std::max<std::int64_t>(0, o.filled_qty);
  out.filled_quantity = t && t->open_quantity > 0 ? t->open_quantity : entered;
  const std::string open_part =
      out.filled_quantity > 0 ? " " + std::to_string(out.filled_quantity) + " of it filled and is open." : "";
  if (rest_working) {
    out.rest_working = true;
    out.message = std::string("Nothing is cancelled yet: the broker has not confirmed the cancel, so the ") +
                  (out.filled_quantity > 0 ? "rest of the entry" : "entry") +
                  " still works there and may fill. The cancel is asked again until the broker confirms it; check "
                  "your broker order book." +
                  open_part;
    return out;
  }
  if (cancelled) {
    out.ok = true;
    if (out.filled_quantity > 0)
      out.message = "The rest of the entry was cancelled;" + open_part;
    emit("cancelled", trade_id);
    return out;
  }
  // Nothing was left to cancel because the entry had filled: the position is open, nothing cancelled.
  if (filled || (!working && filled_before)) {
    out.already_terminal = true;
    out.filled = true;
    out.message = "The order had already filled.";
    return out;
  }
  // Nothing was working: nothing was cancelled now, and no line says it was.
  out.ok = true;
  out.already_terminal = !working;
  return out;
}

// ---- Exit All ----

void RuntimeEngine::Impl::clear_global_lock_trail() {
  std::lock_guard g(settings_mu);
  settings = store.update([](AppSettings& s) {
    auto& gs = s.global_settings;
    gs.lock_first_lock = gs.lock_first_profit = gs.lock_second_lock = gs.lock_second_profit = 0.0;
    for (const char* book : {"live", "paper"}) {
      auto& st = s.global_risk_state[book];
      if (st.is_object()) {
        st.erase("lockTrail");
        if (st.empty()) st = nullptr;
      }
    }
  });
}

RuntimeEngine::Impl::SquareOffHold::SquareOffHold(Impl& impl, std::string book,
                                                  std::optional<std::vector<std::string>> account_keys)
    : d_(impl) {
  std::lock_guard g(d_.square_off_mu);
  it_ = d_.square_offs_running.insert(d_.square_offs_running.end(),
                                      SquareOffScope{std::move(book), std::move(account_keys)});
}

RuntimeEngine::Impl::SquareOffHold::~SquareOffHold() {
  std::lock_guard g(d_.square_off_mu);
  d_.square_offs_running.erase(it_);
}

bool RuntimeEngine::Impl::held_by_square_off(const Trade& leg) {
  std::lock_guard g(square_off_mu);
  for (const auto& s : square_offs_running)
    if (s.book == leg.mode && (!s.account_keys || std::find(s.account_keys->begin(), s.account_keys->end(),
                                                            leg.account_key) != s.account_keys->end()))
      return true;
  return false;
}

bool RuntimeEngine::Impl::sold_legs_go_first(const Trade& leg, const engine::ExitIntent& intent) {
  if (leg.direction != "buy" || !squares_off(intent.kind())) return false;
  return hedge_hold(leg, /*untried=*/true).has_value();
}

std::optional<RuntimeEngine::Impl::HedgeHold> RuntimeEngine::Impl::hedge_hold(const Trade& bought, bool untried) {
  if (bought.direction != "buy") return std::nullopt;
  for (const auto& s : book->held(bought.mode, {"open"})) {
    const Trade& t = s->trade;
    if (t.direction != "sell" || t.account_key != bought.account_key || t.app_type != bought.app_type || !t.is_open())
      continue;
    HedgeHold hold{t.id, t.symbol, "unanswered", ""};
    {
      // Its exit is on its way to the broker now.
      std::lock_guard g(reads_mu);
      for (const auto& o : s->orders)
        if (is_exit_order(o) && sending.count(o.id)) return hold;
    }
    // An exit works that the broker has not answered (no order id of its own yet): it may not stand.
    for (const auto& o : s->orders)
      if (is_exit_order(o) && o.is_live_working() && !has_broker_id(o)) {
        hold.words = o.message;
        return hold;
      }
    // Given an order id, but no read of the broker's book has shown it taken yet: the broker may still
    // refuse it there (its margin check), and the leg stays short.
    for (const auto& o : s->orders)
      if (exit_works(o) && first_read(o) != FirstRead::taken) return hold;
    if (an_exit_works(s->orders)) continue;  // taken by the broker: the hedge may go
    // The broker's latest read holds none of it short (bought back there, squared off by the broker):
    // nothing is sold there for the hedge to cover, and no exit of it could go.
    if (const auto room = exit_room(t); room && *room <= 0) continue;
    const auto theirs = s->exit_intent ? intent_of(t) : std::nullopt;
    const bool squaring = theirs && squares_off(theirs->kind());
    // A square-off's exit not tried yet (after a restart, or one that stopped short of sending it), or
    // tried again after it failed short of a broker: either way it did not go out.
    if (squaring && !theirs->exit_sent && !theirs->retry_at) {
      if (untried) {
        hold.why = "not_sent";
        return hold;
      }
    } else if (squaring && theirs->retry_at) {
      hold.why = "not_sent";
      return hold;
    }
    // Its last exit recorded as not placed may still land, and the leg is short until it does: held from
    // the verdict itself, before the leg's own step writes what it makes of it.
    const auto last_exit = std::find_if(s->orders.rbegin(), s->orders.rend(), is_exit_order);
    if (last_exit != s->orders.rend() && json_truthy(last_exit->raw.value(NOT_PLACED_VERDICT_KEY, Json()))) {
      hold.words = last_exit->message;
      return hold;
    }
    // Its last exit refused by a read of the broker's book: held from the read itself, before the leg's
    // own step marks the refusal. One the rate limit held goes again from its intent.
    if (last_exit != s->orders.rend() && last_exit->status == "rejected" && !held_by_throttle(*last_exit) &&
        !t.raw.contains(EXIT_REFUSED_KEY)) {
      hold.words = last_exit->message;
      hold.why = hold.words == NO_FRESH_PRICE || json_truthy(last_exit->raw.value("rejectedBeforeBroker", Json()))
                     ? "not_sent"
                     : "refused";
      return hold;
    }
    // Its exit refused (or held for the trader's word), standing while the sold leg is open.
    const Json refused = t.raw.value(EXIT_REFUSED_KEY, Json());
    if (!refused.is_object()) continue;
    hold.words = json_text(refused.value("message", Json()));
    // Recorded as not placed (its answer never came): it may still land.
    if (json_truthy(refused.value(EXIT_NOT_PLACED_NOTE, Json()))) {
      hold.why = "unanswered";
    } else {
      const std::string order_id = json_text(refused.value("orderId", Json()));
      const auto o = std::find_if(s->orders.begin(), s->orders.end(),
                                  [&](const TradeOrder& x) { return x.id == order_id; });
      const bool before_broker = hold.words == NO_FRESH_PRICE ||
                                 (o != s->orders.end() && json_truthy(o->raw.value("rejectedBeforeBroker", Json())));
      hold.why = before_broker ? "not_sent" : "refused";
    }
    return hold;
  }
  return std::nullopt;
}

void RuntimeEngine::Impl::await_sold_exit_reads(const Trade& bought, std::chrono::steady_clock::time_point until) {
  if (bought.direction != "buy") return;
  auto unread = [&] {
    std::vector<Trade> legs;
    for (const auto& s : book->held(bought.mode, {"open"})) {
      const Trade& t = s->trade;
      if (t.direction != "sell" || t.account_key != bought.account_key || t.app_type != bought.app_type ||
          !t.is_open())
        continue;
      if (std::ranges::any_of(s->orders, [&](const TradeOrder& o) {
            return exit_works(o) && has_broker_id(o) && first_read(o) == FirstRead::unread;
          }))
        legs.push_back(t);
    }
    return legs;
  };
  for (auto legs = unread(); !legs.empty(); legs = unread()) {
    for (const auto& t : legs) {
      try {
        e._refresh_trade_orders(t, true);
      } catch (const std::exception& ex) {
        VL_WARN("engine", "reading the exit of sold leg {} failed: {}", short8(t.id), ex.what());
      }
    }
    if (unread().empty() || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(EXIT_ALL_READ_EVERY_S));
  }
}

void RuntimeEngine::Impl::note_hedge_kept(const std::string& trade_id, const HedgeHold& hold) {
  bool told = false;
  try {
    e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
      const Json before = t.raw.value(HEDGE_KEPT_KEY, Json());
      // Told once for a sold leg and a reason; a standing mark keeps its first moment.
      told = !before.is_object() || json_text(before.value("soldLeg", Json())) != hold.sold_leg ||
             json_text(before.value("why", Json())) != hold.why;
      if (!told) return;
      t.raw[HEDGE_KEPT_KEY] = Json{{"soldLeg", hold.sold_leg},
                                   {"soldSymbol", hold.sold_symbol},
                                   {"why", hold.why},
                                   {"words", hold.words},
                                   {"at", now_text()}};
    });
  } catch (const std::exception& ex) {
    VL_WARN("engine", "the kept hedge {} was not marked: {}", short8(trade_id), ex.what());
    return;
  }
  if (!told) return;
  VL_WARN("engine", "trade {} kept as the hedge of sold leg {} ({}{}{})", short8(trade_id), short8(hold.sold_leg),
          hold.why, hold.words.empty() ? "" : ": ", hold.words);
  e.emit("hedge_kept", trade_id);
}

void RuntimeEngine::Impl::keep_square_off(const std::string& trade_id, const std::string& reason) {
  if (const auto held = exit_intent(trade_id); held && squares_off(held->kind())) return;
  try {
    // Stored over a doubt about an earlier order of the leg too: once it may go, its step asks the
    // trader about that order rather than leaving the leg with nothing to exit it.
    note_exit_intents({trade_id}, reason, /*spare_doubt=*/false);
  } catch (const std::exception& ex) {
    VL_WARN("engine", "the kept hedge {} carries no square-off: {}", short8(trade_id), ex.what());
  }
}

void RuntimeEngine::Impl::clear_hedge_kept(const std::string& trade_id) {
  const auto leg = stored_leg(trade_id);
  if (!leg || !leg->raw.contains(HEDGE_KEPT_KEY)) return;
  try {
    e.ledger.update_trade(LedgerWriteKey{}, trade_id, [](Trade& t) { t.raw.erase(HEDGE_KEPT_KEY); });
  } catch (const std::exception& ex) {
    VL_WARN("engine", "the kept hedge mark of {} was not cleared: {}", short8(trade_id), ex.what());
    return;
  }
  e.emit("status_reconcile", trade_id);
}

std::uint64_t RuntimeEngine::square_offs_begun(const std::string& book) const {
  return (book == "live" ? d_->square_offs_live : d_->square_offs_paper).load();
}

std::string RuntimeEngine::Impl::cancel_entry_rest(const std::string& trade_id) {
  auto leg = stored_leg(trade_id);
  if (!leg || leg->status != "open") return {};
  std::vector<TradeOrder> resting;
  for (const auto& o : stored_orders(trade_id))
    if (o.purpose == "entry" && o.is_live_working()) resting.push_back(o);
  if (resting.empty()) return {};
  want_cancels(trade_id, resting, "Cancelled by the square-off of its position.");
  const auto reads = cancel_press(trade_id);
  const bool doubt = std::ranges::any_of(resting, [&](const TradeOrder& o) {
    const auto read = reads.find(o.id);
    return read == reads.end() ? order_of(o.id).value_or(o).is_live_working() : read->second == CancelRead::working;
  });
  if (!doubt) return {};
  return "The rest of its entry may still rest at the broker: its cancel is not confirmed, and a fill would open the "
         "position again. The cancel is asked again until the broker confirms it, and a fill is exited with the leg.";
}

ExitAllResult::Leg RuntimeEngine::Impl::square_off_leg(const std::string& id, const std::string& reason,
                                                       bool ask_over_doubt) {
  try {
    std::lock_guard op(leg_lock_of(id));
    // The whole leg goes: the reconcile step holds it to that (a rest whose cancel is not confirmed
    // yet is asked again, and a fill of it is exited). It is stored on the leg before the first
    // cancel the square-off makes (the rest of its entry, a part exit, a parked order); with nothing
    // working, its exit's own commit carries it (Exit All's press stored it on its scope already).
    const bool had_intent = exit_intent(id).has_value();
    if (const auto leg = stored_leg(id); leg && leg->status == "open") {
      if (anything_works(stored_orders(id))) note_exit_intent(id, reason);
    }
    // The entry's rest goes first: cancelled after the exit, a fill in between would open the leg again.
    const std::string entry_doubt = cancel_entry_rest(id);
    ExitResult r = e.exit(id, std::nullopt, reason, std::nullopt, !ask_over_doubt);
    // Nothing went: the trader is asked, and the reconcile step does not exit the leg for them.
    if (r.needs_confirmation && !had_intent) drop_exit_intent(id);
    bool ok = r.ok || r.worked;  // an exit the engine works is this leg being exited
    std::string message = r.message;
    if (r.in_flight && !r.needs_confirmation) {
      // A part exit at work gives way to one exit for the whole leg: the step sends it.
      ExitPress press;
      press.reason = reason;
      press.confirmed = !ask_over_doubt;
      {
        const ExitRunning running(*this, id);
        reconcile_leg(id, &press);
      }
      if (press.answer) {
        r = std::move(*press.answer);
        ok = r.ok || r.worked;
        message = r.message;
      }
    }
    if (!entry_doubt.empty()) {
      ok = false;
      message = message.empty() ? entry_doubt : message + " " + entry_doubt;
    }
    return ExitAllResult::Leg{id, ok, message, r.needs_confirmation, r.doubtful_order,
                              r.already_terminal && !r.in_flight, {}};
  } catch (const std::exception& ex) {
    return leg_answer(id, false, ex.what());
  }
}

ExitAllResult RuntimeEngine::exit_confirmed(const std::vector<std::string>& trade_ids, const std::string& reason) {
  ExitAllResult out;
  out.requested = static_cast<int>(trade_ids.size());
  for (const auto& id : trade_ids) out.results.push_back(d_->square_off_leg(id, reason, /*ask_over_doubt=*/false));
  return out;
}

ExitAllResult RuntimeEngine::exit_all(const std::string& book, std::optional<std::string> side,
                                      const std::string& reason, std::optional<std::vector<std::string>> keys,
                                      bool ask_over_doubt) {
  // Entries of this book still being placed are waited for (bounded), so what they open is exited
  // too; any still out after the wait, or that opened nothing to exit, is named in the results.
  auto chosen = [&](const std::string& account) {
    return !keys || std::find(keys->begin(), keys->end(), account) != keys->end();
  };
  auto of_side = [&](const Trade& t) {
    return !side || side->empty() || *side == "ALL" || json_text(t.raw.value("option_type", Json())) == *side;
  };
  // While it runs, the steps of its legs send nothing for their intents: it sends each leg's exit in
  // its order, sold legs first.
  const Impl::SquareOffHold hold(*d_, book, keys);
  // Under the kill switch an entry that has not reached its send yet never goes: only those already
  // sending are waited for.
  const bool kill_switch = kill_switch_active();
  const auto pressed = std::chrono::steady_clock::now();
  std::set<std::uint64_t> awaited;
  {
    std::unique_lock g(d_->placing_mu);
    // Counted under the placements' lock: an entry handed the count before it moved is either
    // among the awaited placements or refused.
    if (!side || side->empty() || *side == "ALL") ++(book == "live" ? d_->square_offs_live : d_->square_offs_paper);
    for (const auto& [serial, p] : d_->placing)
      if (p.book == book && chosen(p.account_key) && (!kill_switch || !p.trade_id.empty())) awaited.insert(serial);
  }
  // The square-off's legs: those in play now and those the awaited entries write. Each is looked at
  // again until the end, so one whose fill is read meanwhile is exited, not passed over; an entry
  // pressed after this began is not among them.
  std::set<std::string> scope;
  for (const auto& t : d_->tool_legs(book, {"opening", "open"}))
    if (chosen(t.account_key) && of_side(t)) scope.insert(t.id);
  // The awaited placements still out (when asked for), their legs added to the scope; returns the
  // legs whose placement is still out.
  auto placements = [&](std::vector<Impl::Placement>* still_out) {
    std::set<std::string> placing_legs;
    std::lock_guard g(d_->placing_mu);
    for (const auto serial : awaited)
      if (auto it = d_->placing.find(serial); it != d_->placing.end()) {
        if (still_out) still_out->push_back(it->second);
        if (!it->second.trade_id.empty()) scope.insert(it->second.trade_id);
      } else if (auto done = d_->placed_legs.find(serial); done != d_->placed_legs.end()) {
        scope.insert(done->second);
      }
    for (const auto& [serial, p] : d_->placing)
      if (!p.trade_id.empty()) placing_legs.insert(p.trade_id);
    return placing_legs;
  };
  // A shift or flip whose own exit already closed its leg is not among the legs: it must not enter
  // again after the square-off either.
  d_->end_book_movements(book, reason, keys);
  std::map<std::string, ExitAllResult::Leg> by_id;  // the legs exited, with their answers
  std::vector<std::string> answered;                // in the order they were exited
  // Sold legs first (they carry the margin), then bought ones. Within a group every account runs on
  // its own worker, its legs one after another, so the square-off takes about the slowest account.
  auto exit_legs = [&](const std::vector<Trade>& legs) {
    for (const char* direction : {"sell", "buy"}) {
      std::map<std::string, std::vector<std::string>> per_account;
      for (const auto& t : legs)
        if ((t.direction == "sell") == (std::string_view(direction) == "sell")) {
          per_account[t.account_key].push_back(t.id);
          answered.push_back(t.id);
          by_id[t.id] = leg_answer(t.id, false, "");
        }
      // Bought legs go only once their account's sold legs' exits are taken: read at the broker working or
      // filled, not only given an id, each account waiting for its own reads (bounded). A sold leg whose
      // exit was refused, is still unread or unanswered, or did not go out keeps them open as its hedge.
      const bool bought = std::string_view(direction) == "buy";
      const auto reads_until =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(d_->first_read_wait_s));
      // The sold group's answers, for the accounts' workers to word a kept hedge by.
      const auto sold_answers = std::make_shared<const std::map<std::string, ExitAllResult::Leg>>(by_id);
      auto keep_or_exit = [this, &reason, ask_over_doubt, sold_answers](const std::string& id) {
        const auto leg = d_->stored_leg(id);
        auto hold = leg ? d_->hedge_hold(*leg, /*untried=*/true) : std::nullopt;
        if (!hold) return d_->square_off_leg(id, reason, ask_over_doubt);
        if (const auto sold = sold_answers->find(hold->sold_leg); sold != sold_answers->end()) {
          if (sold->second.needs_confirmation)
            hold->why = "asked";
          else if (hold->why == "not_sent" && hold->words.empty())
            hold->words = sold->second.message;  // what stopped its exit short of the broker
        }
        // The square-off stays on the kept leg (one whose entry filled while it ran carries none yet):
        // its step sends the exit once no sold leg keeps it.
        d_->keep_square_off(id, reason);
        d_->note_hedge_kept(id, *hold);
        ExitAllResult::Leg kept = leg_answer(id, false, "");
        if (const auto marked = d_->stored_leg(id)) kept.message = leg->symbol + " was " + hedge_kept_words(*marked);
        kept.hedge_of = hold->sold_leg;
        return kept;
      };
      std::vector<std::future<std::vector<ExitAllResult::Leg>>> tasks;
      std::vector<std::vector<std::string>> task_ids;
      for (auto& [key, ids] : per_account) {
        if (ids.empty()) continue;
        auto run = [this, &reason, ids, ask_over_doubt, bought, reads_until, keep_or_exit] {
          std::vector<ExitAllResult::Leg> out;
          for (const auto& id : ids) {
            if (!bought) {
              out.push_back(d_->square_off_leg(id, reason, ask_over_doubt));
              continue;
            }
            if (const auto leg = d_->stored_leg(id)) d_->await_sold_exit_reads(*leg, reads_until);
            out.push_back(keep_or_exit(id));
          }
          return out;
        };
        if (d_->placement->on_worker()) {
          for (auto& l : run()) by_id[l.trade_id] = l;
        } else {
          tasks.push_back(d_->placement->submit(run));
          task_ids.push_back(ids);
        }
      }
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        try {
          for (auto& l : tasks[i].get()) by_id[l.trade_id] = l;
        } catch (const std::exception& ex) {
          for (const auto& id : task_ids[i]) by_id[id] = leg_answer(id, false, ex.what());
        }
      }
    }
  };
  // Every open leg of the square-off not exited yet.
  auto sweep_open = [&] {
    std::vector<Trade> fresh;
    for (auto& t : d_->open_legs(book))
      if (scope.count(t.id) && !by_id.count(t.id) && chosen(t.account_key) && of_side(t)) fresh.push_back(std::move(t));
    exit_legs(fresh);
  };
  // What the press asked is stored on every open leg of the scope, in one commit, before anything of
  // them is touched: a run that ends inside the square-off leaves it there, and the restart carries
  // it out.
  {
    std::vector<std::string> open_ids;
    for (const auto& t : d_->open_legs(book))
      if (scope.count(t.id)) open_ids.push_back(t.id);
    if (!open_ids.empty()) {
      try {
        d_->note_exit_intents(open_ids, reason, ask_over_doubt);
      } catch (const std::exception& ex) {
        VL_WARN("engine", "exit all: storing the press on its legs failed: {}", ex.what());
      }
    }
  }
  // Exits first: the legs open at the press go out at once, never held while entries are on their way.
  placements(nullptr);
  sweep_open();
  // Then the entries still being placed are waited for (bounded), and what they opened is exited.
  {
    std::unique_lock g(d_->placing_mu);
    const auto until = pressed + std::chrono::duration<double>(d_->exit_all_wait_s);
    d_->placing_cv.wait_until(g, until, [&] {
      for (const auto serial : awaited)
        if (d_->placing.count(serial)) return false;
      return true;
    });
  }
  placements(nullptr);
  sweep_open();
  // Legs whose entry went out but whose fill has not been read: their entries are read afresh (reads
  // made after the press) until the same wait ends, and each that reads filled is exited at once.
  // One that has not filled by then is named with what it waits for, never passed over. An entry the
  // trader priced may rest for long: it is not waited for.
  auto market_priced = [this](const std::string& id) {
    for (const auto& o : d_->stored_orders(id))
      if (o.purpose == "entry" && o.is_live_working() &&
          json_text(o.raw.value("requested_order_type", Json())) == "MARKET")
        return true;
    return false;
  };
  const auto until = pressed + std::chrono::duration<double>(d_->exit_all_wait_s);
  std::set<std::string> priced;  // entries the trader priced, read once
  for (;;) {
    const auto placing_legs = placements(nullptr);
    bool waiting = false;
    for (const auto& listed : d_->tool_legs(book, {"opening"})) {
      if (!scope.count(listed.id) || by_id.count(listed.id) || placing_legs.count(listed.id) ||
          priced.count(listed.id) || !chosen(listed.account_key) || !of_side(listed))
        continue;
      std::optional<Trade> t = listed;
      try {
        if (auto read = _refresh_trade_orders(listed, true)) t = std::move(read);
      } catch (const std::exception& ex) {
        VL_WARN("engine", "exit all: reading the entry of {} failed: {}", short8(listed.id), ex.what());
      }
      if (t->is_open())
        exit_legs({*t});
      else if (t->status == "opening" && market_priced(t->id))
        waiting = true;
      else if (t->status == "opening")
        priced.insert(t->id);
    }
    // Fills read meanwhile by other paths (the pass, a placement's own read).
    sweep_open();
    if (!waiting || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(EXIT_ALL_READ_EVERY_S));
  }
  // The last read comes after the last send: every leg of the square-off not answered yet is judged
  // on its own, as it reads now. One open (its fill read by any path meanwhile) is exited; one still
  // opening has its entry read afresh, and is exited when that read shows a fill (and the rest read
  // again after that exit). So each leg taken at the press ends exited, exiting or named, on a read
  // made after the last exit.
  std::vector<Impl::Placement> still_out;
  std::set<std::string> placing_legs;
  std::vector<Trade> unfilled;  // named below: still opening on the last read
  for (;;) {
    still_out.clear();
    unfilled.clear();
    placing_legs = placements(&still_out);
    sweep_open();
    std::vector<Trade> filled;
    // Ledger order; a leg finished meanwhile without a position has nothing to exit.
    for (const auto& listed : d_->tool_legs(book, {"opening", "open"})) {
      if (!scope.count(listed.id) || by_id.count(listed.id) || placing_legs.count(listed.id) ||
          !chosen(listed.account_key) || !of_side(listed))
        continue;
      if (listed.status == "open") {
        if (listed.is_open()) filled.push_back(listed);  // else named below as held for review
        continue;
      }
      std::optional<Trade> t = listed;
      try {
        if (auto read = _refresh_trade_orders(*t, true)) t = std::move(read);
      } catch (const std::exception& ex) {
        VL_WARN("engine", "exit all: reading the entry of {} failed: {}", short8(listed.id), ex.what());
      }
      if (t->is_open())
        filled.push_back(std::move(*t));
      else if (t->status == "opening")
        unfilled.push_back(std::move(*t));
    }
    // A leg read unfilled above whose fill another path read since (the pass, a placement's own read)
    // is exited, not named for a fill it has.
    if (filled.empty())
      for (const auto& t : unfilled)
        if (auto now = d_->stored_leg(t.id); now && now->is_open()) filled.push_back(std::move(*now));
    if (filled.empty()) break;
    exit_legs(filled);
  }
  ExitAllResult out;
  for (const auto& id : answered) out.results.push_back(by_id[id]);
  std::set<std::string> named;
  for (const auto& t : unfilled) {
    named.insert(t.id);
    out.results.push_back(leg_answer(
        t.id, false,
        "The entry of " + t.symbol + " on " + t.account_key +
            " has not filled, so Exit All had no position of it to exit. Cancel the entry if it should not fill."));
  }
  for (const auto& p : still_out) {
    if (!p.trade_id.empty() && (by_id.count(p.trade_id) || named.count(p.trade_id))) continue;
    out.results.push_back(leg_answer(
        p.trade_id, false,
        "The entry of " + p.symbol + " on " + p.account_key +
            " was still being placed when Exit All stopped waiting for it, so it was not exited. Exit it once it has "
            "filled."));
  }
  // Legs held for review (their broker position did not confirm them) are not exited; each is named,
  // so the square-off never reads as complete while they are open at the broker.
  if (book == "live") {
    for (const auto& t : d_->tool_legs(book, {"open"})) {
      if (!t.verification_pending() || !chosen(t.account_key) || !of_side(t)) continue;
      out.results.push_back(leg_answer(
          t.id, false,
          t.symbol + " on " + t.account_key +
              " was not exited: its position at the broker has not confirmed the saved trade. Review it at the "
              "broker."));
    }
  }
  out.requested = static_cast<int>(out.results.size());
  if (!by_id.empty() && settings().global_settings.lock_trail_active()) d_->clear_global_lock_trail();
  return out;
}

// ---- manual exit record ----

Json RuntimeEngine::record_manual_exit(const std::string& trade_id, double exit_price) {
  if (!(exit_price > 0)) throw EngineError("Exit price must be greater than zero.");
  // The user closed the position themselves: a shift or flip of it must not enter again.
  d_->end_movement(trade_id, "manual_terminal_exit");
  std::lock_guard op(d_->leg_lock_of(trade_id));
  auto leg = d_->stored_leg(trade_id);
  if (!leg || leg->status != "open" || leg->open_quantity <= 0) throw EngineError("Active position not found.");
  // An exit of ours still resting at the broker would close the position a second time, and a stop or
  // target left resting for a position already closed could fill and open a new one: each is cancelled
  // and confirmed off before the record is written. One exit that filled meanwhile is the exit the user
  // meant. The user's word ends what the leg was being exited for, in the commit that wants the cancels.
  std::vector<TradeOrder> unwanted;
  for (const auto& o : d_->stored_orders(trade_id))
    if ((exit_works(o) && at_a_broker(o)) || (is_parked_order(o) && o.is_live_working())) unwanted.push_back(o);
  d_->want_cancels(trade_id, unwanted, "Cancelled locally: the position was exited outside the app.", true);
  const auto reads = d_->cancel_press(trade_id);
  const bool session = d_->account(leg->account_key) != nullptr;
  bool exits_clear = true, protective_clear = true;
  for (const auto& o : unwanted) {
    const auto read = reads.find(o.id);
    if (read != reads.end() && read->second != Impl::CancelRead::working) continue;
    // The paper book's orders are this program's own: with no session they go here.
    if (!session && leg->mode == "paper" && is_parked_order(o))
      d_->store_report(o, [](TradeOrder& r) {
        r.status = "cancelled";
        r.message = "Cancelled locally: the position was exited outside the app.";
      });
    else
      (is_parked_order(o) ? protective_clear : exits_clear) = false;
  }
  leg = d_->recompute(trade_id);
  if (!leg || leg->status != "open" || leg->open_quantity <= 0) throw EngineError("Active position not found.");
  const auto orders = d_->stored_orders(trade_id);
  const TradeOrder* entry = nullptr;
  for (const auto& o : orders)
    if (o.purpose == "entry" && o.status == "complete") {
      entry = &o;
      break;
    }
  if (!entry) throw EngineError("Active filled entry order not found.");
  const std::string entry_ref = has_broker_id(*entry) ? *entry->broker_order_id : entry->id;
  TradeOrder m;
  m.id = new_id();
  m.trade_id = trade_id;
  m.account_key = leg->account_key;
  m.user_order_id = "manual-terminal-exit-" + entry_ref;
  m.symbol = entry->symbol;
  m.exchange = entry->exchange;
  m.token = entry->token;
  m.direction = leg->direction == "sell" ? "buy" : "sell";
  m.quantity =
      leg->open_quantity > 0 ? leg->open_quantity : (entry->filled_qty > 0 ? entry->filled_qty : entry->quantity);
  m.order_type = "MARKET";
  m.product_type = entry->product_type;
  m.price = exit_price;
  m.avg_price = exit_price;
  m.purpose = "exit";
  m.status = "complete";
  m.filled_qty = m.quantity;
  m.message = "Marked exited manually outside platform. Broker was not contacted.";
  m.placed_at = d_->now_text();
  m.executed_at = m.placed_at;
  m.raw["reason"] = "manual_terminal_exit";
  m.raw["source"] = app_type + "_manual_exit";
  m.raw["broker_contacted"] = false;
  m.raw["manual_exit_for"] = entry_ref;
  // An earlier exit whose answer never came is superseded by the user's word that the position is closed.
  // A copy of it still waiting for its save is saved first (it may carry the broker's id by now).
  std::vector<std::string> superseded;
  for (const auto& o : orders)
    if (exit_works(o) && !has_broker_id(o)) {
      d_->current_order(o);
      superseded.push_back(o.id);
    }
  // The filled exit, the superseded exits and the leg they close are one commit, like every fill: no
  // reader finds the exit complete beside a leg that still holds the position.
  std::optional<Trade> saved;
  {
    std::lock_guard stripe(leg_lock(trade_id));
    d_->persist([&] {
      saved.reset();
      ledger.save_order(LedgerWriteKey{}, m);
      for (const auto& id : superseded) {
        auto o = ledger.get_order(id);
        if (!o || !exit_works(*o) || has_broker_id(*o)) continue;
        o->status = "cancelled";
        o->message = "Superseded by a manual exit record.";
        ledger.save_order(LedgerWriteKey{}, *o);
      }
      auto t = ledger.get_trade(trade_id);
      if (!t) return;
      derive_leg_state(*t, ledger.orders_for(trade_id));
      t->last_exit_reason = "manual_terminal_exit";
      ledger.save_trade(LedgerWriteKey{}, *t);
      saved = std::move(t);
    });
  }
  emit("manual_exit", trade_id);
  VL_INFO("engine", "manual exit recorded for {} at {} (broker not contacted)", trade_id, py_float_repr(exit_price));
  Json out = Json::object();
  out["ok"] = true;
  out["trade"] = saved ? saved->to_dict() : Json(nullptr);
  out["order"] = m.to_dict();
  out["manual_exit"] = true;
  if (!exits_clear) {
    out["exit_unconfirmed"] = true;
    out["message"] =
        "An exit order of this position may still rest at the broker: its cancel is not confirmed. Check the "
        "broker's order book and cancel it there.";
  } else if (!protective_clear) {
    out["protective_unconfirmed"] = true;
    out["message"] =
        "The stop or target at the broker could not be confirmed cancelled. Check the broker's order book and cancel "
        "it there.";
  }
  if (!protective_clear) out["protective_unconfirmed"] = true;
  return out;
}

}  // namespace velmora::engine
