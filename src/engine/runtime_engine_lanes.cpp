// The fast lane's hooks, feed holding, the underlying reference, the auto exit time, the start-up
// repairs and the day summary.

#include "engine/runtime_engine_impl.h"

#include "base/india_day.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/leg_orders.h"
#include "engine/risk_lane.h"
#include "marketdata/contract_master.h"
#include "marketdata/tick.h"

#include <exception>
#include <unordered_map>

namespace velmora::engine {

// ---- fast lane ----

void RuntimeEngine::_start_fast_lane() {
  if (!fast_lane_enabled.load() || !tracking.load()) return;
  if (!lane_->running()) lane_->start();
  for (const auto& [key, rt] : accounts()) {
    auto feed = rt->feed;
    if (!feed) continue;
    std::lock_guard g(d_->feeds_mu);
    bool hooked = false;
    for (const auto& [f, id] : d_->hooked) hooked |= f == feed;
    if (hooked) continue;
    const auto id = feed->add_listener([this](const marketdata::Tick& t) { _on_price_tick(t); });
    d_->hooked.emplace_back(feed, id);
    VL_INFO("engine", "fast lane: listening to the {} feed", rt->broker);
  }
}

void RuntimeEngine::_on_price_tick(const marketdata::Tick& tick) {
  if (!tracking.load(std::memory_order_relaxed)) return;
  const auto index = d_->token_index.load();
  const auto it = index->find(std::pair<std::string_view, std::string_view>(tick.exchange, tick.token));
  if (it == index->end()) return;
  lane_->submit_all(it->second);
}

void RuntimeEngine::_evaluate_trade_by_id(const std::string& trade_id) {
  if (!tracking.load()) return;
  LegEvaluation fn;
  {
    std::lock_guard g(d_->eval_mu);
    if (d_->custom_evaluation) fn = d_->evaluation;
  }
  if (!fn) {
    // The evaluation reads the leg itself and never waits on an exit of it.
    Trade leg;
    leg.id = trade_id;
    _evaluate_trade_risk(leg);
    return;
  }
  // One evaluation of a leg at a time, and never beside an exit of it: a leg busy at its broker is
  // evaluated on a later tick, so the lane never waits on another account's broker.
  std::unique_lock op(d_->leg_lock_of(trade_id), std::try_to_lock);
  if (!op.owns_lock()) return;
  auto t = d_->stored_leg(trade_id);
  if (t && t->is_open()) fn(*t);
}

void RuntimeEngine::stop() {
  tracking.store(false);
  {
    std::lock_guard g(d_->feeds_mu);
    for (auto& [feed, id] : d_->hooked) {
      try {
        feed->remove_listener(id);
      } catch (const std::exception& e) {
        VL_WARN("engine", "engine: unhooking a feed failed: {}", e.what());
      }
    }
    d_->hooked.clear();
  }
  d_->token_index.store(std::make_shared<const TokenIndex>());
  lane_->stop(0.5);
  std::unordered_map<std::string, LegSubscription> subs;
  {
    std::lock_guard g(d_->feeds_mu);
    subs.swap(d_->leg_subs);
    d_->held_day.clear();  // the next pass after `resume` holds today's closed legs again
  }
  for (const auto& [id, sub] : subs) {
    auto rt = d_->account(sub.account_key);
    if (!rt || !rt->feed) continue;
    try {
      rt->feed->unsubscribe({{sub.exchange, sub.token}});
    } catch (const std::exception& e) {
      VL_WARN("engine", "engine: releasing a leg's feed failed: {}", e.what());
    }
  }
  VL_INFO("engine", "engine {}: stopped -- nothing is tracked until the tool is opened again", app_type);
}

void RuntimeEngine::resume() {
  if (!tracking.exchange(true)) VL_INFO("engine", "engine {}: tracking resumed", app_type);
}

void RuntimeEngine::stop_fast_lane() { lane_->stop(0.5); }

// ---- feed holding ----

void RuntimeEngine::_hold_feed_for_open_legs() {
  if (!tracking.load()) return;
  const std::uint64_t generation = d_->book->open_generation();
  std::vector<LegRef> open;
  for (const std::string book : {"live", "paper"})
    for (auto& s : d_->open_leg_refs(book)) open.push_back(std::move(s));
  std::vector<const Trade*> legs;
  legs.reserve(open.size());
  for (const auto& s : open) legs.push_back(&s->trade);
  _hold_feed_for_open_legs(legs, generation);
}

void RuntimeEngine::_hold_feed_for_open_legs(const std::vector<const Trade*>& open_legs,
                                             std::uint64_t open_generation) {
  if (!tracking.load()) return;
  const auto registered = accounts();
  // Today's closed legs keep their price until the day ends. They are read on the first pass of a
  // day (and after a start); later a leg that closes keeps the subscription it held while open, and
  // the book names the legs that closed since the last pass (one opened and closed between two
  // passes among them), so the pass never looks at thousands of closed legs every second.
  const std::string today = d_->today();
  const std::string day_start = ist_day_start(clock_now(clock));
  std::vector<std::string> accounts_now;
  accounts_now.reserve(registered.size());
  for (const auto& [key, rt] : registered) accounts_now.push_back(key);
  bool first_of_day = false;
  bool accounts_changed = false;
  bool same_open = false;
  std::uint64_t cursor = 0;
  {
    std::lock_guard g(d_->feeds_mu);
    first_of_day = d_->held_day != today;
    accounts_changed = d_->held_accounts != accounts_now;
    same_open = open_generation != 0 && open_generation == d_->held_generation;
    cursor = d_->closed_cursor;
  }
  // The open legs' instruments, unless the same legs on the same accounts were held last time.
  // Only a new day or a change of accounts looks through what is held for what to let go of, and
  // needs every leg to keep by id.
  const bool release_scan = first_of_day || accounts_changed;
  std::unordered_map<std::string, LegSubscription> held;
  std::vector<const Trade*> open_held;
  std::shared_ptr<TokenIndex> index;
  if (!same_open || release_scan) {
    index = std::make_shared<TokenIndex>();
    open_held.reserve(open_legs.size());
    for (const Trade* t : open_legs) {
      if (!registered.count(t->account_key) || t->exchange.empty() || t->token.empty()) continue;
      (*index)[{t->exchange, t->token}].push_back(t->id);
      open_held.push_back(t);
    }
    if (release_scan)
      for (const Trade* t : open_held)
        held.try_emplace(t->id, LegSubscription{t->account_key, t->exchange, t->token});
  }
  {
    auto hold = [&](const Trade& t) {
      if (registered.count(t.account_key) && !t.exchange.empty() && !t.token.empty())
        held.try_emplace(t.id, LegSubscription{t.account_key, t.exchange, t.token});
    };
    if (first_of_day) {
      // Closes published from here on are the next pass's; those before are on disk.
      cursor = d_->book->closed_cursor();
      Ledger::TradeQuery q;
      q.app_type = app_type;
      q.statuses = {"closed"};
      q.since = day_start;
      q.limit = 5000;
      for (const auto& t : ledger.trades(q)) hold(t);
    } else {
      for (const auto& s : d_->book->closed_since(cursor))
        if (s->trade.opened_at >= day_start || (!s->trade.closed_at.empty() && s->trade.closed_at >= day_start))
          hold(s->trade);
    }
  }
  std::vector<std::pair<std::string, LegSubscription>> to_add, to_release;
  {
    std::lock_guard g(d_->feeds_mu);
    // Each new leg is taken in at once, so a leg met twice (open when listed, closed since) is
    // subscribed once.
    auto add = [&](const std::string& id, const LegSubscription& sub) {
      if (d_->leg_subs.try_emplace(id, sub).second) to_add.emplace_back(id, sub);
    };
    if (!release_scan)
      for (const Trade* t : open_held)
        if (!d_->leg_subs.count(t->id)) add(t->id, LegSubscription{t->account_key, t->exchange, t->token});
    for (const auto& [id, sub] : held) add(id, sub);
    // Only a new day or an account gone lets go of a leg: otherwise the held legs are not looked
    // through at all (today's thousands of closed legs stay held).
    if (release_scan)
      for (const auto& [id, sub] : d_->leg_subs)
        if ((first_of_day || !registered.count(sub.account_key)) && !held.count(id)) to_release.emplace_back(id, sub);
    for (const auto& [id, sub] : to_release) d_->leg_subs.erase(id);
    d_->held_day = today;
    d_->held_accounts = std::move(accounts_now);
    d_->closed_cursor = cursor;
    // The index and the generation it was built from go in together: a holding built from older
    // legs that lands last leaves its own generation, so the next pass builds afresh.
    if (index) d_->token_index.store(std::move(index));
    d_->held_generation = open_generation;
  }
  for (const auto& [id, sub] : to_add) {
    auto it = registered.find(sub.account_key);
    if (it != registered.end() && it->second->feed) it->second->feed->subscribe({{sub.exchange, sub.token}});
  }
  for (const auto& [id, sub] : to_release) {
    auto rt = d_->account(sub.account_key);
    if (!rt || !rt->feed) continue;
    try {
      rt->feed->unsubscribe({{sub.exchange, sub.token}});
    } catch (const std::exception& e) {
      VL_WARN("engine", "engine: releasing a closed leg's feed failed: {}", e.what());
    }
  }
}

// ---- underlying reference ----

std::optional<marketdata::Contract> RuntimeEngine::underlying_reference(const AccountRuntime& rt,
                                                                        const std::string& symbol) const {
  const auto& m = rt.master;
  if (!m) return std::nullopt;
  const marketdata::Date today = base::india_date(std::chrono::floor<base::Micros>(clock_now(clock)));
  const marketdata::Contract* spot = m->reference(symbol, today);
  const std::string choice = base::upper(json_text(settings().underlying_expiries.value(symbol, Json())));
  int month = choice == "CURRENT" ? 0 : choice == "NEXT" ? 1 : choice == "FAR" ? 2 : -1;
  if (month >= 0) {
    const auto expiries = m->future_expiries(symbol, today);
    if (static_cast<int>(expiries.size()) > month)
      if (const auto* fut = m->future(symbol, expiries[static_cast<std::size_t>(month)], today)) return *fut;
  }
  if (spot) return *spot;
  return std::nullopt;
}

// ---- auto exit time ----

void RuntimeEngine::_evaluate_auto_exit_time() {
  const AppSettings s = settings();
  const std::string today = d_->today();
  // Legs the square-off could not take out are looked at again by their reconcile step, each on a
  // placement worker, until out (or the day ends).
  for (const auto& id : d_->auto_exits_due(today)) d_->reconcile_later(id);
  const auto at = hhmm_minutes(s.global_settings.auto_exit_time);
  if (!at) return;
  if (json_text(s.auto_exit_state.value("firedDate", Json())) == today) return;
  // The exit time is India's wall time, as the day it fires on is India's.
  const auto india = clock_now(clock) + base::INDIA_UTC_OFFSET;
  if (std::chrono::floor<std::chrono::minutes>(india - std::chrono::floor<std::chrono::days>(india)).count() < *at)
    return;
  const std::string fired_at = d_->now_text();
  update_settings([&](AppSettings& doc) {
    doc.auto_exit_state = Json::object();
    doc.auto_exit_state["firedDate"] = today;
    doc.auto_exit_state["firedAt"] = fired_at;
  });
  // The square-off time squares off as Exit All does: the rest of each entry is cancelled, a part exit
  // is made whole, and an entry still being placed is waited for. Every leg it names is kept for
  // another look; one that is out or exiting is looked at again too, so an exit that goes off unfilled
  // is followed.
  for (const std::string book : {"live", "paper"}) {
    ExitAllResult r;
    try {
      r = exit_all(book, std::nullopt, "AUTO_EXIT_TIME", std::nullopt, /*ask_over_doubt=*/false);
    } catch (const std::exception& ex) {
      VL_ERROR("engine", "auto exit of the {} book failed: {}", book, ex.what());
      continue;
    }
    for (const auto& leg : r.results)
      if (!leg.trade_id.empty()) d_->note_auto_exit(leg.trade_id, today, fired_at, !leg.ok, leg.message);
  }
  update_settings([](AppSettings& doc) { doc.global_settings.auto_exit_time.clear(); });
  emit("auto_exit");
}

void RuntimeEngine::Impl::note_auto_exit(const std::string& trade_id, const std::string& day, const std::string& at,
                                         bool refused, const std::string& why) {
  // Out, or no longer in play: nothing left to look at again.
  const auto leg = stored_leg(trade_id);
  if (!leg || (leg->status != "open" && leg->status != "opening")) return;
  const std::int64_t filled = entry_filled(stored_orders(trade_id));
  const TimePoint now = clock_now(e.clock);
  std::size_t failures = 0;
  // On the leg's intent, so a restart that day goes on looking.
  save_exit_intent(trade_id, [&](std::optional<ExitIntent>& intent) {
    // The square-off time supersedes any other intent of the leg; what it sent stands, judged by the step.
    ExitIntent i = intent.value_or(ExitIntent{});
    if (i.reason != "AUTO_EXIT_TIME" || i.partial) {
      const bool sent = i.exit_sent;
      i = i.pressed("AUTO_EXIT_TIME", filled, leg->open_quantity, 0, at, exits_at_work(stored_orders(trade_id)));
      i.exit_sent = sent || intent.has_value();
    }
    if (i.day != day) i.refusals = 0;
    i.day = day;
    if (refused) failures = ++i.refusals;
    const std::size_t step = std::max<std::size_t>(i.refusals, 1);
    const double wait_s = AUTO_EXIT_RETRY_WAITS_S[std::min(step, AUTO_EXIT_RETRY_WAITS_S.size()) - 1];
    i.retry_at = now + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(wait_s));
    intent = std::move(i);
  });
  if (!refused) return;
  VL_WARN("engine", "auto exit {} (refused {} time(s)): {}; tried again", trade_id, failures, why);
  // The first refusal is told at once, in a notice that stays; the tries after it are logged.
  if (failures > 1) return;
  try {
    // A leg left open carries why, so the diary line and the notice can say it.
    e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& l) {
      l.raw["autoExitFailure"] = Json{{"message", why}, {"at", at}, {"retried", true}};
    });
  } catch (const std::exception& ex) {
    VL_WARN("engine", "auto exit {}: the refusal was not saved ({})", trade_id, ex.what());
  }
  e.emit("auto_exit_failed", trade_id);
}

std::vector<std::string> RuntimeEngine::Impl::auto_exits_due(const std::string& today) {
  std::vector<std::string> due;
  const TimePoint now = clock_now(e.clock);
  for (const auto& s : book->held(std::nullopt, {"opening", "open"})) {
    if (!s->exit_intent || s->trade.app_type != e.app_type) continue;
    const auto intent = intent_of(s->trade);
    if (intent && intent->day == today && (!intent->retry_at || *intent->retry_at <= now)) due.push_back(s->trade.id);
  }
  return due;
}

// ---- housekeeping ----

int RuntimeEngine::settle_expired_positions() {
  const std::string today = d_->today();
  int settled = 0;
  for (const auto& leg : d_->tool_legs(std::nullopt, {"opening", "open", "closing"})) {
    const std::string expiry = json_text(leg.raw.value("expiry", Json()));
    if (expiry.size() < 10 || expiry.substr(0, 10) >= today) continue;
    // Only a well-formed date counts as expired.
    int y = 0, mo = 0, da = 0;
    if (std::sscanf(expiry.c_str(), "%4d-%2d-%2d", &y, &mo, &da) != 3) continue;
    std::lock_guard op(d_->leg_lock_of(leg.id));
    for (const auto& o : d_->stored_orders(leg.id))
      if (o.is_live_working())
        d_->store_report(o, [](TradeOrder& r) {
          r.status = "cancelled";
          r.message = "contract expired";
        });
    const std::string now = d_->now_text();
    ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) {
      t.exit_price = t.entry_price;
      t.open_quantity = 0;
      t.unrealized_pnl = 0.0;
      t.status = "closed";
      t.last_exit_reason = "EXPIRED";
      t.closed_at = now;
    });
    VL_INFO("engine",
            "{}: {} ({}, {}) expired on {} and was still open -- closed at its entry price, P&L for the leg 0, reason "
            "EXPIRED",
            app_type, leg.symbol, short8(leg.id), leg.mode, expiry);
    ++settled;
  }
  if (settled > 0) emit("settings");
  return settled;
}

void RuntimeEngine::_settle_expired_once_a_day() {
  const std::string today = d_->today();
  {
    std::lock_guard g(d_->feeds_mu);
    if (d_->settled_day == today) return;
    d_->settled_day = today;
  }
  // Yesterday's finished legs leave the working set; the ledger keeps them.
  d_->book->prune(ist_day_start(clock_now(clock)));
  settle_expired_positions();
}

void RuntimeEngine::cleanup_stale_zero_quantity() {
  const std::string midnight = ist_day_start(clock_now(clock));
  for (const auto& leg : d_->tool_legs(std::nullopt, {"opening", "open", "closing"})) {
    if (leg.open_quantity > 0 || leg.opened_at.empty() || leg.opened_at >= midnight) continue;
    for (const auto& o : d_->stored_orders(leg.id))
      if (o.is_live_working())
        d_->store_report(o, [](TradeOrder& r) {
          r.status = "cancelled";
          r.message = "stale cleanup";
        });
    const std::string now = d_->now_text();
    ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) {
      t.status = "cancelled";
      t.last_exit_reason = "stale_cleanup";
      t.closed_at = now;
    });
  }
}

namespace {

// The ledger's mark (under the tool's app id) that its stored history was swept for double-scaled fills.
constexpr const char* FILLS_SWEPT_SUFFIX = ":fills_repaired";

}  // namespace

void RuntimeEngine::repair_double_scaled_fills() {
  // The stored history is swept once (its mark kept in the ledger); after that a start looks only at
  // its working set, the legs it just read: a closed leg's orders never change, and parsing the whole
  // history at every start made the start grow with it.
  const std::string swept_key = app_type + FILLS_SWEPT_SUFFIX;
  const bool swept = json_truthy(ledger.get_kv(swept_key, false));
  std::vector<Trade> legs;
  if (swept) {
    for (const auto& s : d_->book->legs())
      if (s->trade.exchange == "MCX") legs.push_back(s->trade);
  } else {
    Ledger::TradeQuery q;
    q.app_type = app_type;
    q.limit = 5000;
    legs = ledger.trades(q);
  }
  for (const auto& leg : legs) {
    if (leg.exchange != "MCX") continue;
    bool repaired = false;
    for (const auto& o : d_->stored_orders(leg.id)) {
      if (o.status != "complete" || o.quantity <= 0) continue;
      auto lot = static_cast<std::int64_t>(json_number(o.raw.value("lot_size", Json()), 0.0));
      if (lot <= 0) lot = leg.lot_size();
      if (lot <= 1 || o.filled_qty != o.quantity * lot) continue;
      TradeOrder fixed = o;
      fixed.raw["filled_qty_repaired_from"] = o.filled_qty;
      fixed.filled_qty = o.quantity;
      ledger.save_order(LedgerWriteKey{}, fixed);
      repaired = true;
    }
    if (!repaired) continue;
    if (auto after = d_->recompute(leg.id))
      VL_WARN("engine", "repaired a double-scaled fill on {} ({}): open quantity {} -> {}", leg.symbol, leg.account_key,
              leg.open_quantity, after->open_quantity);
  }
  if (!swept) ledger.set_kv(swept_key, true);
}

Summary RuntimeEngine::summary(const std::string& book, std::optional<std::vector<std::string>> keys) {
  Ledger::TradeQuery q;
  q.app_type = app_type;
  q.mode = book;
  q.since = ist_day_start(clock_now(clock));
  q.limit = 5000;
  Summary s;
  for (const auto& t : ledger.trades(q)) {
    if (keys && std::find(keys->begin(), keys->end(), t.account_key) == keys->end()) continue;
    if (t.is_open()) {
      s.unrealized += t.unrealized_pnl;
      ++s.open;
    }
    if (t.status == "open" || t.status == "closing" || t.status == "closed") {
      s.realized += t.realized_pnl;
      ++s.today;
    }
  }
  s.total = s.unrealized + s.realized;
  return s;
}

}  // namespace velmora::engine
