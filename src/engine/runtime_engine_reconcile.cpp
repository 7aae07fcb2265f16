// The reconcile step of a leg: the one place where the engine brings the orders a leg has at the
// broker to what its exit paths asked of it. Every exit path records the leg's intent (a closing exit
// placed, a square-off, a leg its fills left flat while an order still works); the one-second pass
// hands every leg with anything left to bring in line to a placement worker, and goes on.

#include "engine/runtime_engine_impl.h"

#include "base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace velmora::engine {

namespace {

bool is_exit(const TradeOrder& o) { return o.purpose == "exit" || o.purpose == "partial_exit" || o.purpose == "flip"; }
bool is_protective(const TradeOrder& o) { return o.purpose == "stop_loss" || o.purpose == "target"; }
bool has_broker_id(const TradeOrder& o) { return o.broker_order_id && !o.broker_order_id->empty(); }
bool is_paper_id(const TradeOrder& o) { return has_broker_id(o) && o.broker_order_id->rfind(PAPER_ID_PREFIX, 0) == 0; }
// An order the broker holds (or the paper book does), which a cancel can reach.
bool at_a_broker(const TradeOrder& o) { return has_broker_id(o) && (!o.is_synthetic() || is_paper_id(o)); }
std::int64_t rest_of(const TradeOrder& o) { return std::max<std::int64_t>(0, o.quantity - o.filled_qty); }

std::int64_t entry_fills(const std::vector<TradeOrder>& orders) {
  std::int64_t n = 0;
  for (const auto& o : orders)
    if (o.purpose == "entry") n += std::max<std::int64_t>(0, o.filled_qty);
  return n;
}

// When a cancel of the working order was last asked without a read confirming it.
std::optional<TimePoint> cancel_asked_at(const TradeOrder& o) {
  if (!o.is_live_working()) return std::nullopt;
  const auto it = o.raw.find(CANCEL_ASKED_AT_KEY);
  if (it == o.raw.end()) return std::nullopt;
  return TimePoint(std::chrono::milliseconds(static_cast<std::int64_t>(json_number(*it, 0.0))));
}

constexpr const char* SURPLUS_MARK = "surplus";  // an exit cancelled for being more than the position
// How soon the step tries again an exit of its own that failed before reaching a broker.
constexpr std::chrono::seconds EXIT_RETRY_SPACING{5};

}  // namespace

// ---- intents ----

void RuntimeEngine::Impl::note_exit_intent(const std::string& trade_id, const std::string& reason,
                                           bool cover_pending) {
  const std::int64_t filled = entry_fills(stored_orders(trade_id));
  std::lock_guard g(intent_mu);
  auto& intent = exit_intents[trade_id];
  intent.reason = reason;
  intent.entry_filled = filled;
  intent.cover_pending = intent.cover_pending || cover_pending;
}

std::optional<RuntimeEngine::Impl::ExitIntent> RuntimeEngine::Impl::exit_intent(const std::string& trade_id) {
  std::lock_guard g(intent_mu);
  const auto it = exit_intents.find(trade_id);
  if (it == exit_intents.end()) return std::nullopt;
  return it->second;
}

void RuntimeEngine::Impl::drop_exit_intent(const std::string& trade_id) {
  std::lock_guard g(intent_mu);
  exit_intents.erase(trade_id);
}

// ---- what the pass hands over ----

bool RuntimeEngine::Impl::needs_reconcile(const LegSnapshot& s) {
  const Trade& t = s.trade;
  std::int64_t covered = 0;
  bool entry_works = false, exit_works = false, closing_exit_works = false;
  for (const auto& o : s.orders) {
    // Parked orders have their own cancel rule (the protective sync): a stop parked on each of
    // hundreds of legs costs the pass nothing here.
    if (!o.is_live_working() || is_protective(o)) continue;
    if (o.raw.contains(CANCEL_ASKED_AT_KEY)) return true;
    if (o.purpose == "entry") {
      entry_works = true;
    } else if (is_exit(o)) {
      exit_works = true;
      closing_exit_works |= o.purpose != "partial_exit";
      covered += rest_of(o);
    }
  }
  // A leg its fills left flat is finished only once nothing of it works.
  if (t.status == "closing" || t.status == "closed") return entry_works || exit_works;
  const std::int64_t held = t.status == "open" ? t.open_quantity : 0;
  return covered > held || (entry_works && closing_exit_works);
}

void RuntimeEngine::Impl::reconcile_pass(const std::vector<std::string>& needing) {
  std::set<std::string> due(needing.begin(), needing.end());
  {
    std::lock_guard g(intent_mu);
    for (const auto& [id, intent] : exit_intents) due.insert(id);
  }
  for (const auto& id : due) reconcile_later(id);
}

void RuntimeEngine::Impl::reconcile_later(const std::string& trade_id) {
  {
    std::lock_guard g(intent_mu);
    if (!reconcile_posted.insert(trade_id).second) return;
  }
  auto release = [this, trade_id] {
    std::lock_guard g(intent_mu);
    reconcile_posted.erase(trade_id);
  };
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

// ---- the step ----

void RuntimeEngine::Impl::reconcile_leg(const std::string& trade_id) {
  // On a placement worker (one step per leg at a time): the pass that asked never waits for it.
  std::lock_guard op(leg_lock_of(trade_id));
  auto leg = recompute(trade_id);
  if (!leg) {
    drop_exit_intent(trade_id);
    return;
  }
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
    const auto asked = cancel_asked_at(o);
    if (!asked || !at_a_broker(o) || is_protective(o)) continue;
    if (now - *asked < std::chrono::duration<double>(CANCEL_ASK_AGAIN_S)) continue;
    VL_INFO("engine", "{} {} of trade {}: its cancel is not confirmed; asked again", o.purpose, o.id,
            short8(trade_id));
    const CancelRead read = cancel_and_confirm(*rt, *leg, o);
    if (read == CancelRead::working) continue;
    refresh();
    if (o.raw.contains(SURPLUS_MARK)) {
      cancel_surplus_exit(*rt, *leg, o);  // names what became of it
    } else if (is_exit(o)) {
      worked_exit_off = true;
    } else if (o.purpose == "entry" && read == CancelRead::off) {
      entry_off = true;
    }
  }
  if (entry_off) e.emit("cancelled", trade_id);

  // A leg its fills left flat while an order still works was being exited, whichever path did it.
  auto intent = exit_intent(trade_id);
  if (!intent && leg->status == "closing") {
    note_exit_intent(trade_id, leg->last_exit_reason.empty() ? std::string("EXIT") : leg->last_exit_reason);
    intent = exit_intent(trade_id);
  }
  bool closing_exit_works = false;
  for (const auto& o : stored_orders(trade_id))
    closing_exit_works |= o.is_live_working() && (o.purpose == "exit" || o.purpose == "flip");

  // 2. No entry rest works while its leg is being exited. A cancel already asked is left to step 1.
  if (intent || closing_exit_works) {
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

  // 3. Never more live exit than position: a surplus is cancelled at once, newest and late-landed first.
  {
    const std::int64_t held = leg->status == "open" ? leg->open_quantity : 0;
    std::int64_t covered = 0;
    std::vector<TradeOrder> live;
    for (const auto& o : stored_orders(trade_id))
      if (is_exit(o) && o.is_live_working() && at_a_broker(o)) {
        covered += rest_of(o);
        live.push_back(o);
      }
    if (covered > held) {
      std::stable_sort(live.begin(), live.end(), [](const TradeOrder& a, const TradeOrder& b) {
        const bool la = json_truthy(a.raw.value("adopted_after_not_placed", Json()));
        const bool lb = json_truthy(b.raw.value("adopted_after_not_placed", Json()));
        if (la != lb) return la;
        return a.placed_at > b.placed_at;
      });
      for (const auto& o : live) {
        if (covered <= held) break;
        if (cancel_asked_at(o)) {  // asked already: step 1 asks again on its spacing
          covered -= rest_of(o);
          continue;
        }
        covered -= rest_of(o);
        cancel_surplus_exit(*rt, *leg, store_report(o, [](TradeOrder& r) { r.raw[SURPLUS_MARK] = true; }));
      }
      refresh();
    }
  }

  // 4. A worked exit whose cancel a read settled is replaced now.
  if (worked_exit_off && leg->is_open() && leg->mode != "paper") {
    work_exit(*rt, trade_id);
    refresh();
  }

  // 5. What the intent was for still happens: a fill of the rest after the exit was asked, or the
  // room a part exit's cancel made, is exited with the leg (one exit for all of it).
  if (intent && leg->is_open()) {
    std::int64_t covered = 0;
    bool unknown = false;
    std::set<std::string> exits_before;
    for (const auto& o : stored_orders(trade_id)) {
      if (!is_exit(o)) continue;
      exits_before.insert(o.id);
      if (!o.is_live_working()) continue;
      if (has_broker_id(o))
        covered += rest_of(o);
      else
        unknown = true;
    }
    const std::int64_t filled = entry_fills(stored_orders(trade_id));
    const bool grew = filled > intent->entry_filled;
    const bool retry_due = intent->retry_at && now >= *intent->retry_at;
    if (!unknown && covered < leg->open_quantity && (grew || intent->cover_pending || retry_due)) {
      {
        std::lock_guard g(intent_mu);
        if (auto it = exit_intents.find(trade_id); it != exit_intents.end()) {
          it->second.entry_filled = filled;
          it->second.cover_pending = false;
          it->second.retry_at.reset();
        }
      }
      VL_WARN("engine", "trade {}: {} open and {} covered by exits while it is being exited; exited with the leg",
              short8(trade_id), leg->open_quantity, covered);
      const auto said = square_off_leg(trade_id, intent->reason, /*ask_over_doubt=*/false);
      bool refused = false;
      for (const auto& o : stored_orders(trade_id))
        if (is_exit(o) && !exits_before.count(o.id) && o.status == "rejected") {
          note_exit_refused(trade_id, o);
          refused = true;
          break;
        }
      if (!said.ok) {
        VL_WARN("engine", "trade {}: the exit with the leg: {}", short8(trade_id), said.message);
        // Refused by a broker, the trader decides; failed before that, it is tried again (an exit
        // that went out meanwhile covers the leg, and then nothing more is sent).
        if (!refused) {
          std::lock_guard g(intent_mu);
          if (auto it = exit_intents.find(trade_id); it != exit_intents.end())
            it->second.retry_at = now + EXIT_RETRY_SPACING;
        }
      }
      refresh();
    }
  }

  // 6. The square-off time's leg, when its next look is due.
  retry_auto_exit(trade_id);

  // 7. The intent ends with the leg finished, or with its exits gone while it still holds a position
  // (refused or cancelled: exits are one-shot, the trader decides).
  refresh();
  bool works = false, exit_works = false;
  for (const auto& o : stored_orders(trade_id)) {
    if (!o.is_live_working() || is_protective(o)) continue;
    works = true;
    exit_works |= is_exit(o);
  }
  const auto now_intent = exit_intent(trade_id);
  const bool retrying = leg->is_open() && now_intent && now_intent->retry_at;
  if (!retrying && (!works || (leg->is_open() && !exit_works && now_intent && !now_intent->cover_pending)))
    drop_exit_intent(trade_id);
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
