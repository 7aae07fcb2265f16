// The one-second pass: day resets, verification, feed holding, triggered underlying entries, the
// order-status refresh (which hands every leg whose orders at the broker differ from what it asks to
// its reconcile step on a placement worker), every open leg's risk, each book's global rules, the
// auto exit time and the MTM sample, in that order. A slow broker or a failing stage never holds up
// the stages after it.

#include "engine/runtime_engine_impl.h"

#include "base/log.h"
#include "engine/mtm_sampler.h"
#include "engine/paper_adapter.h"
#include "engine/pricing.h"
#include "engine/risk_math.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace velmora::engine {

namespace {

bool is_parked(const TradeOrder& o) { return o.purpose == "stop_loss" || o.purpose == "target"; }

// The leg's status read is no longer out (`status_in_flight`, under `pass_mu`).
void read_ended(std::unordered_map<std::string, bool>& in_flight, const std::string& trade_id) {
  if (auto it = in_flight.find(trade_id); it != in_flight.end()) it->second = false;
}

// The most recently opened unfinished legs the status refresh reads in one pass.
constexpr int PASS_LEG_LIMIT = 500;

}  // namespace

void RuntimeEngine::_safe(std::string_view stage, const std::function<void()>& fn, const std::string& subject) {
  try {
    if (d_->pass_probe) d_->pass_probe(stage, subject);
    fn();
  } catch (const std::exception& e) {
    VL_ERROR_TRACE("engine", e.what(), "tick stage {} failed", stage);
  } catch (...) {
    VL_ERROR_TRACE("engine", "unknown error", "tick stage {} failed", stage);
  }
}

void RuntimeEngine::tick() {
  if (!tracking.load()) return;
  if (d_->pass_running.exchange(true)) return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{d_->pass_running};
  // However the pass ends, the status reads it left for its end go out (or are let go).
  struct Dispatch {
    Impl& d;
    ~Dispatch() { d.dispatch_reads(); }
  } dispatch{*d_};

  // `stop` lets the stage under way finish; nothing after it runs.
  auto stage = [this](std::string_view name, const std::function<void()>& fn) {
    if (tracking.load()) _safe(name, fn);
  };
  stage("_expire_global_settings_for_new_day", [this] { _expire_global_settings_for_new_day(); });
  stage("_settle_expired_once_a_day", [this] { _settle_expired_once_a_day(); });
  stage("_schedule_position_verification", [this] { _schedule_position_verification(); });
  stage("_start_fast_lane", [this] { _start_fast_lane(); });
  // The open legs are read once per pass, here, for the feed holding and the risk step; the legs
  // the next two stages move are read again before the risk step.
  std::map<std::string, std::vector<LegRef>> open_legs;
  {
    std::lock_guard g(d_->pass_mu);
    d_->pass_touched.clear();
  }
  stage("_hold_feed_for_open_legs", [&] {
    const std::uint64_t generation = d_->book->open_generation();
    std::vector<const Trade*> all;
    for (const std::string book : {"live", "paper"}) {
      auto legs = d_->open_leg_refs(book);
      for (const auto& s : legs) all.push_back(&s->trade);
      open_legs[book] = std::move(legs);
    }
    _hold_feed_for_open_legs(all, generation);
  });
  stage("_evaluate_pending_underlying", [this] { _evaluate_pending_underlying(); });
  stage("_refresh_pending_orders", [this] { _refresh_pending_orders(); });
  std::set<std::string> touched;
  {
    std::lock_guard g(d_->pass_mu);
    touched.swap(d_->pass_touched);
  }

  std::vector<Impl::PnlWrite> pnl;
  Impl::collect_pnl_on_this_thread(&pnl);
  struct Written {
    Impl& d;
    std::vector<Impl::PnlWrite>& pnl;
    ~Written() {
      Impl::collect_pnl_on_this_thread(nullptr);
      d.pnl_writer->post(std::move(pnl));
    }
  } written{*d_, pnl};
  // The parked-order syncs the evaluations ask for go to the workers in one post once every leg
  // has been evaluated (or the pass ends early): the pass never meets the busy workers on the
  // pool's lock once per leg.
  struct Syncs {
    Impl& d;
    std::vector<std::string> ids;
    void post() {
      Impl::collect_syncs_on_this_thread(nullptr);
      d.post_syncs(std::exchange(ids, {}));
    }
    ~Syncs() { post(); }
  } syncs{*d_, {}};
  Impl::collect_syncs_on_this_thread(&syncs.ids);
  for (const std::string book : {"live", "paper"}) {
    if (!tracking.load()) return;
    // Handed to both the per-leg rules and the book's rules. A book that cannot be read ends the
    // pass; the next one starts afresh.
    auto found = open_legs.find(book);
    const auto legs = found == open_legs.end() ? d_->open_leg_refs(book)
                                               : d_->with_moved_legs(std::move(found->second), touched, book);
    std::vector<const Trade*> view;
    view.reserve(legs.size());
    for (const auto& s : legs) {
      if (!tracking.load()) return;
      const Trade& leg = s->trade;
      _safe(
          "_evaluate_trade_risk", [&] { _evaluate_trade_risk(leg); }, leg.id);
      view.push_back(&leg);
    }
    if (!tracking.load()) return;
    _safe(
        "_evaluate_global_risk", [&] { _evaluate_global_risk(book, view); }, book);
  }
  syncs.post();
  stage("_evaluate_auto_exit_time", [this] {
    // Its exits run on a placement worker: the pass never waits on a broker's answer to an exit.
    {
      std::lock_guard g(d_->pass_mu);
      if (d_->auto_exit_in_flight) return;
      d_->auto_exit_in_flight = true;
    }
    const bool posted = d_->placement->post([this] {
      try {
        _evaluate_auto_exit_time();
      } catch (const std::exception& e) {
        VL_ERROR_TRACE("engine", e.what(), "tick stage _evaluate_auto_exit_time failed");
      }
      std::lock_guard g(d_->pass_mu);
      d_->auto_exit_in_flight = false;
    });
    if (!posted) {
      std::lock_guard g(d_->pass_mu);
      d_->auto_exit_in_flight = false;
    }
  });
  stage("_sample_mtm", [this] { _sample_mtm(); });
  // Fills no event followed (a background read) are told within a pass.
  d_->publish_fills();
}

Json RuntimeEngine::mtm_series(const std::string& book) {
  Json out = Json::array();
  for (const auto& p : mtm_->series(book, d_->today())) out.push_back(p.to_list());
  return out;
}

std::vector<LegRef> RuntimeEngine::Impl::with_moved_legs(std::vector<LegRef> legs, const std::set<std::string>& moved,
                                                         const std::string& book) {
  if (moved.empty()) return legs;
  std::erase_if(legs, [&](const LegRef& s) { return moved.count(s->trade.id) > 0; });
  for (const auto& id : moved) {
    LegRef s = this->book->leg(id);
    if (!s) {
      // Outside the working set: the ledger's row, held for this pass only.
      auto t = e.ledger.get_trade(id);
      if (!t) continue;
      auto read = std::make_shared<LegSnapshot>();
      read->trade = std::move(*t);
      read->derive();
      s = std::move(read);
    }
    if (s->trade.app_type == e.app_type && s->trade.mode == book && s->open) legs.push_back(std::move(s));
  }
  // Ledger order: newest opened first.
  LegBook::sort_newest_first(legs);
  if (legs.size() > static_cast<std::size_t>(PASS_LEG_LIMIT)) legs.resize(PASS_LEG_LIMIT);
  return legs;
}

// ---- order-status refresh ----

void RuntimeEngine::_refresh_pending_orders() {
  // Only legs with an order still working have anything to read. An older row saved rejected while
  // one of its entry chunks still rested is read too, until every order is final.
  // Parked fills a busy leg could not settle in an earlier pass are settled by the leg's step: the pass
  // waits on no leg and calls no broker.
  std::set<std::string> left;
  {
    std::lock_guard g(d_->pass_mu);
    left = d_->settle_left;
  }
  for (const auto& id : left) d_->reconcile_later(id);
  // The legs as held, uncopied: the pass reads hundreds of them every second. Every leg with an order
  // still working is read, whatever its status: one its fills closed may still have an entry's rest or
  // a second exit at the broker.
  auto legs = d_->book->working_legs(std::nullopt, false);
  if (legs.size() > static_cast<std::size_t>(PASS_LEG_LIMIT)) legs.resize(PASS_LEG_LIMIT);
  // Legs whose orders at the broker are not what the leg asks for: their reconcile step is handed to a
  // placement worker once this pass's reads are in.
  std::vector<std::string> unreconciled;
  for (const auto& held : legs)
    if (Impl::needs_reconcile(*held)) unreconciled.push_back(held->trade.id);
  const auto registered = accounts();

  struct Batch {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;
  };
  auto batch = std::make_shared<Batch>();
  // A live leg handed over less than ORDER_REFRESH_MIN_S ago would find every order of it read too
  // recently to be read again: it is not handed over at all.
  const auto started = std::chrono::steady_clock::now();
  std::unordered_map<std::string, Impl::Handed> handed;
  std::uint64_t pass = 0;
  {
    std::lock_guard g(d_->pass_mu);
    handed.swap(d_->status_handed_at);
    pass = ++d_->status_pass;
  }
  std::vector<LegRef> parked_only;
  for (const auto& held : legs) {
    const Trade& leg = held->trade;
    if (!registered.count(leg.account_key)) continue;
    if (leg.mode == "paper") {
      // The paper book answers from memory and fills resting orders as they are read: inline, so
      // the risk step of this pass acts on those fills.
      try {
        _refresh_trade_orders(leg);
      } catch (const std::exception& e) {
        VL_ERROR_TRACE("engine", e.what(), "status refresh for {} failed", leg.id);
      }
      continue;
    }
    // A leg this pass does not mark keeps no entry: it is dropped below.
    const auto it = handed.find(leg.id);
    if (it != handed.end() && started - it->second.at < std::chrono::duration<double>(ORDER_REFRESH_MIN_S)) {
      it->second.pass = pass;
      continue;
    }
    {
      std::lock_guard g(d_->pass_mu);
      auto [flight, fresh] = d_->status_in_flight.try_emplace(leg.id, true);
      if (!fresh && flight->second) continue;  // its last read is still out
      flight->second = true;
    }
    if (it != handed.end())
      it->second = {started, pass};
    else
      handed.emplace(leg.id, Impl::Handed{started, pass});
    // Only reads this pass's risk step acts on are waited for, one task each. A leg whose working
    // orders are all parked at the broker leaves those levels to the broker, and its read settles
    // a fill it finds itself: such legs are read in a few shared tasks that nothing waits for, so
    // hundreds of parked stops are read each second without holding the pass.
    bool awaited = false;
    for (const auto& o : held->orders)
      awaited |= o.is_live_working() && o.purpose != "stop_loss" && o.purpose != "target";
    if (!awaited) {
      parked_only.push_back(held);
      continue;
    }
    {
      std::lock_guard g(batch->mu);
      ++batch->left;
    }
    const bool posted = d_->status->post([this, held, batch] {
      _refresh_trade_orders_flagged(held->trade);
      {
        std::lock_guard g(batch->mu);
        --batch->left;
      }
      batch->cv.notify_all();
    });
    if (!posted) {
      std::lock_guard g(d_->pass_mu);
      read_ended(d_->status_in_flight, leg.id);
      std::lock_guard b(batch->mu);
      --batch->left;
    }
  }
  // Read once this pass has done its own work, so they never stand in its way (`dispatch_reads`).
  d_->deferred_reads = std::move(parked_only);

  std::erase_if(handed, [pass](const auto& entry) { return entry.second.pass != pass; });
  {
    std::lock_guard g(d_->pass_mu);
    // Every handed leg keeps an entry: more entries name legs this pass no longer hands over.
    if (d_->status_in_flight.size() > handed.size())
      std::erase_if(d_->status_in_flight,
                    [&](const auto& entry) { return !entry.second && !handed.count(entry.first); });
    d_->status_handed_at.swap(handed);
  }

  // Orders sent or saved without an answer are looked for again: only when there are any, at
  // most every RECONCILE_EVERY_S, one search at a time and never waited for (a broker's order-book
  // read can be slow, and the search reads every leg of the day).
  const auto now = std::chrono::steady_clock::now();
  bool reconcile = false;
  {
    std::lock_guard g(d_->pass_mu);
    reconcile =
        !d_->reconcile_in_flight && (d_->reconciled_at == std::chrono::steady_clock::time_point{} ||
                                     now - d_->reconciled_at >= std::chrono::duration<double>(RECONCILE_EVERY_S));
    if (reconcile) d_->reconciled_at = now;  // looked at now, whether or not anything is found
  }
  if (reconcile) {
    bool unsaved = false;
    {
      std::lock_guard g(d_->reads_mu);
      unsaved = !d_->unsaved.empty();
    }
    const std::string since = ist_day_start(clock_now(clock));
    reconcile = unsaved;
    for (const auto& s : d_->book->working_legs(std::nullopt, true)) {
      const Trade& t = s->trade;
      reconcile |= t.opened_at >= since || (!t.closed_at.empty() && t.closed_at >= since) || t.status == "open" ||
                   t.status == "opening" || t.status == "closing";
    }
  }
  if (reconcile) {
    std::lock_guard g(d_->pass_mu);
    d_->reconcile_in_flight = true;
  }
  if (reconcile && !d_->status->post([this] {
        try {
          reconcile_unconfirmed_orders();
        } catch (const std::exception& e) {
          VL_ERROR_TRACE("engine", e.what(), "looking for unconfirmed orders failed");
        }
        std::lock_guard g(d_->pass_mu);
        d_->reconcile_in_flight = false;
      })) {
    std::lock_guard g(d_->pass_mu);
    d_->reconcile_in_flight = false;
  }

  {
    std::unique_lock g(batch->mu);
    batch->cv.wait_for(g, std::chrono::duration<double>(STATUS_WAIT_S), [&] { return batch->left == 0; });
  }
  d_->reconcile_pass(unreconciled);
}

void RuntimeEngine::Impl::dispatch_reads() {
  std::vector<LegRef> legs;
  legs.swap(deferred_reads);
  if (legs.empty()) return;
  // Every status worker gets a share of a few tasks, so one slow broker read holds up only its share.
  const std::size_t tasks = std::min<std::size_t>(legs.size(), STATUS_WORKERS * 4);
  for (std::size_t k = 0; k < tasks; ++k) {
    auto share = std::make_shared<std::vector<LegRef>>();
    for (std::size_t i = k; i < legs.size(); i += tasks) share->push_back(legs[i]);
    const bool posted = e.tracking.load() && status->post([this, share] {
      for (const auto& held : *share) e._refresh_trade_orders_flagged(held->trade);
    });
    if (!posted) {
      std::lock_guard g(pass_mu);
      for (const auto& held : *share) read_ended(status_in_flight, held->trade.id);
    }
  }
}

void RuntimeEngine::_refresh_trade_orders_flagged(const Trade& leg) {
  try {
    _refresh_trade_orders(leg);
  } catch (const std::exception& e) {
    VL_ERROR_TRACE("engine", e.what(), "status refresh for {} failed", leg.id);
  } catch (...) {
    VL_ERROR("engine", "status refresh for {} failed", leg.id);
  }
  std::lock_guard g(d_->pass_mu);
  read_ended(d_->status_in_flight, leg.id);
}

std::optional<Trade> RuntimeEngine::_refresh_trade_orders(const Trade& leg, bool fresh) {
  auto rt = d_->account(leg.account_key);
  if (!rt) return d_->stored_leg(leg.id);
  bool changed = false;
  bool parked_filled = false;
  // Paper reads cost nothing and fill resting paper orders, so they are not spaced out: a paper
  // stop fills in the pass whose price reaches it.
  const bool forced = fresh || leg.mode == "paper";
  for (const auto& o : d_->stored_orders(leg.id)) {
    if (!o.is_live_working()) continue;
    const TradeOrder read = refresh_order(*rt, leg.mode, o, forced);
    // A part fill moves the leg as much as a new status does.
    if (read.status == o.status && read.filled_qty == o.filled_qty) continue;
    changed = true;
    if (read.status == "complete" && is_parked(read)) parked_filled = true;
  }
  // A live exit resting unfilled is worked while the market trades through its limit, and one
  // whose cancel was in doubt is settled by the read just made.
  if (leg.mode != "paper")
    for (const auto& o : d_->stored_orders(leg.id))
      if (Impl::exit_needs_work(o)) {
        d_->work_exit_later(leg.id, false);
        break;
      }
  if (!changed) return leg;  // nothing read moved it since the caller read it
  {
    std::lock_guard g(d_->pass_mu);
    d_->pass_touched.insert(leg.id);
  }
  auto now = d_->recompute(leg.id);
  emit("status_reconcile", leg.id);
  if (parked_filled && d_->settle_parked_fill(leg.id, false)) now = d_->stored_leg(leg.id);
  return now;
}

namespace {

constexpr auto BUSY_LEG_GRACE = std::chrono::milliseconds(50);

bool try_briefly(std::unique_lock<std::recursive_mutex>& op) {
  const auto until = std::chrono::steady_clock::now() + BUSY_LEG_GRACE;
  while (!op.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace

bool RuntimeEngine::Impl::settle_parked_fill(const std::string& trade_id, bool wait) {
  // Under the leg's lock, so two paths that saw the same fill settle it once: the settlement
  // writes the order's `reason`, which the second path then finds. A reader that may not wait on
  // a leg busy at its broker gives a local step on it a moment to end (a paper order, a sync), then
  // leaves the settlement to a later pass.
  std::unique_lock op(leg_lock_of(trade_id), std::defer_lock);
  if (wait) {
    op.lock();
  } else if (!try_briefly(op)) {
    std::lock_guard g(pass_mu);
    settle_left.insert(trade_id);
    return false;
  }
  {
    std::lock_guard g(pass_mu);
    settle_left.erase(trade_id);
  }
  std::optional<TradeOrder> filled;
  for (const auto& o : stored_orders(trade_id))
    if (is_parked(o) && o.status == "complete" && !o.raw.contains("reason")) filled = o;
  if (!filled) return false;
  auto leg = stored_leg(trade_id);
  if (!leg) return false;
  if (pass_probe) pass_probe("_settle_terminal_fill", trade_id);
  e._settle_terminal_fill(*leg, *filled);
  return true;
}

// ---- underlying-triggered entries ----

void RuntimeEngine::_evaluate_pending_underlying() {
  if (!tracking.load()) return;
  for (const auto& leg : d_->tool_legs(std::nullopt, {"opening"})) {
    {
      std::lock_guard g(d_->pass_mu);
      if (d_->underlying_in_flight.count(leg.id)) continue;
    }
    auto rt = d_->account(leg.account_key);
    if (!rt) continue;
    for (const auto& o : d_->stored_orders(leg.id)) {
      if (o.order_type != "UNDERLYING" || !o.is_live_working() || o.purpose != "entry") continue;
      try {
        d_->trigger_underlying_entry(rt, leg, o);
      } catch (const std::exception& e) {
        VL_ERROR_TRACE("engine", e.what(), "underlying trigger of {} failed", leg.id);
      }
    }
  }
}

void RuntimeEngine::Impl::trigger_underlying_entry(const std::shared_ptr<AccountRuntime>& account, const Trade& leg,
                                                   const TradeOrder& pending) {
  AccountRuntime& rt = *account;
  const std::string underlying = json_text(leg.raw.value("underlying", Json()));
  const auto reference = e.underlying_reference(rt, underlying);
  if (!reference) return;
  // Nothing else need be watching the index (no chart, no open leg on it): the waiting entry
  // subscribes it itself, once, or it would wait for a price that never comes.
  if (rt.feed) {
    const std::string key = rt.account_key + "|" + reference->exchange + "|" + reference->token;
    bool first = false;
    {
      std::lock_guard g(risk_mu);
      first = underlying_subscribed.insert(key).second;
    }
    if (first) {
      try {
        rt.feed->subscribe({{reference->exchange, reference->token}});
      } catch (const std::exception& ex) {
        {
          std::lock_guard g(risk_mu);
          underlying_subscribed.erase(key);
        }
        VL_WARN("engine", "subscribe {} on {} failed: {}", reference->key(), rt.account_key, ex.what());
      }
    }
  }
  const auto spot = e.fresh_price(rt, *reference);
  if (!spot) return;  // waits untouched until its underlying has a price
  double level = json_number(pending.raw.value("underlying_trigger", Json()), 0.0);
  if (!(level > 0)) level = pending.price;
  int check = static_cast<int>(json_number(pending.raw.value("uCheck", Json()), 0.0));
  const bool fix_direction = check != 1 && check != 2;
  if (fix_direction) check = *spot > level ? 2 : 1;
  const bool crossed = (check == 2 && *spot <= level) || (check == 1 && *spot >= level);
  if (!crossed) {
    const std::string message = "Waiting for " + underlying + " to cross " + (check == 2 ? "below" : "above") + " " +
                                general_number(level) + ". Current " + general_number(*spot);
    if (!fix_direction && pending.message == message) return;
    store_report(pending, [&](TradeOrder& r) {
      if (r.order_type != "UNDERLYING") return;
      r.raw["uCheck"] = check;
      r.message = message;
    });
    return;
  }
  {
    std::lock_guard g(pass_mu);
    if (!underlying_in_flight.insert(leg.id).second) return;
  }
  // Sent on a placement worker: a slow broker never holds the pass, and the mark keeps later
  // passes off this leg until the send is over.
  const bool posted = placement->post([this, account, leg, pending, check] {
    struct Unmark {
      Impl& d;
      const std::string& id;
      ~Unmark() {
        std::lock_guard g(d.pass_mu);
        d.underlying_in_flight.erase(id);
      }
    } unmark{*this, leg.id};
    try {
      send_triggered_entry(*account, leg, pending, check);
    } catch (const std::exception& ex) {
      VL_ERROR_TRACE("engine", ex.what(), "underlying trigger of {} failed", leg.id);
    }
  });
  if (!posted) {
    std::lock_guard g(pass_mu);
    underlying_in_flight.erase(leg.id);
  }
}

void RuntimeEngine::Impl::send_triggered_entry(AccountRuntime& rt, const Trade& leg, const TradeOrder& pending,
                                               int check) {
  const std::string book = leg.mode;
  const marketdata::Contract contract = contract_for_trade(rt, leg);
  const auto price = e.fresh_price(rt, contract);
  if (!price) {
    store_report(pending, [&](TradeOrder& r) {
      if (r.order_type != "UNDERLYING") return;
      r.raw["uCheck"] = check;
      r.status = "rejected";
      r.message = NO_FRESH_PRICE;
    });
    recompute(leg.id);
    e.emit("underlying_rejected", leg.id);
    return;
  }
  std::string type = "MARKET";
  double limit = *price;
  if (book != "paper") {
    type = "LIMIT";
    limit = buffered_limit(*price, contract.segment(), leg.direction, tick_for(contract.segment(), contract.tick_size));
  }
  std::vector<TradeOrder> rows;
  struct Release {
    Impl& d;
    const std::vector<TradeOrder>& rows;
    ~Release() {
      std::lock_guard g(d.reads_mu);
      for (const auto& o : rows) d.sending.erase(o.id);
    }
  } release{*this, rows};
  {
    // Under the leg's lock: a cancel of the waiting entry either comes first (and nothing goes)
    // or after the rows are saved.
    std::lock_guard op(leg_lock_of(leg.id));
    auto current = e.ledger.get_order(pending.id);
    if (!current || !current->is_live_working() || current->order_type != "UNDERLYING") return;
    // The same row becomes the real entry, cut at the freeze limit like every other entry. Every
    // chunk is on disk, without a broker id and no longer waiting for its level, before the first
    // one goes: a crash or a failed save can never make the pass send it again.
    const auto chunks = split_for_freeze(current->quantity, freeze_limit(contract), contract.lot_size);
    const std::string base_id = current->user_order_id.empty() ? "entry-" + short8(leg.id) : current->user_order_id;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      TradeOrder o = i == 0 ? *current : TradeOrder{};
      if (i > 0) {
        o.id = new_id();
        o.trade_id = leg.id;
        o.account_key = leg.account_key;
        o.symbol = current->symbol;
        o.exchange = current->exchange;
        o.token = current->token;
        o.direction = current->direction;
        o.product_type = current->product_type;
        o.purpose = "entry";
        o.raw = current->raw;
      }
      o.user_order_id = chunks.size() > 1 ? base_id + "-" + std::to_string(i + 1) : base_id;
      o.broker_order_id.reset();
      o.quantity = chunks[i];
      o.order_type = type;
      o.price = limit;
      o.trigger_price = 0.0;
      o.status = "created";
      o.message.clear();
      if (i > 0) o.placed_at = now_text();
      o.raw["uCheck"] = check;
      o.raw["underlying_trigger"] = json_number(current->raw.value("underlying_trigger", Json()), current->price);
      o.raw["requested_order_type"] = "UNDERLYING";
      o.raw["reference_price"] = *price;
      o.raw["qty_in_lots"] = contract.order_qty_in_lots;
      o.raw["lot_size"] = contract.lot_size;
      o.raw["broker_lot_qty"] = contract.broker_lot_qty;
      o.raw["freeze_chunk"] = chunks.size() > 1 ? std::to_string(i + 1) + "/" + std::to_string(chunks.size()) : "";
      o.raw["client_order_id"] = make_client_order_id();
      mark_about_to_send(o);
      rows.push_back(std::move(o));
    }
    {
      // Held as "being sent" from before the save, so no status read takes a row without a broker
      // id for an order whose answer was lost.
      std::lock_guard g(reads_mu);
      for (const auto& o : rows) sending.insert(o.id);
    }
    // Throws when the rows cannot be saved: then nothing is sent and the entry keeps waiting.
    persist([&] {
      for (const auto& o : rows) e.ledger.save_order(LedgerWriteKey{}, o);
    });
  }
  std::vector<TradeOrder> sent;
  std::size_t i = 0;
  for (; i < rows.size(); ++i) {
    TradeOrder o;
    {
      std::lock_guard op(leg_lock_of(leg.id));
      o = send(rt, book, leg, rows[i], request_for(rt, leg, rows[i], contract), true);
    }
    sent.push_back(o);
    if (o.status == "rejected") break;
  }
  // Chunks after a refused one never go out.
  for (++i; i < rows.size(); ++i) {
    store_report(rows[i], [](TradeOrder& r) {
      r.status = "cancelled";
      r.message = "Not sent: an earlier part of this entry was refused.";
      r.broker_order_id = "failed-" + short8(r.id);
    });
  }
  if (book != "paper")
    for (auto& o : sent)
      if (o.is_live_working() && o.broker_order_id) o = e.refresh_order(rt, book, o, true);
  recompute(leg.id);
  const bool refused =
      std::all_of(sent.begin(), sent.end(), [](const TradeOrder& o) { return o.status == "rejected"; });
  VL_INFO("engine", "underlying trigger of {} crossed: {} entry {}", short8(leg.id), book,
          refused ? "refused" : "sent");
  e.emit(refused ? "underlying_rejected" : "underlying_triggered", leg.id);
  for (const auto& o : sent)
    if (o.status != "rejected") schedule_followups("entry", rt.account_key, book, leg.id, o.id);
}

// ---- MTM sample ----

double RuntimeEngine::_open_pnl_of(const Trade& leg) {
  if (leg.entry_price && leg.open_quantity > 0)
    if (auto rt = d_->account(leg.account_key))
      if (auto price = fresh_price(*rt, d_->contract_for_trade(*rt, leg)))
        return order_pnl(leg.direction, *leg.entry_price, *price, static_cast<double>(leg.open_quantity));
  return leg.unrealized_pnl;
}

void RuntimeEngine::_sample_mtm() {
  const std::string today = d_->today();
  const auto now = clock_now(clock);
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  const std::string day_start = ist_day_start(now);
  for (const std::string book : {"live", "paper"}) {
    {
      // The sampler keeps one point a minute: the book is only read when a point is due.
      std::lock_guard g(d_->pass_mu);
      auto it = d_->mtm_sampled_at.find(book);
      if (it != d_->mtm_sampled_at.end() && now_s - it->second < SAMPLE_EVERY_S && now_s >= it->second) continue;
    }
    std::vector<PnlRow> rows;
    for (const auto& s : d_->open_leg_refs(book)) rows.push_back(PnlRow{s->trade.exchange, _open_pnl_of(s->trade)});
    const double booked = d_->book->booked_day_pnl(book, day_start);
    if (rows.empty() && booked == 0.0) continue;
    const auto [equity, commodity] = split_by_hours(rows);
    if (mtm_->maybe_sample(book, equity + booked, commodity, today)) {
      std::lock_guard g(d_->pass_mu);
      d_->mtm_sampled_at[book] = now_s;
    }
  }
}

}  // namespace velmora::engine
