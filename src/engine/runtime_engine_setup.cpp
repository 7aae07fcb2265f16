// Engine set-up, accounts, settings, events, prices, the kill switch and position verification.

#include "engine/runtime_engine_impl.h"

#include "base/log.h"
#include "base/text.h"
#include "engine/activity.h"
#include "engine/adapters/positions.h"
#include "engine/feed_prices.h"
#include "engine/ledger_commits.h"
#include "engine/mtm_sampler.h"
#include "engine/paper_adapter.h"
#include "engine/risk_lane.h"
#include "marketdata/contract_master.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

namespace velmora::engine {

std::string short8(const std::string& id) { return id.substr(0, 8); }
std::string general_number(double v) { return format_general(v); }

std::optional<int> hhmm_minutes(const std::string& text) {
  const std::string t = base::trim(text);
  const auto colon = t.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const auto second = t.find(':', colon + 1);
  const std::string hh = t.substr(0, colon);
  const std::string mm = t.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
  auto digits = [](const std::string& s) {
    if (s.empty() || s.size() > 2) return false;
    for (char ch : s)
      if (ch < '0' || ch > '9') return false;
    return true;
  };
  if (!digits(hh) || !digits(mm)) return std::nullopt;
  const int h = std::stoi(hh), m = std::stoi(mm);
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

namespace {

// The placement pool's limit: one worker per account of a large entry; extras end after 30 s idle.
constexpr int PLACEMENT_MAX_WORKERS = 64;

}  // namespace

// A run that ended between saving an order's fill and saving its leg leaves the leg behind its
// orders, and nothing reads a leg whose orders are all final: every leg of today and every one
// still live (the working set just read) is derived from its orders again at start, as held (a leg
// that already agrees is not written).
void RuntimeEngine::Impl::rederive_legs() {
  for (const auto& s : book->legs()) {
    const Trade& leg = s->trade;
    try {
      const auto now = recompute(leg.id);
      if (now && now->status != leg.status)
        VL_WARN("engine", "{} ({}) read {} but its orders make it {}; corrected at start", leg.symbol, short8(leg.id),
                leg.status, now->status);
    } catch (const std::exception& ex) {
      VL_ERROR("engine", "deriving {} again at start failed: {}", leg.id, ex.what());
    }
  }
}

RuntimeEngine::Impl::Impl(RuntimeEngine& engine) : e(engine), store(engine.ledger, engine.app_type) {}

std::string RuntimeEngine::Impl::today() const { return iso_local_date(clock_now(e.clock)); }
std::string RuntimeEngine::Impl::now_text() const { return iso_local(clock_now(e.clock)); }

std::recursive_mutex& RuntimeEngine::Impl::leg_lock_of(const std::string& trade_id) {
  std::lock_guard g(leg_locks_mu);
  auto& slot = leg_locks[trade_id];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return *slot;
}

std::mutex& RuntimeEngine::Impl::account_op_lock(const std::string& key) {
  std::lock_guard g(account_ops_mu);
  auto& slot = account_ops[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return *slot;
}

std::shared_ptr<AccountRuntime> RuntimeEngine::Impl::account(const std::string& key) const {
  std::lock_guard g(accounts_mu);
  auto it = accounts.find(key);
  return it == accounts.end() ? nullptr : it->second;
}

std::shared_ptr<BrokerAdapter> RuntimeEngine::Impl::live_of(AccountRuntime& rt) {
  try {
    return rt.adapter("live");
  } catch (const EngineError&) {
    return nullptr;
  }
}

void RuntimeEngine::Impl::assert_kill_switch_open() const {
  if (e.kill_switch_active()) throw EngineError(KILL_SWITCH_SENTENCE_HEAD + e.tool_name() + " today.");
}

std::vector<Trade> RuntimeEngine::Impl::tool_legs(std::optional<std::string> mode,
                                                  std::vector<std::string> statuses) const {
  // The book holds every leg still in play; other statuses are history, read from the ledger.
  const bool in_play = !statuses.empty() && std::all_of(statuses.begin(), statuses.end(), [](const std::string& s) {
    return s == "opening" || s == "open" || s == "closing";
  });
  if (in_play) return book->trades(mode, statuses);
  Ledger::TradeQuery q;
  q.app_type = e.app_type;
  q.mode = std::move(mode);
  q.statuses = std::move(statuses);
  q.limit = 5000;
  return e.ledger.trades(q);
}

// ---- the working set ----

std::optional<Trade> RuntimeEngine::Impl::stored_leg(const std::string& trade_id) const {
  if (auto s = book->leg(trade_id)) return s->trade;
  return e.ledger.get_trade(trade_id);
}

OrdersView RuntimeEngine::Impl::stored_orders(const std::string& trade_id) const {
  if (auto s = book->leg(trade_id)) return OrdersView(std::move(s), {});
  return OrdersView(nullptr, e.ledger.orders_for(trade_id));
}

bool RuntimeEngine::Impl::verification_pending(const std::string& trade_id) const {
  if (auto s = book->leg(trade_id)) return s->trade.verification_pending();
  const auto t = e.ledger.get_trade(trade_id);
  return t && t->verification_pending();
}

std::optional<Trade> RuntimeEngine::Impl::recompute(const std::string& trade_id, LegRef* unchanged) {
  std::lock_guard leg(leg_lock(trade_id));
  auto s = book->leg(trade_id);
  if (!s) return e.ledger.recompute_trade_state(LedgerWriteKey{}, trade_id);
  // A snapshot never changes: once it derived as held, it always does.
  if (s->derived.clean.load(std::memory_order_acquire)) {
    if (unchanged) *unchanged = s;
    return s->trade;
  }
  Trade t = s->trade;
  // A recompute that derives what is stored writes nothing: the exit path recomputes the leg twice
  // before its order goes.
  if (derive_leg_state(t, s->orders)) {
    e.ledger.save_trade(LedgerWriteKey{}, t);
  } else {
    s->derived.clean.store(true, std::memory_order_release);
    if (unchanged) *unchanged = std::move(s);
  }
  return t;
}

std::vector<Trade> RuntimeEngine::Impl::open_legs(const std::string& mode) const { return book->open_trades(mode); }

std::vector<LegRef> RuntimeEngine::Impl::open_leg_refs(const std::string& mode) const { return book->open_legs(mode); }

// ---- construction ----

RuntimeEngine::RuntimeEngine(std::string app_id, Ledger& ledger_ref, std::optional<Json> sessions, Clock clk)
    : app_type(std::move(app_id)),
      ledger(ledger_ref),
      clock(clk ? std::move(clk) : Clock(system_now)),
      market_sessions(MarketSessions::from_dict(sessions.value_or(Json::object()))),
      d_(std::make_unique<Impl>(*this)) {
  // A crossing is evaluated and its exit placed from the lane's threads, which read through
  // connections of their own: each is opened as the thread starts, not between the tick and the order.
  lane_ = std::make_unique<RiskLane>([this](const std::string& id) { d_->evaluate_on_lane(id); }, DEFAULT_WORKERS,
                                     "risk-" + app_type, [this] { ledger.conn(); });
  mtm_ = std::make_unique<MtmSampler>(
      ledger, app_type, [this] { return std::chrono::duration<double>(clock_now(clock).time_since_epoch()).count(); });
  d_->token_index.store(std::make_shared<const TokenIndex>());
  d_->evaluation = [this](const Trade& t) { _evaluate_trade_risk(t); };
  // Entries fan out one task per account: many accounts never wait for a second round.
  d_->placement = std::make_unique<WorkPool>("disc", PLACEMENT_WORKERS, PLACEMENT_MAX_WORKERS);
  d_->status = std::make_unique<WorkPool>("disc-status", STATUS_WORKERS);
  d_->start_watch();
  d_->timers = std::make_unique<TimerQueue>("disc-timers", *d_->status);
  d_->settings = d_->store.load();
  // The book hears of every commit from here on, then reads what is on disk.
  d_->book = std::make_shared<LegBook>(app_type, ledger, clock);
  d_->pnl_writer = std::make_unique<PnlWriter>([this](const std::vector<Impl::PnlWrite>& w) { d_->write_pnl(w); });
  d_->book->on_fill([d = d_.get()](FillNote fill) {
    std::lock_guard g(d->fills_mu);
    d->fills_pending.push_back(std::move(fill));
  });
  d_->book_listener = add_commit_listener(
      ledger, [book = d_->book](const std::vector<LedgerChange>& changes) { book->apply(changes); });
  try {
    d_->book->load();
    _expire_global_settings_for_new_day();
    d_->drop_trail_on_load();
    d_->rederive_legs();
    cleanup_stale_zero_quantity();
    settle_expired_positions();
    repair_double_scaled_fills();
    d_->mark_restored_positions(std::nullopt);
    // Legs whose order a run before this one recorded as not placed, still to be checked at the
    // broker: each is checked at this start, and those still inside their schedule go on with it.
    // A raised difference stands until a check finds the broker's position agrees, however old.
    // Read through the ledger's index of such legs, not out of the whole history.
    static_assert(std::string_view(POSITION_CHECK_KEY) == "position_check",
                  "the ledger's index of legs with a position check names this member");
    for (const auto& leg : ledger.position_check_trades(app_type, "live"))
      if (const auto c = json_text(leg.raw.value(POSITION_CHECK_KEY, Json()));
          leg.status != "error" &&
          (c == "due" || c == "watch" || c == "recheck" || c == "at_start" || c == "found"))
        d_->position_checks[leg.id] = Impl::PositionCheck{leg.account_key, TimePoint{}, true};
  } catch (...) {
    remove_commit_listener(ledger, d_->book_listener);
    throw;
  }
}

RuntimeEngine::~RuntimeEngine() {
  // Movements first: one still running places its re-entry through the pools and is watched by
  // the lane, so it is joined (told not to re-enter) while those still work. Then the timers
  // (they feed the status pool), the pools and the lane: no task of ours runs once the members it
  // touches start to go.
  tracking.store(false);
  d_->closing.store(true);
  d_->shifts->shutdown();
  d_->timers->shutdown();
  d_->watch->shutdown();
  d_->status->shutdown();
  d_->placement->shutdown();
  lane_->stop(0.5);
  {
    std::lock_guard g(d_->feeds_mu);
    for (auto& [feed, id] : d_->hooked) feed->remove_listener(id);
    d_->hooked.clear();
  }
  // No feed submits any more: wait for a worker still busy past the stop before the state it
  // evaluates against goes.
  lane_->join();
  // The marks the last pass priced are written before the book stops hearing of commits.
  d_->pnl_writer->shutdown();
  remove_commit_listener(ledger, d_->book_listener);
}

void RuntimeEngine::set_leg_evaluation(LegEvaluation fn) {
  std::lock_guard g(d_->eval_mu);
  d_->custom_evaluation = static_cast<bool>(fn);
  d_->evaluation = fn ? std::move(fn) : LegEvaluation([this](const Trade& t) { _evaluate_trade_risk(t); });
}

std::size_t RuntimeEngine::pending_followups() const { return d_->followups_active.load(); }

std::string RuntimeEngine::tool_name() const { return app_type == "pintrel" ? "Pintrel" : "Wendrel"; }

// ---- accounts ----

std::shared_ptr<AccountRuntime> RuntimeEngine::account(const std::string& key) const { return d_->account(key); }

std::map<std::string, std::shared_ptr<AccountRuntime>> RuntimeEngine::accounts() const {
  std::lock_guard g(d_->accounts_mu);
  return d_->accounts;
}

void RuntimeEngine::register_account(std::shared_ptr<AccountRuntime> rt) {
  if (!rt) return;
  const std::string key = rt->account_key;
  std::lock_guard op(d_->account_op_lock(key));
  // Legs the ledger's scope hid at start (the account's user signed in since) join the book. An
  // account the start could see is not read again: the day is read once, however many accounts.
  d_->book->load_account(key);
  auto prev = d_->account(key);
  auto new_live = Impl::live_of(*rt);
  if (!prev || Impl::live_of(*prev) != new_live) {
    d_->mark_restored_positions(key);
    std::lock_guard g(d_->accounts_mu);
    d_->last_verified.erase(key);
  }
  std::shared_ptr<PaperAdapter> paper;
  if (prev) paper = std::dynamic_pointer_cast<PaperAdapter>(prev->adapter("paper"));
  if (paper) {
    paper->set_price_source(rt->paper_price_fn());
    rt->set_paper_adapter(paper);
  } else {
    paper = std::make_shared<PaperAdapter>(rt->paper_price_fn());
    rt->set_paper_adapter(paper);
    d_->adopt_paper_orders(*rt, *paper);
  }
  {
    std::lock_guard g(d_->accounts_mu);
    d_->accounts[key] = rt;
  }
  // Rows a crash or a failed save left without a broker answer are looked up at once.
  d_->status->post([this] { reconcile_unconfirmed_orders(); });
  // Legs of the account a run before this one was asked to exit: their step runs first, so every one
  // ends out, exiting or named (one its broker position must confirm first waits for that check).
  d_->reconcile_stored_intents(key);
}

void RuntimeEngine::Impl::adopt_paper_orders(AccountRuntime& rt, PaperAdapter& paper) {
  int restored = 0;
  for (const auto& leg : tool_legs("paper", {"opening", "open", "closing"})) {
    if (leg.account_key != rt.account_key) continue;
    const auto contract = contract_for_trade(rt, leg);
    for (const auto& o : stored_orders(leg.id)) {
      if (!o.broker_order_id || o.broker_order_id->rfind(PAPER_ID_PREFIX, 0) != 0 || !o.is_live_working()) continue;
      OrderRequest r;
      r.contract = contract;
      r.direction = o.direction;
      r.quantity = o.quantity;
      r.order_type = o.order_type;
      r.product_type = o.product_type;
      r.price = o.price;
      r.trigger_price = o.trigger_price;
      paper.adopt(*o.broker_order_id, r);
      ++restored;
    }
  }
  if (restored > 0)
    VL_INFO("engine", "paper book for {}: {} resting order(s) restored after a restart", rt.account_key, restored);
}

void RuntimeEngine::unregister_account(const std::string& key) {
  std::lock_guard g(d_->accounts_mu);
  d_->accounts.erase(key);
}

void RuntimeEngine::renew_live_adapter(const std::string& key, std::shared_ptr<BrokerAdapter> adapter) {
  // The account's own lock, not the engine-wide map lock, is held over the ledger work: the other
  // accounts' evaluations and placements go on meanwhile.
  std::lock_guard op(d_->account_op_lock(key));
  auto rt = d_->account(key);
  if (!rt) return;
  d_->mark_restored_positions(key);
  rt->set_live_adapter(std::move(adapter));
  std::lock_guard g(d_->accounts_mu);
  d_->last_verified.erase(key);
}

namespace {

// Already awaiting the broker's positions as a restored leg: marking it again changes nothing.
bool marked_restored(const Trade& t) {
  return json_text(t.raw.value("position_verification", Json())) == "pending" && t.unrealized_pnl == 0.0;
}

void mark_restored(Trade& t) {
  if (t.status != "open") return;
  t.raw["position_verification"] = "pending";
  t.unrealized_pnl = 0.0;
}

}  // namespace

void RuntimeEngine::Impl::mark_restored_positions(std::optional<std::string> account_key) {
  // Every open leg (of the account) is marked in one commit, as the book holds it under the write
  // lock (every commit so far is in the book): a commit each waited on the disk, hundreds of times
  // over at a start.
  std::vector<std::string> marked;
  {
    std::lock_guard w(e.ledger.write_lock());
    std::vector<LegRef> unmarked;
    for (auto& s : book->held("live", {"open"}))
      if ((!account_key || s->trade.account_key == *account_key) && !marked_restored(s->trade))
        unmarked.push_back(std::move(s));
    if (unmarked.empty()) return;
    const std::size_t mark = staged_mark(e.ledger);
    try {
      Ledger::Transaction tx(e.ledger);
      for (const auto& s : unmarked) {
        Trade t = s->trade;
        mark_restored(t);
        e.ledger.save_trade(LedgerWriteKey{}, t);
        marked.push_back(t.id);
      }
      tx.commit();
    } catch (...) {
      drop_staged(e.ledger, mark);
      throw;
    }
    publish_staged(e.ledger);
  }
  // At construction nothing else works on the engine's legs yet. Later, a writer of a leg that read
  // it before this commit and saves after it would drop the mark: once the leg's lock is free, the
  // leg shows its mark or is marked again on its own.
  if (!account_key) return;
  for (const auto& id : marked) {
    std::lock_guard leg(leg_lock(id));
    const LegRef s = book->leg(id);
    if (s && s->trade.status == "open" && !s->trade.verification_pending())
      e.ledger.update_trade(LedgerWriteKey{}, id, mark_restored);
  }
}

// ---- verification of restored live positions ----

void RuntimeEngine::_schedule_position_verification() {
  const auto now = clock_now(clock);
  d_->note_ended_legs(now);
  auto due = [&](const std::string& key, AccountRuntime& rt) {
    if (!Impl::live_of(rt) || d_->verifying.count(key)) return false;
    auto it = d_->last_verified.find(key);
    return it == d_->last_verified.end() || now - it->second >= std::chrono::duration<double>(VERIFY_EVERY_S);
  };
  std::vector<std::string> watch;  // accounts the watch may read now, if they have legs today
  bool any = false;
  {
    // The live legs are read only when an account is due: the pass runs every second.
    std::lock_guard g(d_->accounts_mu);
    for (const auto& [key, rt] : d_->accounts) {
      any |= due(key, *rt);
      if (Impl::live_of(*rt) && !d_->verifying.count(key) && d_->watch_due(key, now)) watch.push_back(key);
    }
    if (!any && watch.empty()) return;
  }
  std::vector<std::string> idle;  // no legs today: looked at again on the watch's period
  std::erase_if(watch, [&](const std::string& key) {
    if (d_->has_legs_today(key)) return false;
    idle.push_back(key);
    return true;
  });
  std::vector<std::string> pending_accounts;
  if (any)
    for (const auto& s : d_->book->held("live", {"open"}))
      if (s->trade.verification_pending()) pending_accounts.push_back(s->trade.account_key);
  std::lock_guard g(d_->accounts_mu);
  for (const auto& key : idle) d_->watch->watched(key, now);
  for (const auto& [id, check] : d_->position_checks)
    if (check.due <= now) pending_accounts.push_back(check.account_key);
  for (const auto& [key, rt] : d_->accounts) {
    const bool watched = std::find(watch.begin(), watch.end(), key) != watch.end();
    if (!watched && !due(key, *rt)) continue;
    const bool pending = std::find(pending_accounts.begin(), pending_accounts.end(), key) != pending_accounts.end();
    // Checked now either way; marking positions as restored clears this, so a new check comes
    // on the next pass.
    if (due(key, *rt)) d_->last_verified[key] = now;
    if (!pending && !watched) continue;
    // One positions read serves the round: the restored legs, the legs' checks and the watch.
    d_->last_verified[key] = now;
    d_->watch->watched(key, now);
    d_->verifying.insert(key);
    // On the watch's own worker: a round never holds up the reads of fills and orders.
    d_->watch->post([this, key] { _verify_restored_positions(key); });
  }
}

void RuntimeEngine::_verify_restored_positions(const std::string& key) {
  struct Done {
    Impl& d;
    const std::string& key;
    ~Done() {
      std::lock_guard g(d.accounts_mu);
      d.verifying.erase(key);
    }
  } done{*d_, key};
  auto rt = d_->account(key);
  if (!rt) return;
  auto adapter = Impl::live_of(*rt);
  if (!adapter) return;
  // The saved orders are brought up to date first, each read afresh: an exit that filled while the
  // program was down closes its leg here, instead of reading as a position the broker no longer holds.
  for (const auto& leg : d_->tool_legs("live", {"open"})) {
    if (leg.account_key != key || !leg.verification_pending()) continue;
    try {
      _refresh_trade_orders(leg, true);
    } catch (const std::exception& e) {
      VL_WARN("engine", "status refresh before verifying {} failed: {}", short8(leg.id), e.what());
    }
  }
  std::vector<NetPosition> rows;
  const TimePoint asked = clock_now(clock);
  try {
    // Quantities compared in platform units: an MCX leg at a broker that reports lots verifies.
    auto master = rt->master;
    rows = adapters::snapshot(*adapter, [master](const std::string& exchange, const std::string& token) {
      std::optional<marketdata::Contract> c;
      if (master)
        if (const auto* found = master->by_key(exchange, token)) c = *found;
      return c;
    });
  } catch (const std::exception& e) {
    VL_WARN("engine", "Position verification pending for {}; broker snapshot unavailable ({})", key, e.what());
    d_->note_positions_read(key, e.what());
    return;
  }
  d_->note_positions_read(key, rows, asked);
  // What the broker holds may have moved without a fill of ours (its own terminal, another
  // program): the margin figures read before this read are out of date.
  margins_moved();
  std::vector<std::string> changed;
  {
    // The account's lock keeps its adapter from being swapped while the result is applied; the
    // map lock is only held for the look-up.
    std::lock_guard op(d_->account_op_lock(key));
    if (d_->account(key) != rt || Impl::live_of(*rt) != adapter) return;
    std::vector<Trade> local;
    for (auto& t : ledger.account_trades(key, "live"))
      if (t.status == "open") local.push_back(std::move(t));
    std::map<std::string, std::int64_t> doubles_of;  // by contract
    for (const auto& leg : local) {
      if (leg.app_type != app_type || !leg.verification_pending()) continue;
      const std::string product = normalize_product(leg.product_type);
      std::int64_t actual = 0, expected = 0;
      bool exact = true;
      for (const auto& r : rows)
        if (r.exchange == leg.exchange && r.symbol == leg.symbol && normalize_product(r.product) == product) {
          if (r.platform_quantity)
            actual += *r.platform_quantity;
          else
            exact = false;
        }
      for (const auto& other : local) {
        if (other.exchange != leg.exchange || other.symbol != leg.symbol ||
            normalize_product(other.product_type) != product)
          continue;
        expected += other.direction == "sell" ? -other.open_quantity : other.open_quantity;
      }
      // A double raised on another leg of the contract is that leg's difference, not this one's (an
      // open leg has none of its own).
      const std::string contract = leg.exchange + "|" + leg.symbol + "|" + product;
      auto known = doubles_of.find(contract);
      if (known == doubles_of.end()) known = doubles_of.emplace(contract, d_->raised_doubles(leg, leg.id)).first;
      const std::int64_t doubles = known->second;
      // The broker's net against the contract legs' net, whichever way each leg went, 0 included.
      const bool agrees = exact && (actual == expected || (doubles != 0 && actual == expected + doubles));
      ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) {
        // Closed meanwhile (its recompute dropped the mark): nothing to verify any more.
        if (t.status != "open" || !t.verification_pending()) return;
        if (agrees) {
          t.raw.erase("position_verification");
          t.last_status_error.clear();
        } else {
          t.raw["position_verification"] = actual == 0 && exact ? "missing" : "mismatch";
          t.last_status_error = POSITION_DIFFERS;
        }
        t.unrealized_pnl = 0.0;
      });
      changed.push_back(leg.id);
    }
  }
  for (const auto& id : changed) emit("status_reconcile", id);
  d_->run_position_checks(*rt, rows);
  d_->watch_positions(*rt, rows);
}

void RuntimeEngine::Impl::note_position_check(const std::string& trade_id) {
  std::optional<Trade> t;
  const auto since_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_now(e.clock).time_since_epoch()).count();
  try {
    t = e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& l) {
      if (l.mode != "live") return;
      l.raw[POSITION_CHECK_KEY] = "due";
      l.raw[POSITION_CHECK_SINCE_KEY] = since_ms;
    });
  } catch (const std::exception& ex) {
    VL_ERROR("engine", "position check of {} not recorded: {}", short8(trade_id), ex.what());
    return;
  }
  if (!t || t->mode != "live") return;
  std::lock_guard g(accounts_mu);
  position_checks[trade_id] = PositionCheck{t->account_key, TimePoint{}, false};
  last_verified.erase(t->account_key);
}

bool RuntimeEngine::Impl::position_check_holds_exits(const Trade& leg) {
  const std::string c = json_text(leg.raw.value(POSITION_CHECK_KEY, Json()));
  if (c != "due" && c != "watch" && c != "recheck") return false;
  // Once every such order has been found at the broker, a new exit doubles nothing.
  for (const auto& o : stored_orders(leg.id))
    if (json_truthy(o.raw.value(NOT_PLACED_VERDICT_KEY, Json()))) return true;
  return false;
}

void RuntimeEngine::Impl::look_again_before_exit(const Trade& leg) {
  auto rt = account(leg.account_key);
  if (!rt) return;
  bool adopted = false;
  for (const auto& o : stored_orders(leg.id))
    if (json_truthy(o.raw.value(NOT_PLACED_VERDICT_KEY, Json()))) adopted |= adopt_not_placed(*rt, leg, o);
  if (adopted) recompute(leg.id);
}

void RuntimeEngine::Impl::note_exit_over_doubt(const std::string& trade_id) {
  std::optional<Trade> t;
  try {
    t = e.ledger.update_trade(LedgerWriteKey{}, trade_id, [](Trade& l) { l.raw[EXIT_OVER_DOUBT_KEY] = true; });
  } catch (const std::exception& ex) {
    VL_ERROR("engine", "exit over a doubt on {} not recorded: {}", short8(trade_id), ex.what());
  }
  if (!t || t->mode != "live") return;
  VL_WARN("engine",
          "{} ({}): an exit went out while an order recorded as not placed may still land; its position is "
          "compared at every verification",
          t->symbol, short8(trade_id));
  std::lock_guard g(accounts_mu);
  auto& check = position_checks[trade_id];
  check.account_key = t->account_key;
  check.due = TimePoint{};
}

namespace {

template <class Orders>
std::int64_t exits_beyond_entries(const Orders& orders) {
  std::int64_t entered = 0, exited = 0;
  for (const auto& o : orders) {
    if (o.filled_qty <= 0) continue;
    (o.purpose == "entry" ? entered : exited) += o.filled_qty;
  }
  return std::max<std::int64_t>(exited - entered, 0);
}

std::int64_t put_right_of(const Trade& leg) {
  return static_cast<std::int64_t>(json_number(leg.raw.value(DOUBLE_PUT_RIGHT_KEY, Json()), 0.0));
}

}  // namespace

std::int64_t RuntimeEngine::Impl::exited_beyond_entry(const std::string& trade_id) const {
  return exits_beyond_entries(stored_orders(trade_id));
}

std::int64_t RuntimeEngine::Impl::double_standing(const Trade& leg) const {
  return std::max<std::int64_t>(exited_beyond_entry(leg.id) - put_right_of(leg), 0);
}

std::int64_t RuntimeEngine::Impl::double_standing(const Trade& leg, const std::vector<TradeOrder>& orders) {
  return std::max<std::int64_t>(exits_beyond_entries(orders) - put_right_of(leg), 0);
}

std::int64_t RuntimeEngine::Impl::raised_doubles(const Trade& like, const std::string& except_id) const {
  // Raised legs carry a position check: read through the account's index of such legs alone.
  const std::string product = normalize_product(like.product_type);
  std::int64_t held = 0;
  for (const auto& t : e.ledger.position_check_legs(like.account_key, "live")) {
    if (t.status != "open" && t.status != "closing" && t.status != "closed") continue;
    if (t.id == except_id || t.account_key != like.account_key || t.exchange != like.exchange ||
        t.symbol != like.symbol || normalize_product(t.product_type) != product ||
        json_text(t.raw.value(POSITION_CHECK_KEY, Json())) != "found")
      continue;
    const std::int64_t over = double_standing(t);
    held += t.direction == "sell" ? over : -over;
  }
  return held;
}

void RuntimeEngine::Impl::raise_position_difference(const Trade& leg, const std::string& why, bool advise_now) {
  e.ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) {
    // Marked and advised only: the leg keeps its stop, its exits and its place in every rule, and its
    // last status line (a refusal written meanwhile stands). What made the difference is kept apart;
    // the alarm's figures and the contract's advice beside it follow the broker's reads.
    t.raw[POSITION_CHECK_KEY] = "found";
    t.raw[POSITION_DIFFERENCE_KEY] = why;
    if (!advise_now) {
      t.raw.erase(POSITION_CORRECTION_KEY);
      t.raw.erase(POSITION_BROKER_NET_KEY);
      t.raw.erase(POSITION_LEGS_NET_KEY);
    }
  });
  if (advise_now) advise_contract(leg);
  VL_ERROR("engine", "{} ({}): the broker's position differs from the legs here ({}); raised for review", leg.symbol,
           short8(leg.id), why);
  {
    // Whatever raised it, the leg's check compares it with the broker from the next round on: its
    // advice follows the broker's position, and the mark goes once the two agree.
    std::lock_guard g(accounts_mu);
    position_checks.try_emplace(leg.id, PositionCheck{leg.account_key, clock_now(e.clock), false});
  }
  e.emit("position_differs", leg.id);
  e.emit("status_reconcile", leg.id);
}

void RuntimeEngine::Impl::run_position_checks(AccountRuntime& rt, const std::vector<NetPosition>& rows) {
  const TimePoint now = clock_now(e.clock);
  std::vector<std::pair<std::string, bool>> due;  // the leg, and whether this run's start checked it already
  {
    std::lock_guard g(accounts_mu);
    for (const auto& [id, check] : position_checks)
      if (check.account_key == rt.account_key && check.due <= now) due.emplace_back(id, check.at_start);
  }
  if (due.empty()) return;
  auto open_legs = [&] {
    std::vector<Trade> open;
    for (auto& t : e.ledger.account_trades(rt.account_key, "live"))
      if (t.status == "open") open.push_back(std::move(t));
    return open;
  };
  // The next time of the verdict's schedule, none once it has ended.
  auto next_check = [&](const Trade& leg) -> std::optional<TimePoint> {
    std::optional<TimePoint> next;
    const auto since_ms = static_cast<std::int64_t>(json_number(leg.raw.value(POSITION_CHECK_SINCE_KEY, Json()), 0.0));
    if (since_ms > 0)
      for (const double after_s : POSITION_CHECK_AFTER_S) {
        const TimePoint at = TimePoint(std::chrono::milliseconds(since_ms)) +
                             std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(after_s));
        if (at > now) {
          next = at;
          break;
        }
      }
    // An exit went out while the doubtful order could still land: every verification compares
    // the leg until the schedule ends, so a double is raised within one check of landing.
    if (next && json_truthy(leg.raw.value(EXIT_OVER_DOUBT_KEY, Json()))) next = now;
    return next;
  };
  for (const auto& [id, at_start] : due) {
    auto done = [&] {
      std::lock_guard g(accounts_mu);
      position_checks.erase(id);
    };
    // A raised leg stays on the schedule while an order of it recorded as not placed is still unfound,
    // and after that is compared again every STANDING_DIFFERENCE_RECHECK_S until the broker's position
    // agrees: only then does its mark (and the screens' alarm) go.
    auto watch_on = [&](const Trade& leg) {
      auto next = next_check(leg);
      const auto orders = stored_orders(id);
      const bool unfound = std::any_of(orders.begin(), orders.end(), [](const TradeOrder& o) {
        return json_truthy(o.raw.value(NOT_PLACED_VERDICT_KEY, Json()));
      });
      if (!next || !unfound)
        next = now + std::chrono::duration_cast<TimePoint::duration>(
                         std::chrono::duration<double>(STANDING_DIFFERENCE_RECHECK_S));
      std::lock_guard g(accounts_mu);
      if (auto it = position_checks.find(id); it != position_checks.end()) it->second.due = *next;
    };
    const auto leg = stored_leg(id);
    if (!leg) {
      done();
      continue;
    }
    const bool raised = json_text(leg->raw.value(POSITION_CHECK_KEY, Json())) == "found";
    const std::string product = normalize_product(leg->product_type);
    auto same_contract = [&](const Trade& t) {
      return t.account_key == rt.account_key && t.exchange == leg->exchange && t.symbol == leg->symbol &&
             normalize_product(t.product_type) == product;
    };
    // The contract's legs here: those the book holds, and those with a check of their own.
    auto contract_legs = [&] {
      std::set<std::string> ids;
      for (const auto& s : book->held("live", {}))
        if (same_contract(s->trade)) ids.insert(s->trade.id);
      {
        std::lock_guard g(accounts_mu);
        for (const auto& [other, check] : position_checks)
          if (check.account_key == rt.account_key) ids.insert(other);
      }
      std::vector<Trade> legs;
      for (const auto& other : ids)
        if (auto t = stored_leg(other); t && same_contract(*t)) legs.push_back(std::move(*t));
      return legs;
    };
    // Every check looks the orders recorded as not placed up again by their client ids, this leg's and
    // those of every other leg of its contract: one that was held up on its way and has landed since
    // is taken back, and the comparison below counts it (a sibling's late exit explains a gap this leg
    // would otherwise be blamed for).
    bool adopted = false;
    for (const auto& t : contract_legs())
      if (same_contract(t)) {
        bool taken = false;
        for (const auto& o : stored_orders(t.id))
          if (json_truthy(o.raw.value(NOT_PLACED_VERDICT_KEY, Json()))) taken |= adopt_not_placed(rt, t, o);
        if (taken && t.id != id) recompute(t.id);
        if (t.id == id) adopted = taken;
      }
    if (adopted) {
      recompute(id);
      e.ledger.update_trade(LedgerWriteKey{}, id, [](Trade& t) { t.last_status_error.clear(); });
    }
    // The positions were read before this point: the working orders of every open leg in the
    // contract are read afresh after them, so a fill the positions already hold is in the ledger
    // too before the two are compared.
    auto checked = open_legs();
    // The checked leg too, when it is no longer open, and every leg of the contract with an order
    // still working: an exit taken back as resting may have filled.
    if (std::none_of(checked.begin(), checked.end(), [&](const Trade& t) { return t.id == id; }))
      if (auto now = stored_leg(id)) checked.push_back(std::move(*now));
    for (const auto& w : book->working_legs("live", false))
      if (std::none_of(checked.begin(), checked.end(), [&](const Trade& t) { return t.id == w->trade.id; }))
        checked.push_back(w->trade);
    for (const auto& t : checked)
      if (same_contract(t)) {
        try {
          e._refresh_trade_orders(t, true);
        } catch (const std::exception& ex) {
          VL_WARN("engine", "status refresh before the position check of {} failed: {}", short8(id), ex.what());
        }
      }
    const auto open = open_legs();
    std::int64_t actual = 0, expected = 0;
    bool exact = true;
    for (const auto& r : rows)
      if (r.exchange == leg->exchange && r.symbol == leg->symbol && normalize_product(r.product) == product) {
        if (r.platform_quantity)
          actual += *r.platform_quantity;
        else
          exact = false;
      }
    for (const auto& o : open)
      if (o.exchange == leg->exchange && o.symbol == leg->symbol && normalize_product(o.product_type) == product)
        expected += o.direction == "sell" ? -o.open_quantity : o.open_quantity;
    // A double raised on another leg of the contract explains its own part: raised once, there.
    const std::int64_t doubles = raised_doubles(*leg, id);
    const bool agrees = exact && (actual == expected || (doubles != 0 && actual == expected + doubles));
    // A late exit taken back beside the exit that closed the leg: the ledger itself shows the double,
    // raised at once while the broker's position shows it too, with the order that puts the broker's
    // position now right. Once raised, the leg is compared with the broker like any other until the
    // two agree (the trader puts the double right there; the ledger keeps showing it).
    const auto now_leg = stored_leg(id);
    if (const std::int64_t over = raised ? 0 : double_standing(now_leg ? *now_leg : *leg); over > 0 && !agrees) {
      raise_position_difference(
          now_leg ? *now_leg : *leg,
          "An exit of this leg recorded as not placed reached the broker after all, beside the exit that closed it: "
          "the broker holds a position in " +
              leg->symbol + " that the legs here do not.");
      watch_on(*leg);
      continue;
    }
    if (agrees) {
      // Agreement settles nothing while an order held up on its way may still land: the leg is
      // checked again at the next time of its schedule, and once more when the program next starts.
      const auto next = next_check(*leg);
      const char* state = next ? "watch" : at_start ? "clear" : "at_start";
      const std::int64_t beyond = raised ? exited_beyond_entry(id) : 0;
      e.ledger.update_trade(LedgerWriteKey{}, id, [&](Trade& t) {
        t.raw[POSITION_CHECK_KEY] = state;
        // A difference raised before is explained now: its correcting order would open a new one.
        t.raw.erase(POSITION_CORRECTION_KEY);
        t.raw.erase(POSITION_BROKER_NET_KEY);
        t.raw.erase(POSITION_LEGS_NET_KEY);
        t.raw.erase(POSITION_READ_AT_KEY);
        t.raw.erase(POSITION_DIFFERENCE_KEY);
        t.raw.erase(PARKED_CUT_KEY);
        if (raised) {
          // The broker agrees with the legs here: the double the ledger shows was put right there.
          if (beyond > 0) t.raw[DOUBLE_PUT_RIGHT_KEY] = beyond;
          // The sentence of a raise made by an earlier run (a raise now leaves the line as it is).
          if (t.last_status_error.rfind("The broker holds ", 0) == 0 ||
              t.last_status_error.find("reached the broker after all") != std::string::npos ||
              t.last_status_error.find("filled after the leg was out") != std::string::npos)
            t.last_status_error.clear();
        }
      });
      if (next) {
        std::lock_guard g(accounts_mu);
        if (auto it = position_checks.find(id); it != position_checks.end()) it->second.due = *next;
      } else {
        done();
      }
      e.emit("status_reconcile", id);
      continue;
    }
    if (raised && !adopted) {
      // Raised already and nothing new found: the order is still looked for until the schedule ends,
      // and the contract's advice follows the broker's position as it is now.
      advise_contract(*leg);
      watch_on(*leg);
      continue;
    }
    if (json_text(leg->raw.value(POSITION_CHECK_KEY, Json())) != "recheck") {
      // A fill between the positions' read and the orders' can still part the two: a difference
      // counts only when the next check, with positions read anew, finds it as well.
      e.ledger.update_trade(LedgerWriteKey{}, id, [](Trade& t) { t.raw[POSITION_CHECK_KEY] = "recheck"; });
      VL_INFO("engine", "{} ({}): the broker's position ({}) differs from the open legs ({}); checked again next time",
              leg->symbol, short8(id), actual, expected);
      continue;
    }
    VL_ERROR("engine",
             "{} ({}): the broker's position ({}) differs from the open legs ({}) after an order of this "
             "leg was recorded as not placed",
             leg->symbol, short8(id), actual, expected);
    // The difference may be that very order on its way: it is still looked for, whatever state the
    // leg is in now, and taken back when found.
    watch_on(*leg);
    const std::int64_t over = actual - expected - doubles;  // what the broker holds beyond the legs
    bool explains = false;  // an order of this leg recorded as not placed would have moved it that way
    for (const auto& o : stored_orders(id))
      if (json_truthy(o.raw.value(NOT_PLACED_VERDICT_KEY, Json())))
        explains |= (o.direction == "buy") == (over > 0);
    if (explains) {
      raise_position_difference(*leg, "The broker holds a position in " + leg->symbol +
                                    " that the open positions here do not explain; this leg's order may have reached "
                                    "the broker after it was recorded as not placed.");
      continue;
    }
    // Not this leg's order: raised on the legs of the contract that explain it, which checks of their
    // own then follow; on this leg itself when none does.
    std::vector<Trade> mine;
    for (auto& t : contract_legs())
      if (t.id != id && t.app_type == e.app_type) mine.push_back(std::move(t));
    auto named = legs_explaining(mine, over);
    if (named.empty()) named.push_back(now_leg ? *now_leg : *leg);
    for (const auto& t : named) {
      // What the broker and the legs hold is the alarm's, from each read: the cause names no figure.
      raise_position_difference(t, std::string());
      std::lock_guard g(accounts_mu);
      position_checks[t.id] = PositionCheck{rt.account_key, now, false};
    }
  }
}

// ---- settings ----

AppSettings RuntimeEngine::settings() const {
  std::lock_guard g(d_->settings_mu);
  return d_->settings;
}

AppSettings RuntimeEngine::update_settings(const std::function<void(AppSettings&)>& change) {
  std::lock_guard g(d_->settings_mu);
  d_->settings = d_->store.update(change);
  return d_->settings;
}

void RuntimeEngine::save_settings() {
  std::lock_guard g(d_->settings_mu);
  d_->store.save(d_->settings);
}

void RuntimeEngine::update_global_settings(const GlobalSettings& next) {
  try {
    next.validate();
  } catch (const SettingsError& e) {
    throw EngineError(e.what());
  }
  const std::string today = d_->today();
  update_settings([&](AppSettings& s) {
    s.global_settings_day = today;
    if (base::trim(next.auto_exit_time) != base::trim(s.global_settings.auto_exit_time))
      s.auto_exit_state = Json::object();
    s.global_settings = next;
    s.global_risk_state = AppSettings::default_risk_state();
  });
}

void RuntimeEngine::_expire_global_settings_for_new_day() {
  const std::string today = d_->today();
  bool cleared = false;
  std::string note;
  {
    std::lock_guard g(d_->settings_mu);
    if (base::trim(d_->settings.global_settings_day) == today) return;
    d_->settings = d_->store.update([&](AppSettings& s) {
      const std::string stamp = base::trim(s.global_settings_day);
      if (stamp == today) return;
      if (stamp.empty()) {
        s.global_settings_day = today;
        return;
      }
      const auto& old = s.global_settings;
      const double amounts[] = {old.mtm_profit,       old.mtm_loss,          old.mtm_x,           old.mtm_y,
                                old.underlying_high,  old.underlying_low,    old.lock_first_lock, old.lock_first_profit,
                                old.lock_second_lock, old.lock_second_profit};
      bool any = false;
      for (double a : amounts) any |= a != 0.0;
      Json kept_defaults = Json::object();
      bool dropped = false;
      for (auto it = s.trade_defaults.begin(); it != s.trade_defaults.end(); ++it) {
        if (it.key() == "sl_l_diff" || it.key() == "sl_l_diff_unit")
          kept_defaults[it.key()] = it.value();
        else
          dropped = true;
      }
      GlobalSettings fresh;
      fresh.auto_exit_time = old.auto_exit_time;
      s.global_settings = fresh;
      s.trade_defaults = kept_defaults;
      s.global_risk_state = AppSettings::default_risk_state();
      s.global_settings_day = today;
      cleared = true;
      if (any || dropped) {
        note = fmt::format(
            "{}: global settings cleared for a new day (last set on {}) -- yesterday's thresholds are not today's "
            "market",
            app_type, stamp);
        if (!base::trim(fresh.auto_exit_time).empty()) note += "; auto exit time " + fresh.auto_exit_time + " kept";
      }
    });
  }
  if (!note.empty()) VL_INFO("engine", "{}", note);
  if (cleared) emit("settings");
}

void RuntimeEngine::Impl::drop_trail_on_load() {
  std::lock_guard g(settings_mu);
  if (!(settings.global_settings.mtm_x > 0 || settings.global_settings.mtm_y > 0)) return;
  settings = store.update([&](AppSettings& s) {
    auto& gs = s.global_settings;
    if (!(gs.mtm_x > 0 || gs.mtm_y > 0)) return;
    VL_INFO("engine", "{}: Trailing SL {}/{} dropped on start -- a trail never outlives the session it was set in",
            e.app_type, general_number(gs.mtm_x), general_number(gs.mtm_y));
    gs.mtm_x = 0;
    gs.mtm_y = 0;
    for (const char* book : {"live", "paper"}) {
      auto& st = s.global_risk_state[book];
      if (st.is_object()) {
        st.erase("mtmTrail");
        if (st.empty()) st = nullptr;
      }
    }
  });
}

void RuntimeEngine::_retire_trail_of_a_flat_book(const std::string& book) {
  bool changed = false;
  {
    std::lock_guard g(d_->settings_mu);
    const auto& st = d_->settings.global_risk_state.value(book, Json());
    if (!st.is_object() || !st.contains("mtmTrail")) return;
    d_->settings = d_->store.update([&](AppSettings& s) {
      auto& state = s.global_risk_state[book];
      if (state.is_object()) {
        state.erase("mtmTrail");
        if (state.empty()) state = nullptr;
      }
      auto& gs = s.global_settings;
      if (gs.mtm_x > 0 || gs.mtm_y > 0) {
        VL_INFO("engine", "{}: Trailing SL {}/{} retired -- the {} book it trailed is flat", app_type,
                general_number(gs.mtm_x), general_number(gs.mtm_y), book);
        gs.mtm_x = 0;
        gs.mtm_y = 0;
      }
      changed = true;
    });
  }
  if (changed) emit("settings");
}

// ---- events ----

void RuntimeEngine::add_listener(Listener fn) {
  std::lock_guard g(d_->listeners_mu);
  d_->listeners.push_back(std::move(fn));
}

void RuntimeEngine::add_fill_listener(FillListener fn) {
  std::lock_guard g(d_->listeners_mu);
  d_->fill_listeners.push_back(std::move(fn));
}

void RuntimeEngine::Impl::publish_fills() {
  for (;;) {
    std::vector<FillNote> batch;
    {
      std::lock_guard g(fills_mu);
      if (fills_publishing || fills_pending.empty()) return;
      fills_publishing = true;
      batch.swap(fills_pending);
    }
    std::vector<FillListener> copy;
    {
      std::lock_guard g(listeners_mu);
      copy = fill_listeners;
    }
    for (const auto& fill : batch)
      for (auto& fn : copy) {
        try {
          fn(fill);
        } catch (const std::exception& ex) {
          VL_ERROR_TRACE("engine", ex.what(), "engine fill listener failed");
        } catch (...) {
          VL_ERROR("engine", "engine fill listener failed");
        }
      }
    std::lock_guard g(fills_mu);
    fills_publishing = false;  // and round again for fills committed meanwhile
  }
}

void RuntimeEngine::emit(const std::string& action, const std::string& trade_id) {
  // A fill's line comes before the event that follows it (an entry's acknowledgement, a close).
  d_->publish_fills();
  std::vector<Listener> copy;
  {
    std::lock_guard g(d_->listeners_mu);
    copy = d_->listeners;
  }
  for (auto& fn : copy) {
    try {
      fn(action, trade_id);
    } catch (const std::exception& e) {
      VL_ERROR_TRACE("engine", e.what(), "engine listener failed");
    } catch (...) {
      VL_ERROR("engine", "engine listener failed");
    }
  }
}

// ---- prices ----

bool RuntimeEngine::in_market_session(std::string_view exchange) const {
  return in_session(exchange, clock_now(clock), market_sessions);
}

std::optional<double> RuntimeEngine::fresh_price(const AccountRuntime& rt, const marketdata::Contract& c) const {
  const auto now = clock_now(clock);
  if (rt.prices) return engine::fresh_price(*rt.prices, c, market_sessions, now);
  if (rt.feed) return engine::fresh_price(FeedPrices(rt.feed), c, market_sessions, now);
  return std::nullopt;
}

std::optional<double> RuntimeEngine::price_for_new_position(AccountRuntime& rt, const marketdata::Contract& c,
                                                            double wait_s) {
  if (rt.feed) {
    try {
      rt.feed->subscribe({{c.exchange, c.token}});
    } catch (const std::exception& e) {
      VL_WARN("engine", "subscribe {} on {} failed: {}", c.key(), rt.account_key, e.what());
    }
  }
  auto p = fresh_price(rt, c);
  if (p || !(wait_s > 0)) return p;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if ((p = fresh_price(rt, c))) return p;
  }
  return std::nullopt;
}

// ---- kill switch ----

bool RuntimeEngine::kill_switch_active() const {
  std::lock_guard g(d_->settings_mu);
  return !d_->settings.kill_switch_date.empty() && d_->settings.kill_switch_date == d_->today();
}

std::map<std::string, ExitAllResult> RuntimeEngine::activate_kill_switch() {
  const std::string today = d_->today();
  update_settings([&](AppSettings& s) { s.kill_switch_date = today; });
  VL_WARN("engine", "{}: kill switch activated for {}", app_type, today);
  std::map<std::string, ExitAllResult> out;
  for (const std::string book : {"live", "paper"}) {
    // The book's legs are the sweep's: their steps send nothing until its square-off has sent them in
    // order.
    const Impl::SquareOffHold hold(*d_, book, std::nullopt);
    std::vector<std::string> cancelled;
    // Every resting entry goes first: a leg still opening, and a later chunk or a limit entry still
    // working on a leg that is already open, so nothing can fill after the sweep.
    // Today's rejected legs too: a leg whose later chunk was refused reads rejected while its first
    // chunk may still rest at the broker. The rest of a part-filled entry is the square-off's: it
    // cancels it, confirmed by a read, before it exits the leg.
    Ledger::TradeQuery q;
    q.app_type = app_type;
    q.mode = book;
    q.statuses = {"opening", "open", "rejected"};
    q.since = ist_day_start(clock_now(clock));
    q.limit = 5000;
    for (const auto& leg : ledger.trades(q)) {
      bool resting_entry = leg.status == "opening";
      if (!resting_entry)
        for (const auto& o : d_->stored_orders(leg.id))
          resting_entry |= o.purpose == "entry" && o.is_live_working() && o.filled_qty <= 0;
      if (!resting_entry) continue;
      try {
        // What the switch asks of the leg is stored before its first cancel: a fill that beats the cancel
        // is exited by the leg's step, as a square-off exits a rest it could not cancel.
        d_->note_exit_intent(leg.id, "KILL_SWITCH");
        auto r = cancel(leg.id);
        if (r.ok)
          cancelled.push_back(leg.id);
        else
          VL_WARN("engine", "kill switch: could not cancel resting entry {}: {}", leg.id, r.message);
      } catch (const std::exception& e) {
        VL_WARN("engine", "kill switch: could not cancel resting entry {}: {}", leg.id, e.what());
      }
    }
    auto result = exit_all(book, std::nullopt, "KILL_SWITCH", std::nullopt, /*ask_over_doubt=*/false);
    result.cancelled = std::move(cancelled);
    out[book] = std::move(result);
  }
  emit("kill_switch");
  return out;
}

}  // namespace velmora::engine
