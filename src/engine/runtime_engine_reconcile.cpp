// The reconcile step of a leg: the one place where the engine brings the orders a leg has at the
// broker to what its exit paths asked of it. Every exit path records the leg's intent (a closing exit
// placed, a square-off, a leg its fills left flat while an order still works); the one-second pass
// hands every leg with anything left to bring in line to a placement worker, and goes on.

#include "engine/runtime_engine_impl.h"

#include "engine/leg_orders.h"

#include "base/log.h"
#include "engine/pricing.h"
#include "engine/risk_math.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace velmora::engine {

namespace {



// How soon the step tries again an exit of its own that failed before reaching a broker.
constexpr std::chrono::seconds EXIT_RETRY_SPACING{5};

}  // namespace

// ---- the one mark of a cancel awaiting its read ----

std::optional<TimePoint> cancel_mark(const TradeOrder& o) {
  if (const auto it = o.raw.find(CANCEL_ASKED_AT_KEY); it != o.raw.end())
    return TimePoint(std::chrono::milliseconds(static_cast<std::int64_t>(json_number(*it, 0.0))));
  if (const auto it = o.raw.find(OLD_CANCEL_UNCONFIRMED_KEY); it != o.raw.end() && it->is_number())
    return TimePoint(std::chrono::milliseconds(static_cast<std::int64_t>(it->get<double>() * 1000.0)));
  // An older run's marks carry no time: asked long ago.
  if (json_truthy(o.raw.value(OLD_CANCEL_REQUESTED_KEY, Json()))) return TimePoint{};
  if (o.raw.contains(OLD_WORK_CANCEL_KEY) && !o.raw.contains(OLD_WORK_CANCEL_SETTLED_KEY)) return TimePoint{};
  return std::nullopt;
}

std::optional<TimePoint> cancel_asked_at(const TradeOrder& o) {
  if (!o.is_live_working()) return std::nullopt;
  return cancel_mark(o);
}

bool cancel_ask_due(const TradeOrder& o, TimePoint now) {
  const auto asked = cancel_asked_at(o);
  return !asked || now - *asked >= std::chrono::duration<double>(CANCEL_ASK_AGAIN_S);
}

void mark_cancel_asked(TradeOrder& o, TimePoint now) {
  o.raw[CANCEL_ASKED_AT_KEY] = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  o.raw.erase(OLD_CANCEL_UNCONFIRMED_KEY);
}

void clear_cancel_mark(TradeOrder& o) {
  for (const char* key :
       {CANCEL_ASKED_AT_KEY, OLD_CANCEL_UNCONFIRMED_KEY, OLD_CANCEL_REQUESTED_KEY, OLD_WORK_CANCEL_KEY})
    o.raw.erase(key);
}

// ---- intents ----

Json RuntimeEngine::Impl::ExitIntent::to_json() const {
  Json j = Json::object();
  j["reason"] = reason;
  j["entryFilled"] = entry_filled;
  j["held"] = held;
  if (partial) {
    j["partial"] = true;
    j["quantity"] = quantity;
  }
  j["exitSent"] = exit_sent;
  if (cover_pending) j["coverPending"] = true;
  if (retry_at)
    j["retryAtMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at->time_since_epoch()).count();
  if (!day.empty()) {
    j["day"] = day;
    j["refusals"] = refusals;
  }
  j["at"] = at;
  return j;
}

RuntimeEngine::Impl::ExitIntent RuntimeEngine::Impl::ExitIntent::asked(const std::string& why, std::int64_t filled,
                                                                        std::int64_t holding, std::int64_t part,
                                                                        const std::string& when) const {
  ExitIntent was = *this;
  if (was.at.empty() || was.reason != why) was.at = when;
  was.reason = why;
  was.entry_filled = filled;
  was.held = holding;
  was.partial = part > 0;
  was.quantity = part;
  was.exit_sent = false;
  was.cover_pending = false;
  // The square-off time's next look stands over any other press until that day ends: what it owes
  // is not ended by a trader's exit that goes off.
  if (was.day.empty()) was.retry_at.reset();
  return was;
}

std::optional<RuntimeEngine::Impl::ExitIntent> RuntimeEngine::Impl::ExitIntent::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ExitIntent i;
  i.reason = json_text(j.value("reason", Json()));
  i.entry_filled = static_cast<std::int64_t>(json_number(j.value("entryFilled", Json()), 0.0));
  i.held = static_cast<std::int64_t>(json_number(j.value("held", Json()), 0.0));
  i.partial = json_truthy(j.value("partial", Json()));
  i.quantity = static_cast<std::int64_t>(json_number(j.value("quantity", Json()), 0.0));
  i.exit_sent = json_truthy(j.value("exitSent", Json()));
  i.cover_pending = json_truthy(j.value("coverPending", Json()));
  if (const auto it = j.find("retryAtMs"); it != j.end() && it->is_number())
    i.retry_at = TimePoint(std::chrono::milliseconds(static_cast<std::int64_t>(json_number(*it, 0.0))));
  i.day = json_text(j.value("day", Json()));
  i.refusals = static_cast<std::size_t>(json_number(j.value("refusals", Json()), 0.0));
  i.at = json_text(j.value("at", Json()));
  return i;
}

std::optional<RuntimeEngine::Impl::ExitIntent> RuntimeEngine::Impl::intent_of(const Trade& t) {
  if (!t.raw.is_object()) return std::nullopt;
  const auto it = t.raw.find(EXIT_INTENT_KEY);
  if (it == t.raw.end()) return std::nullopt;
  return ExitIntent::from_json(*it);
}

std::optional<RuntimeEngine::Impl::ExitIntent> RuntimeEngine::Impl::exit_intent(const std::string& trade_id) {
  if (const LegRef s = book->leg(trade_id)) return s->exit_intent ? intent_of(s->trade) : std::nullopt;
  const auto t = e.ledger.get_trade(trade_id);
  return t ? intent_of(*t) : std::nullopt;
}

void RuntimeEngine::Impl::save_exit_intent(const std::string& trade_id,
                                           const std::function<void(std::optional<ExitIntent>&)>& change,
                                           const std::function<void()>* with) {
  // The leg's row is read and written under its stripe, and goes down in the same commit as `with`'s
  // rows (the order or cancel the intent causes): a run that ends after that commit leaves both.
  std::lock_guard leg(leg_lock(trade_id));
  auto t = stored_leg(trade_id);
  if (!t) {
    if (with) persist(*with);
    return;
  }
  const auto before = intent_of(*t);
  auto after = before;
  change(after);
  const Json was = before ? before->to_json() : Json();
  const Json now = after ? after->to_json() : Json();
  const bool changed = was != now;
  if (!changed && !with) return;
  if (changed) {
    if (after)
      t->raw[EXIT_INTENT_KEY] = now;
    else
      t->raw.erase(EXIT_INTENT_KEY);
  }
  persist([&] {
    if (with) (*with)();
    if (changed) e.ledger.save_trade(LedgerWriteKey{}, *t);
  });
}

void RuntimeEngine::Impl::note_exit_intent(const std::string& trade_id, const std::string& reason,
                                           bool cover_pending) {
  const std::int64_t filled = entry_filled(stored_orders(trade_id));
  const auto leg = stored_leg(trade_id);
  const std::string at = now_text();
  save_exit_intent(trade_id, [&](std::optional<ExitIntent>& intent) {
    ExitIntent fresh;
    fresh.reason = reason;
    fresh.entry_filled = filled;
    fresh.held = leg ? leg->open_quantity : 0;
    fresh.cover_pending = cover_pending;
    // Asked again for the same reason (the square-off's own note while its exit works): when it was
    // first asked stands.
    fresh.at = intent && intent->reason == reason && !intent->at.empty() ? intent->at : at;
    intent = std::move(fresh);
  });
}

void RuntimeEngine::Impl::note_exit_intents(const std::vector<std::string>& trade_ids, const std::string& reason,
                                            bool spare_doubt) {
  std::map<std::string, std::int64_t> filled;
  for (const auto& id : trade_ids) filled[id] = entry_filled(stored_orders(id));
  const std::string at = now_text();
  // One commit for every leg of a square-off, before its first cancel. Each row is read and written
  // under the ledger's write lock, so no write of it comes between; a square-off's own note of each
  // leg follows before that leg is touched.
  persist([&] {
    for (const auto& id : trade_ids) {
      auto t = e.ledger.get_trade(id);
      if (!t || t->status != "open" || t->open_quantity <= 0 || intent_of(*t)) continue;
      if (spare_doubt && position_check_holds_exits(*t)) continue;  // the trader is asked first
      ExitIntent i;
      i.reason = reason;
      i.entry_filled = filled[id];
      i.held = t->open_quantity;
      i.at = at;
      t->raw[EXIT_INTENT_KEY] = i.to_json();
      e.ledger.save_trade(LedgerWriteKey{}, *t);
    }
  });
}

void RuntimeEngine::Impl::drop_exit_intent(const std::string& trade_id) {
  if (!exit_intent(trade_id)) return;
  save_exit_intent(trade_id, [](std::optional<ExitIntent>& intent) { intent.reset(); });
}

// ---- what the pass hands over ----

bool RuntimeEngine::Impl::needs_reconcile(const LegSnapshot& s) {
  const Trade& t = s.trade;
  // A stored intent is carried out by the step until the leg is finished.
  if (s.exit_intent) return true;
  const bool flat = t.status != "open" || t.open_quantity <= 0;
  bool entry_works = false, exit_works = false, closing_exit_works = false;
  for (const auto& o : s.orders) {
    if (!o.is_live_working()) continue;
    if (is_parked_order(o)) {
      // A parked order on a leg with a position is the protective sync's (a stop parked on each of
      // hundreds of legs costs the pass nothing here); on a leg with none, nothing may work.
      if (flat) return true;
      continue;
    }
    if (cancel_asked_at(o)) return true;
    if (o.purpose == "entry") {
      entry_works = true;
    } else if (is_exit_order(o)) {
      exit_works = true;
      closing_exit_works |= is_closing_exit(o);
    }
  }
  // A leg its fills left flat is finished only once nothing of it works.
  if (t.status == "closing" || t.status == "closed") return entry_works || exit_works;
  const std::int64_t held = t.status == "open" ? t.open_quantity : 0;
  const ExitCover cover = live_exit_cover(s.orders);
  return cover.covered + cover.unknown > held || (entry_works && closing_exit_works);
}

void RuntimeEngine::Impl::reconcile_pass(const std::vector<std::string>& needing) {
  std::set<std::string> due(needing.begin(), needing.end());
  // Legs whose stored intent is not carried out yet, working orders or not (a leg the program was
  // asked to exit before it last stopped among them).
  for (const auto& s : book->held(std::nullopt, {"opening", "open", "closing"}))
    if (s->exit_intent && s->trade.app_type == e.app_type) due.insert(s->trade.id);
  for (const auto& id : due) reconcile_later(id);
}

void RuntimeEngine::Impl::reconcile_stored_intents(const std::string& account_key) {
  // At start (an account registered): every leg of it with a stored intent, whatever its status, so a
  // leg finished while the program was down lets go of it too.
  for (const auto& s : book->legs())
    if (s->exit_intent && s->trade.account_key == account_key && s->trade.app_type == e.app_type)
      reconcile_later(s->trade.id);
}

RuntimeEngine::Impl::ExitRunning::ExitRunning(Impl& impl, std::string id) : d(impl), trade_id(std::move(id)) {
  d.steps_out(trade_id, [](StepsOut& s) { return ++s.presses > 0; });
}

RuntimeEngine::Impl::ExitRunning::~ExitRunning() {
  d.steps_out(trade_id, [](StepsOut& s) { return --s.presses >= 0; });
}

bool RuntimeEngine::Impl::steps_out(const std::string& trade_id, const std::function<bool(StepsOut&)>& change) {
  std::lock_guard g(intent_mu);
  auto it = reconcile_posted.try_emplace(trade_id).first;
  const bool said = change(it->second);
  const StepsOut& now = it->second;
  if (!now.posted && now.presses <= 0 && !now.risk) reconcile_posted.erase(it);
  return said;
}

void RuntimeEngine::Impl::reconcile_later(const std::string& trade_id) {
  if (!steps_out(trade_id, [](StepsOut& s) { return !std::exchange(s.posted, true); })) return;
  auto release = [this, trade_id] { steps_out(trade_id, [](StepsOut& s) { return !std::exchange(s.posted, false); }); };
  auto job = [this, trade_id, release] {
    struct Release {
      std::function<void()> fn;
      ~Release() { fn(); }
    } done{release};
    try {
      reconcile_leg(trade_id);
    } catch (const std::exception& ex) {
      VL_ERROR_TRACE("engine", ex.what(), "reconciling {} failed", short8(trade_id));
    }
  };
  if (!placement->post(std::move(job))) release();
}

void RuntimeEngine::Impl::retry_exit_later(const std::string& trade_id) {
  const TimePoint at = clock_now(e.clock) + EXIT_RETRY_SPACING;
  save_exit_intent(trade_id, [&](std::optional<ExitIntent>& i) {
    if (i) i->retry_at = at;
  });
}

bool RuntimeEngine::Impl::last_exit_lost(const std::string& trade_id) {
  // The leg's last exit was recorded as not placed (its answer lost, the broker never listing it): the
  // exit the intent asked for never reached the broker, so it is asked again. A broker's refusal is no
  // such loss: exits are one-shot.
  const TradeOrder* last = nullptr;
  const OrdersView orders = stored_orders(trade_id);
  for (const auto& o : orders)
    if (is_exit_order(o)) last = &o;
  return last && !last->is_live_working() && json_truthy(last->raw.value(NOT_PLACED_VERDICT_KEY, Json()));
}

// ---- the step ----

void RuntimeEngine::Impl::reconcile_leg(const std::string& trade_id, ExitPress* press) {
  // On a placement worker (one step per leg at a time): the pass that asked never waits for it. A
  // press runs it on its own thread, for the answer its caller gives.
  std::lock_guard op(leg_lock_of(trade_id));
  if (press) {
    // 6, for a press: its exit goes now, nothing else before it (a crossed stop waits on no other
    // order). The rest of the step follows on the pass, with the intent the exit stored.
    press->answer = take_out(trade_id, *press);
    // A trader's exit the broker refused stands on the leg, as the step's own does, until the leg is
    // out or an exit works for it: the screens draw it from there rather than from the one answer.
    if (const auto& r = press->answer; r && r->order && r->order->status == "rejected" &&
                                       trader_asked_exit(press->reason) && !held_by_throttle(*r->order))
      note_exit_refused(trade_id, *r->order);
    return;
  }
  auto leg = recompute(trade_id);
  if (!leg) return;
  auto rt = account(leg->account_key);
  if (!rt) return;
  const TimePoint now = clock_now(e.clock);
  auto refresh = [&] {
    if (auto t = recompute(trade_id)) leg = std::move(t);
  };

  // 1. A cancel no read has settled is asked again, no sooner than CANCEL_ASK_AGAIN_S after the last.
  bool worked_exit_off = false;  // a worked exit's cancel settled: its replacement goes now
  bool entry_off = false;
  const OrdersView listed = stored_orders(trade_id);
  for (const TradeOrder& o : listed) {
    if (!cancel_asked_at(o) || !at_a_broker(o) || is_parked_order(o) || !cancel_ask_due(o, now)) continue;
    VL_INFO("engine", "{} {} of trade {}: its cancel is not confirmed; asked again", o.purpose, o.id,
            short8(trade_id));
    const CancelRead read = cancel_and_confirm(*rt, *leg, o);
    if (read == CancelRead::working) continue;
    refresh();
    if (o.raw.contains(SURPLUS_EXIT_MARK)) {
      cancel_surplus_exit(*rt, *leg, o);  // names what became of it
    } else if (is_exit_order(o)) {
      worked_exit_off = true;
    } else if (o.purpose == "entry" && read == CancelRead::off) {
      entry_off = true;
    }
  }
  if (entry_off) e.emit("cancelled", trade_id);

  // 2. Stops and targets are orders of the leg like any other: on a leg with no position none works.
  // Each is cancelled and read; a cancel no read has settled is asked again, no sooner than
  // CANCEL_ASK_AGAIN_S after the last: a parked order is touched again no sooner than five seconds on.
  if (leg->status != "open" || leg->open_quantity <= 0) {
    bool changed = false;
    const OrdersView parked = stored_orders(trade_id);
    for (const TradeOrder& o : parked) {
      if (!is_parked_order(o) || !o.is_live_working() || !cancel_ask_due(o, now)) continue;
      VL_INFO("engine", "{} {} of trade {} works on a leg with no position: cancelled", o.purpose, o.id,
              short8(trade_id));
      e._cancel_protective(*rt, *leg, o);
      changed = true;
    }
    if (changed) refresh();
  }

  // A leg its fills left flat while an order still works was being exited, whichever path did it.
  auto intent = exit_intent(trade_id);
  if (!intent && leg->status == "closing") {
    note_exit_intent(trade_id, leg->last_exit_reason.empty() ? std::string("EXIT") : leg->last_exit_reason);
    intent = exit_intent(trade_id);
  }
  // The square-off time's looks end with its day.
  if (intent && !intent->day.empty() && intent->day != today()) {
    save_exit_intent(trade_id, [](std::optional<ExitIntent>& i) {
      if (!i) return;
      i->day.clear();
      i->refusals = 0;
      i->retry_at.reset();
    });
    intent = exit_intent(trade_id);
  }
  bool closing_exit_works = false;
  for (const auto& o : stored_orders(trade_id))
    closing_exit_works |= o.is_live_working() && is_closing_exit(o);

  // 3. No entry rest works while its leg is being exited. A cancel already asked is left to step 1. A
  // leg still opening keeps its entry: the square-off time exits what it opens.
  if ((intent && (!intent->partial || !intent->day.empty()) && leg->status != "opening") || closing_exit_works) {
    bool changed = false;
    const OrdersView rests = stored_orders(trade_id);
    for (const TradeOrder& o : rests) {
      if (o.purpose != "entry" || !o.is_live_working()) continue;
      if (o.order_type == "UNDERLYING" || (o.is_synthetic() && !is_paper_id(o))) {
        // Waiting for its trigger here, it has reached no broker.
        store_report(o, [](TradeOrder& r) {
          r.status = "cancelled";
          r.message = "Cancelled: its position is being exited.";
        });
        changed = true;
        continue;
      }
      // No broker id: the lookups settle its outcome first; a found order is cancelled next time.
      if (!has_broker_id(o) || cancel_asked_at(o)) continue;
      const CancelRead read = cancel_and_confirm(*rt, *leg, o);
      changed = true;
      VL_INFO("engine", "entry {} of trade {} worked while the leg was being exited: {}", o.id, short8(trade_id),
              read == CancelRead::off      ? "cancelled"
              : read == CancelRead::filled ? "it had filled; the fill is exited with the leg"
                                           : "its cancel is not confirmed, asked again");
    }
    if (changed) refresh();
  }

  // 4. Never more live exit than position: a surplus is cancelled at once, newest and late-landed first.
  {
    const std::int64_t held = leg->status == "open" ? leg->open_quantity : 0;
    const OrdersView orders = stored_orders(trade_id);
    ExitCover cover = live_exit_cover(orders);
    std::int64_t covered = cover.covered;
    if (covered > held) {
      auto& live = cover.held;
      std::stable_sort(live.begin(), live.end(), [](const TradeOrder* a, const TradeOrder* b) {
        const bool la = json_truthy(a->raw.value(LANDED_LATE_MARK, Json()));
        const bool lb = json_truthy(b->raw.value(LANDED_LATE_MARK, Json()));
        if (la != lb) return la;
        return a->placed_at > b->placed_at;
      });
      for (const TradeOrder* o : live) {
        if (covered <= held) break;
        covered -= rest_of(*o);
        if (cancel_asked_at(*o)) continue;  // asked already: step 1 asks again on its spacing
        cancel_surplus_exit(*rt, *leg, store_report(*o, [](TradeOrder& r) { r.raw[SURPLUS_EXIT_MARK] = true; }));
      }
      refresh();
    }
  }

  // 5. A worked exit whose cancel a read settled is replaced now.
  if (worked_exit_off && leg->is_open() && leg->mode != "paper") {
    work_exit(*rt, trade_id);
    refresh();
  }

  // 6. What the intent was for still happens: the exit asked and not placed yet (a run that ended
  // between the press and its exit), a fill of the rest after the exit was asked, or the room a part
  // exit's cancel made, is exited with the leg (one exit for all of it). A part exit asks nothing more
  // than its own quantity, once more at its retry time (the rate limit held it), unless the square-off
  // time owes the leg: it is sent again after each of its waits until out.
  const bool part = intent && intent->partial && intent->day.empty();
  if (intent && (!part || intent->retry_at) && leg->is_open()) {
    std::set<std::string> exits_before;
    for (const auto& o : stored_orders(trade_id))
      if (is_exit_order(o)) exits_before.insert(o.id);
    const ExitCover cover = live_exit_cover(stored_orders(trade_id));
    const std::int64_t covered = cover.covered;
    const bool unknown = cover.any_unknown();
    const std::int64_t filled = entry_filled(stored_orders(trade_id));
    const bool grew = filled > intent->entry_filled;
    const bool due = intent->retry_at ? now >= *intent->retry_at
                                      : grew || intent->cover_pending || !intent->exit_sent || last_exit_lost(trade_id);
    // Never more than the leg holds beside the exits already at work.
    const std::int64_t room = leg->open_quantity - covered;
    const std::int64_t asked = part ? std::min(intent->quantity, room) : room;
    // The square-off time's retry leaves alone a shift or flip the trader began on the leg: it takes
    // the leg out itself.
    const bool square_off_time = !intent->day.empty();
    const bool moved = square_off_time && [&] {
      std::lock_guard g(moving_mu);
      return moving.count(trade_id) > 0;
    }();
    if (!unknown && asked > 0 && due && !moved) {
      VL_WARN("engine", "trade {}: {} open and {} covered by exits while it is being exited ({}); {}", short8(trade_id),
              leg->open_quantity, covered, intent->reason,
              part ? fmt::format("its part exit of {} goes again", asked) : std::string("exited with the leg"));
      end_movements_for(trade_id, intent->reason);
      ExitPress own;
      own.reason = square_off_time ? "AUTO_EXIT_TIME" : intent->reason;
      own.whole = !part;
      if (part) own.quantity = asked;
      bool ok = false;
      std::string said;
      try {
        const ExitRunning running(*this, trade_id);
        if (const auto r = take_out(trade_id, own)) {
          ok = r->ok || r->worked;
          said = r->message;
        }
      } catch (const std::exception& ex) {
        said = ex.what();
      }
      bool refused = false;
      for (const auto& o : stored_orders(trade_id))
        if (is_exit_order(o) && !exits_before.count(o.id) && o.status == "rejected" && !held_by_throttle(o)) {
          refused = true;
          // The square-off time counts its refusals on the intent and sends again after a wait.
          if (!square_off_time) note_exit_refused(trade_id, o);
          break;
        }
      if (square_off_time) {
        note_auto_exit(trade_id, intent->day, now_text(), !ok, said);
      } else if (!ok) {
        VL_WARN("engine", "trade {}: the exit with the leg: {}", short8(trade_id), said);
        // Refused by a broker, the trader decides; failed before that, it is tried again (an exit
        // that went out meanwhile covers the leg, and then nothing more is sent).
        if (!refused) retry_exit_later(trade_id);
      }
      refresh();
    }
  }

  // 7. The intent ends with the leg finished, or with its exit gone while it still holds a position
  // (refused or cancelled: exits are one-shot, the trader decides). A leg that holds a position its
  // asked exit has not reached yet (its broker position still to be verified after a restart) keeps it.
  refresh();
  bool works = false, exit_works = false;
  for (const auto& o : stored_orders(trade_id)) {
    if (!o.is_live_working()) continue;
    works = true;
    exit_works |= is_exit_order(o);
  }
  if (const auto now_intent = exit_intent(trade_id)) {
    const bool holds = leg->status == "open" && leg->open_quantity > 0;
    // The square-off time looks at a leg that holds a position until it is out or its day ends.
    const bool finished = !holds                     ? !works
                          : !now_intent->day.empty() ? false
                          : now_intent->partial      ? !exit_works && !now_intent->retry_at
                                                : now_intent->exit_sent && !exit_works && !now_intent->cover_pending &&
                                                      !now_intent->retry_at && !last_exit_lost(trade_id);
    if (finished) drop_exit_intent(trade_id);
  }
}

// ---- the step's exit ----

std::optional<ExitResult> RuntimeEngine::Impl::take_out(const std::string& trade_id, ExitPress& press) {
  if (press.whole) {
    // An exit already at work covers the leg only for its whole open quantity: a part exit is
    // cancelled, confirmed off, and one exit for all of it goes out.
    const auto leg = stored_leg(trade_id);
    const OrdersView orders = stored_orders(trade_id);
    const ExitCover cover = live_exit_cover(orders);
    if (!leg || !leg->is_open() || cover.any_unknown() || cover.covered >= leg->open_quantity) return std::nullopt;
    if (cover.pending) {
      auto rt = account(leg->account_key);
      bool clear = rt != nullptr;
      for (const TradeOrder* o : cover.held)
        if (clear && cancel_and_confirm(*rt, *leg, *o) == CancelRead::working) clear = false;
      if (!clear) {
        // Once a read confirms the part exit off, the exit for the whole leg goes out then.
        note_exit_intent(trade_id, press.reason, true);
        ExitResult r;
        r.in_flight = true;
        r.trade = leg;
        r.message = fmt::format(
            "An exit of {} of the {} open rests at the broker and its cancel is not confirmed, so the rest was not "
            "exited yet. The cancel is asked again until the broker confirms it, and the rest is exited then.",
            cover.covered, leg->open_quantity);
        return r;
      }
      press.judged = false;  // the leg is read afresh: the cancels moved it
      press.leg.reset();
      press.derived.reset();
    }
  }
  return send_exit(trade_id, press);
}

ExitResult RuntimeEngine::Impl::send_exit(const std::string& trade_id, ExitPress& press) {
  const std::string& reason = press.reason;
  LegRef& derived = press.derived;
  Trade leg;
  bool over_doubt = false;
  if (press.judged && press.leg) {
    leg = std::move(*press.leg);
    press.leg.reset();
  } else {
    // The step's own exit, or one whose cancels moved the leg: judged here as a press judges it.
    const auto stored = stored_leg(trade_id);
    if (!stored) throw EngineError(POSITION_NOT_FOUND);
    if (stored->verification_pending()) throw EngineError(VERIFICATION_PENDING_EXIT);
    derived.reset();
    leg = refresh_leg(*stored, true, &derived);
    if (auto held_back = judge_exit_doubt(trade_id, press.ask, true, leg, derived, over_doubt)) return *held_back;
    if (!leg.is_open()) return already_out(leg);
    if (e._has_pending_exit(leg)) {
      ExitResult r;
      r.in_flight = true;
      r.message = EXIT_IN_FLIGHT;
      r.trade = leg;
      return r;
    }
  }
  auto rt = account(leg.account_key);
  if (!rt) throw EngineError(SESSION_NOT_READY);
  const auto& quantity = press.quantity;
  auto qty_now = [&] { return quantity ? std::min(*quantity, leg.open_quantity) : leg.open_quantity; };
  if (qty_now() <= 0) return already_out(leg);
  const marketdata::Contract contract = contract_for_trade(*rt, leg);
  // The leg's parked orders are cancelled before its exit goes: what the leg is being exited for is
  // stored first, so a run that ends between the cancels and the exit leaves the press on the leg.
  bool noted_here = false;
  {
    bool parked = false;
    for (const auto& o : stored_orders(trade_id)) parked |= is_parked_order(o) && o.is_live_working();
    if (parked && !exit_intent(trade_id)) {
      const std::int64_t asked = qty_now();
      const bool whole = asked >= leg.open_quantity;
      const std::int64_t filled = entry_filled(stored_orders(trade_id));
      const std::string at = now_text();
      save_exit_intent(trade_id, [&](std::optional<ExitIntent>& intent) {
        intent = ExitIntent{}.asked(reason, filled, leg.open_quantity, whole ? 0 : asked, at);
      });
      noted_here = true;
    }
  }
  // An exit refused here was not sent: its press is told to the caller and not kept for the step.
  auto not_sent = [&] {
    if (noted_here) drop_exit_intent(trade_id);
  };
  e._cancel_terminal_orders(*rt, leg);
  // With nothing published since, the leg would derive as it stands.
  if (!derived || book->leg(trade_id) != derived)
    if (auto t = recompute(trade_id)) leg = std::move(*t);
  if (!leg.is_open()) return already_out(leg);
  for (const auto& o : stored_orders(trade_id))
    if (is_parked_order(o) && o.is_live_working()) {
      not_sent();
      throw EngineError(PROTECTIVE_NOT_CONFIRMED);
    }
  const std::int64_t qty = qty_now();
  if (qty <= 0) return already_out(leg);
  double ref = 0.0;
  // A replacement is priced from its work's reference or not at all.
  if (press.reference && (*press.reference > 0 || !press.replaces.empty()))
    ref = *press.reference;
  else if (auto p = e.fresh_price(*rt, contract))
    ref = *p;
  else if (leg.entry_price && *leg.entry_price > 0)
    ref = *leg.entry_price;
  // The reads since (a parked order's, an exit at work's) may have given a verdict of their own;
  // the leg as decided above is not looked up again, only marked.
  if (auto held_back = judge_exit_doubt(trade_id, press.ask, false, leg, derived, over_doubt)) {
    not_sent();
    return *held_back;
  }
  // Marked before the send, so a run that ends during it still compares the leg at every check.
  if (over_doubt) note_exit_over_doubt(trade_id);
  const auto chunks = split_for_freeze(qty, freeze_limit(contract), leg.lot_size());
  const bool closing = qty >= leg.open_quantity;
  std::vector<TradeOrder> orders;
  for (const auto chunk : chunks)
    orders.push_back(place_exit_order(*rt, leg, contract, chunk, closing, reason, ref, press.replaces));
  auto recomputed = recompute(trade_id);
  auto saved = e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) { t.last_exit_reason = reason; });
  if (saved)
    leg = *saved;
  else if (recomputed)
    leg = *recomputed;
  // A replacement goes on with the exit already acknowledged.
  if (press.replaces.empty()) e.emit("exit_ack", trade_id);
  for (const auto& o : orders)
    if (o.status != "rejected") schedule_followups("exit", rt->account_key, leg.mode, trade_id, o.id);
  ExitResult r;
  r.trade = leg;
  const auto refused =
      std::find_if(orders.begin(), orders.end(), [](const TradeOrder& o) { return o.status == "rejected"; });
  r.ok = refused == orders.end();
  const TradeOrder& shown = r.ok ? orders.front() : *refused;
  r.message = shown.message;
  r.order = shown;
  return r;
}

void RuntimeEngine::Impl::cancel_surplus_exit(AccountRuntime& rt, const Trade& leg, const TradeOrder& order) {
  const CancelRead read = cancel_and_confirm(rt, leg, order);
  const char* state = read == CancelRead::off ? "cancelled" : read == CancelRead::filled ? "filled" : "asked";
  Json note = Json::object();
  note["orderId"] = order.id;
  note["direction"] = order.direction;
  note["quantity"] = rest_of(order);
  note["state"] = state;
  note["at"] = now_text();
  e.ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) { t.raw[SURPLUS_EXIT_KEY] = note; });
  VL_WARN("engine", "exit {} of trade {} ({} {}) was more than the position: {}", order.id, short8(leg.id),
          order.direction, rest_of(order), state);
  if (read == CancelRead::filled) {
    // The fill beat the cancel: the ledger itself shows the double, raised with the order that puts it right.
    const auto now = recompute(leg.id);
    if (const std::int64_t over = exited_beyond_entry(leg.id); over > 0)
      raise_position_difference(now ? *now : leg, leg.direction == "sell" ? -over : over,
                                "A second exit of this leg filled before its cancel could take it: the broker holds "
                                "a position in " +
                                    leg.symbol + " that the legs here do not.");
  }
  e.emit("surplus_exit", leg.id);
}

void RuntimeEngine::Impl::note_exit_refused(const std::string& trade_id, const TradeOrder& refused) {
  Json note = Json::object();
  note["message"] = refused.message;
  note["orderId"] = refused.id;
  note["at"] = now_text();
  try {
    e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) { t.raw[EXIT_REFUSED_KEY] = note; });
  } catch (const std::exception& ex) {
    VL_WARN("engine", "the refused exit of {} was not saved: {}", short8(trade_id), ex.what());
  }
  VL_ERROR("engine", "exit {} of trade {} was refused by the broker: {}; the leg is open with nothing working to close it",
           refused.id, short8(trade_id), refused.message);
  e.emit("exit_refused", trade_id);
}

}  // namespace velmora::engine
