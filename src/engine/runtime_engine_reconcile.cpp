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



const auto EXIT_RETRY_SPACING =
    std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(EXIT_RETRY_SPACING_S));

constexpr const char* EXIT_NOT_PLACED_ASKS =
    "The exit was recorded as not placed and was not sent again: an earlier order of this position may still reach "
    "the broker. Check the broker's order book, then exit again.";
constexpr const char* EXIT_CANCELLED_AT_BROKER =
    "The exit was cancelled at the broker, and nothing works to close the position. Exit it again if it should go.";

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

bool cancel_wanted(const TradeOrder& o) {
  return o.is_live_working() && (o.raw.contains(CANCEL_WANTED_KEY) || cancel_mark(o));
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

void RuntimeEngine::Impl::note_exit_intent(const std::string& trade_id, const std::string& reason) {
  const std::int64_t filled = entry_filled(stored_orders(trade_id));
  const auto leg = stored_leg(trade_id);
  const std::string at = now_text();
  save_exit_intent(trade_id, [&](std::optional<ExitIntent>& intent) {
    intent = intent.value_or(ExitIntent{}).pressed(reason, filled, leg ? leg->open_quantity : 0, 0, at,
                                                   exits_at_work(stored_orders(trade_id)));
  });
}

void RuntimeEngine::Impl::note_exit_intents(const std::vector<std::string>& trade_ids, const std::string& reason,
                                            bool spare_doubt) {
  std::map<std::string, std::int64_t> filled;
  std::map<std::string, std::set<std::string>> at_work;
  for (const auto& id : trade_ids) {
    const OrdersView orders = stored_orders(id);
    filled[id] = entry_filled(orders);
    at_work[id] = exits_at_work(orders);
  }
  const std::string at = now_text();
  // One commit for every leg of a square-off, before its first cancel. Each row is read and written
  // under the ledger's write lock, so no write of it comes between; a square-off's own note of each
  // leg follows before that leg is touched. The press supersedes a weaker intent a leg carries (a
  // part exit at work becomes the whole leg).
  persist([&] {
    for (const auto& id : trade_ids) {
      auto t = e.ledger.get_trade(id);
      if (!t || t->status != "open" || t->open_quantity <= 0) continue;
      if (spare_doubt && position_check_holds_exits(*t)) continue;  // the trader is asked first
      const auto was = intent_of(*t);
      const ExitIntent now =
          was.value_or(ExitIntent{}).pressed(reason, filled[id], t->open_quantity, 0, at, at_work[id]);
      if (was && was->to_json() == now.to_json()) continue;
      t->raw[EXIT_INTENT_KEY] = now.to_json();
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
  // A leg its fills left flat is finished only once nothing of it works.
  if (t.status == "closing" || t.status == "closed") return anything_works(s.orders);
  const bool flat = t.status != "open" || t.open_quantity <= 0;
  bool entry_works = false, closing_exit_works = false;
  for (const auto& o : s.orders) {
    if (!order_works(o)) continue;
    // A parked order on a leg with a position is the protective sync's (a stop parked on each of
    // hundreds of legs costs the pass nothing here); on a leg with none, nothing may work.
    if (is_parked_order(o)) {
      if (flat) return true;
      continue;
    }
    if (cancel_wanted(o)) return true;
    entry_works |= o.purpose == "entry";
    closing_exit_works |= exit_works(o) && is_closing_exit(o);
  }
  const std::int64_t held = flat ? 0 : t.open_quantity;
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
  if (!now.posted && now.presses <= 0 && !now.risk && !now.levels && !now.work) reconcile_posted.erase(it);
  return said;
}

void RuntimeEngine::Impl::reconcile_later(const std::string& trade_id) {
  if (!steps_out(trade_id, [](StepsOut& s) { return !std::exchange(s.posted, true); })) return;
  // Let go with the levels and the work it was asked for: a step that is not run leaves no request
  // behind.
  auto release = [this, trade_id] {
    steps_out(trade_id, [](StepsOut& s) {
      s.levels = s.work = s.tell = false;
      return !std::exchange(s.posted, false);
    });
  };
  auto job = [this, trade_id, release] {
    struct Release {
      std::function<void()> fn;
      ~Release() { fn(); }
    } done{release};
    // A level moved, or the exit's work was asked, after this step's part for it: it goes round once
    // more for it.
    for (int round = 0; round < TERMINAL_SYNC_PASSES; ++round) {
      try {
        reconcile_leg(trade_id);
      } catch (const std::exception& ex) {
        VL_ERROR_TRACE("engine", ex.what(), "reconciling {} failed", short8(trade_id));
      }
      if (!steps_out(trade_id, [](StepsOut& s) { return s.levels || s.work; })) break;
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

void RuntimeEngine::Impl::hold_chunk(const std::string& trade_id, const std::string& order_id) {
  const TimePoint at = clock_now(e.clock) + EXIT_RETRY_SPACING;
  save_exit_intent(trade_id, [&](std::optional<ExitIntent>& i) {
    if (!i) return;
    for (auto& c : i->chunks)
      if (c.order_id == order_id) {
        c.retry_at = at;
        return;
      }
    i->retry_at = at;  // a chunk of an older run's intent: the whole intent waits
  });
}

// ---- the step ----

void RuntimeEngine::Impl::reconcile_leg(const std::string& trade_id, ExitPress* press, bool levels_only) {
  // On a placement worker (one step per leg at a time): the pass that asked never waits for it. A
  // press runs it on its own thread, for the answer its caller gives.
  std::unique_lock op(leg_lock_of(trade_id), std::defer_lock);
  if (levels_only) {
    // A level operation never waits on a leg busy at its broker: the leg's next step moves them.
    if (!op.try_lock()) {
      sync_terminal_later(trade_id);
      return;
    }
    const auto leg = stored_leg(trade_id);
    if (const auto rt = leg ? account(leg->account_key) : nullptr) sync_levels(*rt, trade_id);
    return;
  }
  op.lock();
  if (press) {
    // 6, for a press: its exit goes now, nothing else before it (a crossed stop waits on no other
    // order). The rest of the step follows on the pass, with the intent the exit stored.
    press->answer = take_out(trade_id, *press);
    // An exit the broker refused stands on the leg, as the step's own does, until the leg is out or an
    // exit works for it: the screens draw it from there rather than from the one answer. Only a rule
    // that sends its exit again says so in its own words (a stop's retry, the square-off time's look).
    if (const auto& r = press->answer;
        r && r->order && r->order->status == "rejected" && !held_by_throttle(*r->order) &&
        !rule_sends_again(exit_kind(press->reason, press->quantity.has_value())))
      note_exit_refused(trade_id, *r->order);
    return;
  }
  // A parked fill a busy leg left unsettled is named first; its sibling is cancelled below.
  settle_parked_fill(trade_id);
  auto leg = recompute(trade_id);
  if (!leg) return;
  auto rt = account(leg->account_key);
  if (!rt) return;
  const TimePoint now = clock_now(e.clock);
  auto refresh = [&] {
    if (auto t = recompute(trade_id)) leg = std::move(t);
  };

  // 1. A cancel wanted, or asked and not settled by a read, is asked, again no sooner than
  // CANCEL_ASK_AGAIN_S after the last.
  const StepCancels cancels = step_cancels(rt.get(), *leg, now, false);
  const bool worked_exit_off = cancels.exit_off;  // a worked exit's cancel settled: its replacement goes now
  if (!cancels.reads.empty()) refresh();
  if (cancels.entry_off) e.emit("cancelled", trade_id);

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

  // Stops and targets of a leg with a position follow its levels, when a level or the setting moved.
  if (steps_out(trade_id, [](StepsOut& s) { return s.levels; })) sync_levels(*rt, trade_id);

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
  for (const auto& o : stored_orders(trade_id)) closing_exit_works |= exit_works(o) && is_closing_exit(o);

  // 3. No entry rest works while its leg is being exited: its cancel is wanted, then asked. A cancel
  // already wanted or asked is step 1's; one with no broker id waits for its lookups (a found order is
  // cancelled next time). A leg still opening keeps its entry: the square-off time exits what it opens.
  if ((intent && (!intent->partial || !intent->day.empty()) && leg->status != "opening") || closing_exit_works) {
    std::vector<TradeOrder> rests;
    for (const TradeOrder& o : stored_orders(trade_id))
      if (o.purpose == "entry" && o.is_live_working() && has_broker_id(o) && !cancel_wanted(o)) rests.push_back(o);
    if (!rests.empty()) want_cancels(trade_id, rests, "Cancelled: its position is being exited.");
    for (const TradeOrder& o : rests) {
      const CancelRead read = cancel_order_of(rt.get(), *leg, o);
      VL_INFO("engine", "entry {} of trade {} worked while the leg was being exited: {}", o.id, short8(trade_id),
              read == CancelRead::off      ? "cancelled"
              : read == CancelRead::filled ? "it had filled; the fill is exited with the leg"
                                           : "its cancel is not confirmed, asked again");
    }
    if (!rests.empty()) refresh();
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

  // 5. The exit at work is worked when the pass or a stop crossing asked, and a worked exit whose
  // cancel a read settled is replaced now; an exit the steps above asked off is never moved.
  step_work(*rt, trade_id, worked_exit_off);

  // A surplus exit's end found by another read than its cancel's is named now.
  name_ended_surplus_exit(trade_id);

  // 6-7. The plan: what became of the intent's exits decides, by its kind, what the step sends now and
  // whether the intent ends (`exit_plan.h`). It ends at once once the leg holds nothing and nothing of
  // it works; while the leg holds a position, only its row ends it, never silently.
  refresh();
  intent = exit_intent(trade_id);
  if (!intent) return;
  if (!leg->is_open()) {
    if (!anything_works(stored_orders(trade_id)) && (leg->status != "open" || leg->open_quantity <= 0))
      drop_exit_intent(trade_id);
    return;
  }
  carry_out_plan(trade_id, *intent, now);
}

RuntimeEngine::Impl::StepCancels RuntimeEngine::Impl::step_cancels(AccountRuntime* rt, const Trade& leg, TimePoint now,
                                                                   bool pressed) {
  StepCancels out;
  const OrdersView listed = stored_orders(leg.id);
  for (const TradeOrder& o : listed) {
    if (!cancel_wanted(o) || (is_parked_order(o) && !o.raw.contains(CANCEL_WANTED_KEY))) continue;
    // One whose placement answer never came is left to its lookups; a press looks it up itself.
    if (!pressed && (!cancel_ask_due(o, now) || !has_broker_id(o))) continue;
    VL_INFO("engine", "{} {} of trade {}: its cancel is {}", o.purpose, o.id, short8(leg.id),
            cancel_mark(o) ? "not confirmed; asked again" : "wanted");
    const CancelRead read = cancel_order_of(rt, leg, o);
    out.reads[o.id] = read;
    if (read == CancelRead::working) continue;
    if (o.raw.contains(SURPLUS_EXIT_MARK)) {
      cancel_surplus_exit(*rt, leg, o);  // names what became of it (it reached a broker)
    } else if (is_exit_order(o)) {
      out.exit_off = true;
    } else if (o.purpose == "entry" && read == CancelRead::off) {
      out.entry_off = true;
    }
  }
  return out;
}

std::map<std::string, RuntimeEngine::Impl::CancelRead> RuntimeEngine::Impl::cancel_press(const std::string& trade_id) {
  std::lock_guard op(leg_lock_of(trade_id));
  const auto leg = recompute(trade_id);
  if (!leg) return {};
  const StepCancels done = step_cancels(account(leg->account_key).get(), *leg, clock_now(e.clock), true);
  recompute(trade_id);
  if (done.exit_off) reconcile_later(trade_id);  // a worked exit's replacement is the step's
  return done.reads;
}

void RuntimeEngine::Impl::want_cancels(const std::string& trade_id, const std::vector<TradeOrder>& orders,
                                       const std::string& words, bool ends_intent) {
  std::lock_guard leg(leg_lock(trade_id));
  std::vector<TradeOrder> rows;
  for (const auto& o : orders)
    if (auto row = current_order(o); row && row->is_live_working() && !row->raw.contains(CANCEL_WANTED_KEY)) {
      row->raw[CANCEL_WANTED_KEY] = words;
      rows.push_back(std::move(*row));
    }
  const std::function<void()> save = [&] {
    for (const auto& r : rows) e.ledger.save_order(LedgerWriteKey{}, r);
  };
  save_exit_intent(
      trade_id,
      [&](std::optional<ExitIntent>& i) {
        if (ends_intent) i.reset();
      },
      &save);
}

RuntimeEngine::Impl::CancelRead RuntimeEngine::Impl::cancel_order_of(AccountRuntime* rt, const Trade& leg,
                                                                     const TradeOrder& order) {
  TradeOrder o = order_of(order.id).value_or(order);
  auto ended = [&](const TradeOrder& read) {
    if (read.status != "complete") return CancelRead::off;
    if (is_parked_order(read)) e._settle_terminal_fill(leg, read);
    return CancelRead::filled;
  };
  if (!o.is_live_working()) return ended(o);
  if (!has_broker_id(o)) {
    // Its placement answer never came: it is looked for before anything is said about it.
    if (!rt) return CancelRead::working;
    o = e.refresh_order(*rt, leg.mode, o, true);
    if (!o.is_live_working()) return ended(o);
    if (!has_broker_id(o)) return CancelRead::working;
  }
  if (!at_a_broker(o)) {
    // Waiting here for its trigger: it reached no broker.
    const std::string words = json_text(o.raw.value(CANCEL_WANTED_KEY, Json()));
    store_report(o, [&](TradeOrder& r) {
      r.status = "cancelled";
      if (!words.empty()) r.message = words;
    });
    return CancelRead::off;
  }
  if (!rt) return CancelRead::working;
  const CancelRead read = cancel_and_confirm(*rt, leg, o);
  if (read == CancelRead::filled) ended(order_of(o.id).value_or(o));
  return read;
}

void RuntimeEngine::Impl::carry_out_plan(const std::string& trade_id, const ExitIntent& intent,
                                         TimePoint now) {
  const Happened what = [&] {
    const OrdersView orders = stored_orders(trade_id);
    return what_happened(intent, orders, entry_filled(orders));
  }();
  const ExitKind kind = intent.kind();
  PlanRow row = plan_row(kind, what);
  // The square-off time's looks end with its day: a refusal after it is the trader's to settle.
  if (kind == ExitKind::square_off_time && intent.day.empty() && what == Happened::refused)
    row = plan_row(ExitKind::book_rule, what);
  auto leg = stored_leg(trade_id);
  if (!leg) return;
  const OrdersView before = stored_orders(trade_id);
  const ExitCover cover = live_exit_cover(before);
  // Never more than the leg holds beside the exits already at work, one whose answer has not come
  // counted in full: what goes beside it is safe even if it rests at the broker after all.
  const std::int64_t room = std::max<std::int64_t>(0, leg->open_quantity - cover.covered - cover.unknown);
  // Exits recorded as not placed that may still land, counted in full too where the trader is asked
  // about them: the question covers them alone, and what the leg holds beyond them goes.
  std::int64_t doubtful = 0;
  if (row.send == PlanSend::ask)
    for (const auto& o : before)
      if (is_exit_order(o) && json_truthy(o.raw.value(NOT_PLACED_VERDICT_KEY, Json()))) doubtful += rest_of(o);
  std::int64_t asked = 0;
  std::optional<TimePoint> due = now;
  switch (row.send) {
    case PlanSend::rest:
      asked = room;
      break;
    case PlanSend::rest_at_retry:
      asked = room;
      due = intent.next_retry() ? intent.next_retry() : intent.retry_at;
      if (!due && room > 0) {
        // Cancelled at the broker (a limit outside the day's band is cancelled each time): sent again
        // after a growing wait, the leg named from the second time in a row, raised after the last.
        if (what == Happened::cancelled_at_broker)
          exit_cancelled_again(trade_id, intent);
        else
          retry_exit_later(trade_id);
        return;
      }
      break;
    case PlanSend::owed:
      asked = std::min(intent.owed(), room);
      break;
    case PlanSend::owed_at_retry:
      asked = std::min(intent.held_due(now), room);
      break;
    case PlanSend::ask:
      // What a whole exit leaves beyond the doubtful exits goes (the entry grew since); the doubtful
      // part is the trader's question. A part exit owes nothing beyond its own quantity.
      if (kind != ExitKind::part_exit) asked = std::max<std::int64_t>(0, room - doubtful);
      break;
    case PlanSend::nothing:
      break;
  }
  // The step's own wait (a failure before a broker, the square-off time's next look) comes first.
  if (intent.retry_at && *intent.retry_at > now) due = intent.retry_at;
  // The broker's latest read holds none of it its way, and its exit was cut to nothing for it already:
  // nothing can go until a read shows some, and it is not said again at every step.
  if (asked > 0 && exit_cut_to_nothing(*leg))
    if (const auto left = exit_room(*leg); left && *left <= 0) asked = 0;
  // The square-off time's retry leaves alone a shift or flip the trader began on the leg: it takes the
  // leg out itself.
  const bool square_off_time = !intent.day.empty();
  const bool moved = square_off_time && [&] {
    std::lock_guard g(moving_mu);
    return moving.count(trade_id) > 0;
  }();
  // A square-off keeps its order: while one runs over the leg it sends the leg's exit itself, and a
  // bought leg's waits for its account's sold legs' (after a restart too).
  const bool in_order = !held_by_square_off(*leg) && !sold_legs_go_first(*leg, intent);
  // A bought leg kept as its sold leg's hedge says so while it is kept, and stops saying it once no
  // sold leg keeps it (that leg flat, or its exit taken): its exit then goes below.
  if (!held_by_square_off(*leg) && leg->direction == "buy" && squares_off(kind)) {
    if (const auto hold = in_order ? std::optional<HedgeHold>() : hedge_hold(*leg, /*untried=*/false))
      note_hedge_kept(trade_id, *hold);
    else if (in_order)
      clear_hedge_kept(trade_id);
  }
  const bool part = kind == ExitKind::part_exit;
  std::optional<ExitResult> answer;
  if (asked > 0 && due && *due <= now && !moved && in_order) {
    VL_WARN("engine", "trade {}: {} open and {} covered by exits while it is being exited ({}, {}: {}); {} goes",
            short8(trade_id), leg->open_quantity, cover.covered, intent.reason, kind_name(kind), happened_name(what),
            asked);
    end_movements_for(trade_id, intent.reason);
    std::set<std::string> exits_before;
    for (const auto& o : stored_orders(trade_id))
      if (is_exit_order(o)) exits_before.insert(o.id);
    ExitPress own;
    own.reason = square_off_time ? "AUTO_EXIT_TIME" : intent.reason;
    // What goes beside a doubtful exit is safe whether or not that exit lands: no question for it.
    own.confirmed = row.send == PlanSend::ask;
    // Judged as a press of its kind: the trader's own asks over a doubt, the rest go marked. A whole
    // intent takes the leg over an exit at work that is not its own (a part gives way); beside its own
    // chunks it sends what they leave.
    bool foreign = false;
    for (const TradeOrder* o : cover.held)
      foreign |= std::none_of(intent.chunks.begin(), intent.chunks.end(),
                              [&](const ExitChunk& c) { return c.order_id == o->id; });
    if (part || !foreign || cover.any_unknown() || row.send == PlanSend::ask) own.quantity = asked;
    bool ok = false;
    std::string said;
    try {
      const ExitRunning running(*this, trade_id);
      answer = take_out(trade_id, own);
      if (answer) {
        ok = answer->ok || answer->worked;
        said = answer->message;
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
      note_auto_exit(trade_id, intent.day, now_text(), !ok, said);
    } else if (!ok && !(answer && answer->needs_confirmation)) {
      VL_WARN("engine", "trade {}: the exit with the leg: {}", short8(trade_id), said);
      // Refused by a broker, the plan's row for it decides next; failed before that, it is tried again.
      if (!refused) retry_exit_later(trade_id);
    }
  }
  // Whether the intent ends now.
  const auto now_leg = recompute(trade_id);
  const auto now_intent = exit_intent(trade_id);
  if (!now_leg || !now_intent) return;
  const OrdersView orders = stored_orders(trade_id);
  if (now_leg->status != "open" || now_leg->open_quantity <= 0) {
    if (!anything_works(orders)) drop_exit_intent(trade_id);
    return;
  }
  const bool asked_trader = row.send == PlanSend::ask || (answer && answer->needs_confirmation);
  if (asked_trader || (row.end == PlanEnd::raised && what != Happened::refused)) {
    // Nothing more goes by itself: the leg says why, and the trader's word decides.
    TradeOrder shown;
    for (const auto& o : stored_orders(trade_id))
      if (is_exit_order(o)) shown = o;
    shown.message = !asked_trader ? std::string(EXIT_CANCELLED_AT_BROKER)
                    : doubtful > 0
                        ? fmt::format("{} {} of the position is not covered by an exit until you decide.",
                                      EXIT_NOT_PLACED_ASKS, std::min(doubtful, now_leg->open_quantity))
                        : std::string(EXIT_NOT_PLACED_ASKS);
    // Held over a not-placed verdict: nobody refused that exit, and it may still land.
    if (asked_trader) shown.raw[NOT_PLACED_VERDICT_KEY] = true;
    note_exit_refused(trade_id, shown);
    drop_exit_intent(trade_id);
  } else if (row.end == PlanEnd::raised ||
             (row.end == PlanEnd::done && !an_exit_works(orders) && now_intent->owed() == 0)) {
    // Refused: the refusal was told to whoever asked (the press's answer, the risk exit's note).
    drop_exit_intent(trade_id);
  }
}

void RuntimeEngine::Impl::exit_cancelled_again(const std::string& trade_id, const ExitIntent& intent) {
  const std::size_t in_row = intent.cancels + 1;
  if (in_row > EXIT_CANCELLED_RETRY_WAITS_S.size()) {
    // Raised: the broker cancels it each time, and nothing more goes by itself.
    VL_ERROR("engine", "trade {}: its exit was cancelled at the broker {} times in a row; not sent again",
             short8(trade_id), in_row);
    TradeOrder shown;
    for (const auto& o : stored_orders(trade_id))
      if (is_exit_order(o)) shown = o;
    shown.message = fmt::format(
        "The exit was cancelled at the broker {} times in a row{}, so it is not sent again and nothing works to "
        "close the position. Exit it yourself.",
        in_row, shown.message.empty() ? std::string() : " (the last: " + shown.message + ")");
    e.ledger.update_trade(LedgerWriteKey{}, trade_id, [](Trade& t) { t.raw.erase(EXIT_CANCELLED_KEY); });
    note_exit_refused(trade_id, shown);
    drop_exit_intent(trade_id);
    return;
  }
  const double wait_s = EXIT_CANCELLED_RETRY_WAITS_S[in_row - 1];
  const TimePoint at = clock_now(e.clock) + std::chrono::duration_cast<TimePoint::duration>(
                                                std::chrono::duration<double>(wait_s));
  save_exit_intent(trade_id, [&](std::optional<ExitIntent>& i) {
    if (!i) return;
    i->cancels = in_row;
    i->retry_at = at;
  });
  VL_WARN("engine", "trade {}: its exit was cancelled at the broker ({} in a row); sent again in {} s",
          short8(trade_id), in_row, general_number(wait_s));
  if (in_row < 2) return;
  // Named from the second in a row: the leg says so while nothing works to take it out.
  std::string last;
  for (const auto& o : stored_orders(trade_id))
    if (is_exit_order(o) && o.status == "cancelled") last = o.message;
  e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
    t.raw[EXIT_CANCELLED_KEY] = Json{{"cancels", in_row},
                                     {"message", last},
                                     {"retryInS", wait_s},
                                     {"retryAtMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       at.time_since_epoch())
                                                       .count()},
                                     {"at", now_text()}};
  });
  e.emit("exit_cancelled", trade_id);
}

// ---- the step's exit ----

std::optional<ExitResult> RuntimeEngine::Impl::take_out(const std::string& trade_id, ExitPress& press) {
  if (!press.quantity) {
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
        if (clear && cancel_order_of(rt.get(), *leg, *o) == CancelRead::working) clear = false;
      if (!clear) {
        // Once a read confirms the part exit off, the exit for the whole leg goes out then.
        note_exit_intent(trade_id, press.reason);
        ExitResult r;
        r.in_flight = true;
        r.trade = leg;
        r.message = fmt::format(
            "An exit of {} of the {} open rests at the broker and its cancel is not confirmed, so the rest was not "
            "exited yet. The cancel is asked again until the broker confirms it, and the rest is exited then.",
            cover.covered, leg->open_quantity);
        return r;
      }
      press.leg.reset();  // the leg is read afresh: the cancels moved it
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
  if (press.leg) {
    leg = std::move(*press.leg);
    press.leg.reset();
  } else {
    // The step's own exit, or one whose cancels moved the leg: judged here as a press judges it.
    const auto stored = stored_leg(trade_id);
    if (!stored) throw EngineError(POSITION_NOT_FOUND);
    if (stored->verification_pending()) throw EngineError(VERIFICATION_PENDING_EXIT);
    derived.reset();
    leg = refresh_leg(*stored, true, &derived);
    if (auto held_back = judge_exit_doubt(trade_id, press.asks(), true, leg, derived, over_doubt)) return *held_back;
    if (!leg.is_open()) return already_out(leg);
    // Never more live exit than position: what this one would add beside the exits at work.
    const ExitCover at_work = live_exit_cover(stored_orders(trade_id));
    const std::int64_t adds = press.quantity ? std::min(*press.quantity, leg.open_quantity) : leg.open_quantity;
    // One whose answer has not come counts in full: what goes beside it is safe even if it rests there.
    if (at_work.works() && at_work.covered + at_work.unknown + adds > leg.open_quantity) {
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
  // A leg whose position differs at the broker never has an exit open a position there: it sends
  // what the latest read shows held its way, less the contract's other exits at work, and says so.
  // With none, nothing is sent and its parked orders stay.
  const auto room = exit_room(leg);
  if (room && *room <= 0) {
    note_exit_limited(leg, qty_now(), 0);
    ExitResult r;
    r.message = exit_limited_words(leg, qty_now(), 0);
    r.trade = leg;
    return r;
  }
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
        intent = ExitIntent{}.pressed(reason, filled, leg.open_quantity, whole ? 0 : asked, at, {});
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
  const std::int64_t asked = qty_now();
  if (asked <= 0) return already_out(leg);
  // Another exit of the contract may have gone since the room was figured: figured again, and held
  // until this exit's orders are recorded, so two exits never spend the same room.
  std::unique_lock<std::mutex> room_hold;
  auto room_now = room;
  if (room) {
    room_hold = watch->hold_room(leg);
    room_now = exit_room(leg);
  }
  if (room_now && *room_now <= 0) {
    not_sent();
    note_exit_limited(leg, asked, 0);
    ExitResult r;
    r.message = exit_limited_words(leg, asked, 0);
    r.trade = leg;
    return r;
  }
  const std::int64_t qty = room_now ? std::min(asked, *room_now) : asked;
  if (qty < asked) note_exit_limited(leg, asked, qty);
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
  if (auto held_back = judge_exit_doubt(trade_id, press.asks(), false, leg, derived, over_doubt)) {
    not_sent();
    return *held_back;
  }
  // Marked before the send, so a run that ends during it still compares the leg at every check.
  if (over_doubt) note_exit_over_doubt(trade_id);
  const auto chunks = split_for_freeze(qty, freeze_limit(contract), leg.lot_size());
  // With the exits already at work it takes the whole leg out (a held chunk sent again beside the rest).
  const ExitCover beside = live_exit_cover(stored_orders(trade_id));
  const bool closing = qty >= leg.open_quantity - beside.covered - beside.unknown;
  // The press goes into the leg's intent in its first chunk's commit, superseding what it outranks (a
  // whole exit asked stands over a part); each chunk is recorded in its own, so a chunk the rate limit
  // holds keeps its own retry. What is no longer at work was judged before this send and gives way.
  const std::set<std::string> live = exits_at_work(stored_orders(trade_id));
  const std::int64_t filled = entry_filled(stored_orders(trade_id));
  const std::int64_t open = leg.open_quantity;
  const std::string at = now_text();
  bool first = true, own = true;
  auto plan = [&](std::optional<ExitIntent>& intent, const TradeOrder& o) {
    if (first) {
      first = false;
      own = closing || !intent || intent->partial;
      if (!own) return;
      intent = intent.value_or(ExitIntent{}).pressed(reason, filled, open, closing ? 0 : qty, at, live);
      std::erase_if(intent->chunks, [&](const ExitChunk& c) { return !live.count(c.order_id); });
    }
    if (!own || !intent) return;
    intent->chunks.push_back(ExitChunk{o.id, o.quantity, std::nullopt});
    intent->exit_sent = true;
  };
  std::vector<TradeOrder> orders;
  for (const auto chunk : chunks)
    orders.push_back(place_exit_order(*rt, leg, contract, chunk, closing, reason, ref, press.replaces, plan));
  spend_exit_room(trade_id, orders);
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
  if (r.ok && qty < asked) r.message = exit_limited_words(leg, asked, qty);
  r.order = shown;
  return r;
}

void RuntimeEngine::Impl::cancel_surplus_exit(AccountRuntime& rt, const Trade& leg, const TradeOrder& order) {
  const CancelRead read = cancel_order_of(&rt, leg, order);
  name_surplus_exit(leg, order,
                    read == CancelRead::off ? "cancelled" : read == CancelRead::filled ? "filled" : "asked");
}

void RuntimeEngine::Impl::name_ended_surplus_exit(const std::string& trade_id) {
  const auto leg = stored_leg(trade_id);
  if (!leg) return;
  const Json note = leg->raw.value(SURPLUS_EXIT_KEY, Json());
  if (!note.is_object() || json_text(note.value("state", Json())) != "asked") return;
  const auto order = order_of(json_text(note.value("orderId", Json())));
  if (!order || order->is_live_working()) return;
  name_surplus_exit(*leg, *order, order->filled_qty > 0 ? "filled" : "cancelled");
}

void RuntimeEngine::Impl::name_surplus_exit(const Trade& leg, const TradeOrder& order, const std::string& state) {
  // What worked beside the leg's own when it was first named, not what is left of it now.
  const Json was = leg.raw.value(SURPLUS_EXIT_KEY, Json());
  const bool named = was.is_object() && json_text(was.value("orderId", Json())) == order.id;
  const auto quantity =
      named ? static_cast<std::int64_t>(json_number(was.value("quantity", Json()), 0.0)) : rest_of(order);
  Json note = Json::object();
  note["orderId"] = order.id;
  note["direction"] = order.direction;
  note["quantity"] = quantity;
  note["state"] = state;
  note["at"] = now_text();
  e.ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) { t.raw[SURPLUS_EXIT_KEY] = note; });
  VL_WARN("engine", "exit {} of trade {} ({} {}) was more than the position: {}", order.id, short8(leg.id),
          order.direction, quantity, state);
  // The fill beat the cancel: the ledger itself shows the double, raised with the order that puts it
  // right (once: a double put right at the broker is never raised again).
  if (state == "filled") judge_exit_beyond_entry(leg.id);
  e.emit("surplus_exit", leg.id);
}

void RuntimeEngine::Impl::note_exit_refused(const std::string& trade_id, const TradeOrder& refused) {
  Json note = Json::object();
  note["message"] = refused.message;
  note["orderId"] = refused.id;
  note["at"] = now_text();
  if (json_truthy(refused.raw.value(NOT_PLACED_VERDICT_KEY, Json()))) note[EXIT_NOT_PLACED_NOTE] = true;
  try {
    e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
      if (book_rule_retry_note(t)) t.raw.erase("riskExitRefusal");
      t.raw[EXIT_REFUSED_KEY] = note;
    });
  } catch (const std::exception& ex) {
    VL_WARN("engine", "the refused exit of {} was not saved: {}", short8(trade_id), ex.what());
  }
  // A not-placed verdict is no refusal: no answer came, the broker did not list it, and it may still land.
  VL_ERROR("engine", "exit {} of trade {} {}: {}; the leg is open with nothing working to close it", refused.id,
           short8(trade_id),
           note.contains(EXIT_NOT_PLACED_NOTE)
               ? "was recorded as not placed (no answer, and the broker did not list it in time)"
               : "was refused by the broker",
           refused.message);
  e.emit("exit_refused", trade_id);
}

}  // namespace velmora::engine
