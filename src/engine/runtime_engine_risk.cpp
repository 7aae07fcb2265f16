// Per-leg risk evaluation (shared by the risk lane and the one-second pass) and the book's global
// day-level rules.

#include "engine/runtime_engine_impl.h"

#include "engine/leg_orders.h"

#include "base/log.h"
#include "engine/pricing.h"
#include "engine/risk_lane.h"
#include "engine/risk_math.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

namespace velmora::engine {

namespace {

// The exit a lane evaluation found, run by the same worker once the evaluation returned.
thread_local std::function<void()>* lane_exit = nullptr;
// The pass's P&L-only changes, written together once it evaluated every leg.
thread_local std::vector<RuntimeEngine::Impl::PnlWrite>* pass_pnl = nullptr;

constexpr double LEVEL_EPS = 0.0001;
// The risk exit's refusals counted so far and when it may go next, on the leg's refusal note.
constexpr const char* RISK_RETRY_KEY = "retry";

double epoch_ms_now(const Clock& clock) {
  return std::chrono::duration<double, std::milli>(clock_now(clock).time_since_epoch()).count();
}

double leg_tick(const Trade& leg, const marketdata::Contract& c) {
  const double own = c.tick_size > 0 ? c.tick_size : leg.tick_size();
  return tick_for(leg.segment(), own > 0 ? std::optional<double>(own) : std::nullopt);
}

bool same_level(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return std::fabs(*a - *b) <= 1e-9;
}

std::string thousands(double v) {
  std::string digits = fmt::format("{:.2f}", std::fabs(v));
  const auto dot = digits.find('.');
  std::string whole = digits.substr(0, dot), out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  return (v < 0 ? "-" : "") + out + digits.substr(dot);
}

// What one evaluation worked out for a leg. Only these fields are written back, on a fresh read,
// and a level is written only while nobody else has moved it since the evaluation read the leg.
struct RiskChanges {
  std::optional<double> unrealized;
  bool sl_changed = false;
  std::optional<double> sl;
  std::optional<double> tsl_stop_at;
  std::optional<double> peak;
  bool sl_at_cost = false;
  std::optional<Json> lock_trail;
  std::optional<Json> pending;  // a delayed exit to arm
  bool drop_pending = false;
};

// The row-unchanged rule, applied to `t`, the leg as it is now: nothing is taken when it is not
// open, or its open quantity or status moved since `seen` was read (`unmoved`: the held leg is
// still the one `seen` is). False when refused; `dirty` says whether anything changed.
bool apply_changes(Trade& t, const Trade& seen, bool unmoved, const RiskChanges& ch, bool& dirty) {
  dirty = false;
  if (!t.is_open()) return false;
  if (!unmoved && (t.open_quantity != seen.open_quantity || t.status != seen.status)) return false;
  if (ch.unrealized && std::fabs(t.unrealized_pnl - *ch.unrealized) > LEVEL_EPS) {
    t.unrealized_pnl = *ch.unrealized;
    dirty = true;
  }
  // Levels and the risk set belong to the user as much as to the rules: a change written by another
  // thread since the read wins over what this evaluation worked out from the older copy.
  const bool levels_untouched = unmoved || (same_level(t.sl_price, seen.sl_price) && t.sl_at_cost == seen.sl_at_cost &&
                                            t.runtime_controls == seen.runtime_controls);
  if (levels_untouched) {
    if (ch.sl_changed) {
      t.sl_price = ch.sl;
      dirty = true;
    }
    if (ch.tsl_stop_at) {
      t.raw["tslStopAt"] = *ch.tsl_stop_at;
      dirty = true;
    }
    if (ch.sl_at_cost && !t.sl_at_cost) {
      t.sl_at_cost = true;
      dirty = true;
    }
    if (ch.peak && std::fabs(t.peak_profit - *ch.peak) > 1e-12) {
      t.peak_profit = *ch.peak;
      dirty = true;
    }
    if (ch.lock_trail && t.global_state.value("lockTrail", Json()) == seen.global_state.value("lockTrail", Json())) {
      t.global_state["lockTrail"] = *ch.lock_trail;
      dirty = true;
    }
    const Json pending_now = t.raw.value("pendingDelayedExit", Json());
    const Json pending_seen = seen.raw.value("pendingDelayedExit", Json());
    if (ch.pending && pending_now == pending_seen) {
      t.raw["pendingDelayedExit"] = *ch.pending;
      dirty = true;
    } else if (ch.drop_pending && t.raw.contains("pendingDelayedExit")) {
      t.raw.erase("pendingDelayedExit");
      dirty = true;
    }
  }
  return true;
}

// `seen_version` is the version of the held leg `seen` was taken from (0: read from the ledger):
// while the held leg still has it, nothing moved meanwhile.
bool save_changes(RuntimeEngine::Impl& d, Ledger& ledger, LedgerWriteKey key, const Trade& seen, const RiskChanges& ch,
                  std::uint64_t seen_version = 0) {
  std::lock_guard g(leg_lock(seen.id));
  const LegRef held = d.book->leg(seen.id);
  const bool unmoved = held && seen_version != 0 && held->version == seen_version;
  auto fresh = held ? std::optional<Trade>(held->trade) : d.stored_leg(seen.id);
  if (!fresh) return false;
  bool dirty = false;
  if (!apply_changes(*fresh, seen, unmoved, ch, dirty)) return false;
  if (dirty) ledger.save_trade(key, *fresh);
  return true;
}

}  // namespace

// The levels one pass's evaluation moved, written with the pass's P&L.
struct StagedLevels {
  LegRef seen;  // the held leg evaluated
  RiskChanges changes;
  bool trailed = false;
};

bool RuntimeEngine::Impl::levels_waiting(const std::string& trade_id) {
  std::lock_guard g(risk_mu);
  if (!levels_staged.count(trade_id)) return false;
  staged_skipped.insert(trade_id);
  return true;
}

bool RuntimeEngine::Impl::pnl_save_due(const std::string& trade_id, TimePoint now) {
  const auto every = std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(PNL_SAVE_EVERY_S));
  std::lock_guard g(risk_mu);
  auto [it, fresh] = pnl_saved_at.try_emplace(trade_id, now);
  if (!fresh && now >= it->second && now - it->second < every) return false;
  it->second = now;
  return true;
}

std::mutex& RuntimeEngine::Impl::eval_lock_of(const std::string& trade_id) {
  std::lock_guard g(eval_locks_mu);
  auto& slot = eval_locks[trade_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return *slot;
}

bool RuntimeEngine::risk_exit_in_flight(const std::string& trade_id) const {
  std::lock_guard g(d_->intent_mu);
  const auto it = d_->reconcile_posted.find(trade_id);
  return it != d_->reconcile_posted.end() && it->second.risk;
}

std::optional<std::string> RuntimeEngine::last_global_exit() const {
  std::lock_guard g(d_->risk_mu);
  return d_->last_global_exit;
}

std::optional<double> RuntimeEngine::last_global_exit_value() const {
  std::lock_guard g(d_->risk_mu);
  return d_->last_global_exit_value;
}

// ---- per-leg evaluation ----

void RuntimeEngine::_evaluate_trade_risk(const Trade& leg) {
  if (risk_exit_in_flight(leg.id)) return;
  std::unique_lock lock(d_->eval_lock_of(leg.id), std::try_to_lock);
  if (!lock.owns_lock()) return;  // the other lane is on it, reading the same price
  _evaluate_trade_risk_locked(leg);
}

std::string RuntimeEngine::_refine_stop_reason(const Trade& leg, const RuntimeControls& c, std::optional<double> stop,
                                               std::optional<double> initial_stop, double tick) const {
  if (stop && leg.entry_price) {
    const bool cost_rule = c.t2c > 0 || !c.t2c_now_at.empty();
    const auto cost = round_to_tick(*leg.entry_price, tick);
    if (cost_rule && leg.sl_at_cost && cost && std::fabs(*stop - *cost) <= LEVEL_EPS) return "T2C_HIT";
  }
  if (stop && c.tsl > 0) {
    const Json at = leg.raw.value("tslStopAt", Json());
    if (at.is_number() && std::fabs(*stop - at.get<double>()) <= LEVEL_EPS) return "TSL_HIT";
    if (initial_stop) {
      const bool beyond =
          leg.direction == "sell" ? *stop < *initial_stop - LEVEL_EPS : *stop > *initial_stop + LEVEL_EPS;
      if (beyond) return "TSL_HIT";
    }
  }
  return std::string(SL_HIT);
}

void RuntimeEngine::_evaluate_trade_risk_locked(const Trade& given) {
  if (!tracking.load(std::memory_order_relaxed) || risk_exit_in_flight(given.id)) return;
  // The held leg itself, uncopied; a leg outside the working set is read from the ledger.
  const LegRef held = d_->book->leg(given.id);
  const auto read = held ? std::nullopt : ledger.get_trade(given.id);
  if (!held && !read) return;
  const Trade& leg = held ? held->trade : *read;
  const std::uint64_t seen = held ? held->version : 0;
  if (!leg.is_open()) return;
  auto rt = d_->account(leg.account_key);
  if (!rt || !leg.entry_price || !(*leg.entry_price > 0) || leg.open_quantity <= 0) return;
  std::optional<RuntimeControls> read_controls;
  if (!held) read_controls = leg.controls();
  const RuntimeControls& c = held ? held->controls : *read_controls;
  if (!c.has_risk() && !(leg.sl_at_cost && leg.sl_price)) return;

  const marketdata::Contract contract = d_->contract_for_trade(*rt, leg);
  std::optional<double> price = fresh_price(*rt, contract);
  if (!price) {
    static constexpr std::string_view priced_at_entry[] = {"SL_HIT", "TARGET_HIT", "TSL_HIT", "T2C_HIT",
                                                           "LOCK_TRAIL_HIT"};
    if (std::find(std::begin(priced_at_entry), std::end(priced_at_entry), leg.last_exit_reason) ==
        std::end(priced_at_entry))
      return;
    price = leg.entry_price;
  }
  const double entry = *leg.entry_price;
  const auto qty = leg.open_quantity;
  const double pnl = order_pnl(leg.direction, entry, *price, static_cast<double>(qty));
  RiskChanges ch;
  ch.unrealized = pnl;

  const double tick = leg_tick(leg, contract);
  const Levels init = compute_initial_levels(entry, qty, leg.direction, c, tick);
  const std::optional<double> stop = leg.sl_price ? leg.sl_price : init.sl;
  const std::optional<double> target = leg.target_price ? leg.target_price : init.target;

  std::optional<double> underlying;
  std::optional<bool> long_underlying;
  if (c.sl_unit == "underlying" || c.target_unit == "underlying") {
    const std::string name = json_text(leg.raw.value("underlying", Json()));
    underlying = _underlying_ltp(name, {&leg});
    long_underlying = underlying_position(leg.direction, json_text(leg.raw.value("option_type", Json())));
  }
  const bool cost_stop = (leg.sl_at_cost || !c.t2c_now_at.empty()) && leg.sl_price;
  const auto hit = evaluate_risk_hit(leg.direction, *price, stop, target, c, pnl, underlying, long_underlying,
                                     cost_stop ? std::optional<std::string_view>("absolute") : std::nullopt);
  std::string reason = hit ? std::string(*hit) : std::string();
  if (reason == SL_HIT) reason = _refine_stop_reason(leg, c, stop, init.sl, tick);
  // A level resting at the broker is the broker's to fill.
  if (!reason.empty() && is_stop_family(reason) && _terminal_guard(leg, "sl")) reason.clear();
  if (reason == TARGET_HIT && _terminal_guard(leg, "target")) reason.clear();

  if (reason.empty() && c.lock_trail_enabled() && c.lock_trail_mode == "trade") {
    const auto prev = LockTrailState::from_dict(leg.global_state.value("lockTrail", Json()));
    const Json& lt = c.lock_trail;
    const auto r = compute_lock_trail(
        prev, pnl, json_number(lt.value("firstLock", Json())), json_number(lt.value("firstProfit", Json())),
        json_number(lt.value("secondLock", Json())), json_number(lt.value("secondProfit", Json())));
    if (r.state.to_dict() != prev.to_dict()) ch.lock_trail = r.state.to_dict();
    if (r.exit) reason = "LOCK_TRAIL_HIT";
  }

  bool trailed = false;
  if (reason.empty()) {
    const TslUpdate u =
        compute_tsl_update(leg.direction, entry, *price, qty, pnl, c, leg.sl_price, init.sl, leg.peak_profit, tick);
    std::optional<double> current = leg.sl_price;
    if (u.changed) {
      if (u.sl_price && !same_level(u.sl_price, leg.sl_price)) {
        ch.sl_changed = true;
        ch.sl = current = u.sl_price;
        ch.tsl_stop_at = u.sl_price;
        trailed = true;
      }
      ch.peak = u.peak_profit;
    }
    const T2CUpdate t = compute_t2c_update(leg.direction, entry, *price, qty, pnl, c, leg.sl_at_cost, tick);
    if (t.changed) {
      const auto better = better_stop(leg.direction, current, t.sl_price);
      if (!same_level(better, current)) {
        ch.sl_changed = true;
        ch.sl = better;
      }
      ch.sl_at_cost = true;
    }
  }

  // Levels the pass moved for this leg wait for their commit: a crossing of the levels read here
  // still fires now, but what this evaluation would write is left to the evaluation run again once
  // they are written.
  const bool levels_wait = d_->levels_waiting(leg.id);
  const Json pending = leg.raw.value("pendingDelayedExit", Json());
  const double now_ms = epoch_ms_now(clock);
  const bool pending_due = pending.is_object() && now_ms >= json_number(pending.value("fireAtMs", Json()), 0.0);
  if (!reason.empty() && c.exit_delay_sec > 0 && (reason == TARGET_HIT || reason == "LOCK_TRAIL_HIT")) {
    if (levels_wait && !pending_due) return;
    if (!pending.is_object()) {
      Json p = Json::object();
      p["reason"] = reason;
      p["fireAtMs"] = std::floor(now_ms + c.exit_delay_sec * 1000.0);
      ch.pending = p;
      save_changes(*d_, ledger, LedgerWriteKey{}, leg, ch, seen);
      return;
    }
    if (!pending_due) {
      save_changes(*d_, ledger, LedgerWriteKey{}, leg, ch, seen);
      return;
    }
    reason = json_text(pending.value("reason", Json()));
  }
  if (reason.empty()) {
    if (pending_due) {
      reason = json_text(pending.value("reason", Json()));  // fires even when the price came back
    } else {
      if (levels_wait) return;
      const bool only_pnl = !ch.sl_changed && !ch.tsl_stop_at && !ch.peak && !ch.sl_at_cost && !ch.lock_trail;
      if (!only_pnl && pass_pnl && held) {
        // On the pass: written with its P&L, off the pass; the event and the parked-order move
        // follow that commit.
        {
          std::lock_guard g(d_->risk_mu);
          d_->levels_staged.insert(leg.id);
        }
        pass_pnl->push_back(
            {leg.id, *ch.unrealized, seen, std::make_shared<const StagedLevels>(StagedLevels{held, ch, trailed})});
        return;
      }
      if (!only_pnl) {
        if (!save_changes(*d_, ledger, LedgerWriteKey{}, leg, ch, seen)) return;
      } else if (lane_exit) {
        // On the lane: the pass writes it within the second.
      } else if (d_->pnl_save_due(leg.id, clock_now(clock))) {
        if (pass_pnl && seen != 0) {
          pass_pnl->push_back({leg.id, *ch.unrealized, seen});
        } else if (!save_changes(*d_, ledger, LedgerWriteKey{}, leg, ch, seen)) {
          return;
        }
      }
      if (trailed) emit("risk_stop_trailed", leg.id);
      // On the leg's worker: a broker slow to answer a move never holds this evaluation.
      // Posted only when a level moved here or the held leg's parked orders are not in step: a pass
      // over hundreds of legs posts only the moves it asks for.
      const std::string mode = terminal_mode();
      if (d_->has_parked_left(leg.id) ||
          (mode != "none" && (ch.sl_changed || !held || !d_->parked_in_step(*held, mode))))
        d_->sync_terminal_later(leg.id);
      return;
    }
  }
  // Nothing else is written on the way to the exit: the exit records the reason itself, and every
  // write here would stand between the crossing tick and the order.
  if (pending.is_object()) {
    RiskChanges drop;
    drop.drop_pending = true;
    if (!save_changes(*d_, ledger, LedgerWriteKey{}, leg, drop, seen)) return;
  }
  _fire_risk_exit(leg, reason, *price);
}

bool passing_refusal(const std::string& message, bool before_broker) {
  if (before_broker || message == NO_FRESH_PRICE || message == SESSION_NOT_READY ||
      message == PROTECTIVE_NOT_CONFIRMED || message == VERIFICATION_PENDING_EXIT || message == EXIT_IN_FLIGHT)
    return true;
  // The brokers' words for a throttle, a busy or unreachable gateway and a lost connection.
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"too many", "rate limit", "throttl", "try again", "try after", "timed out", "timeout",
                           "temporar", "unavailable", "busy", "connection", "network", "gateway"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool RuntimeEngine::_fire_risk_exit(const Trade& leg, const std::string& reason, double price) {
  // A part exit at work gives way to the whole leg's; an exit that covers the leg is worked instead.
  if (live_exit_cover(d_->stored_orders(leg.id)).covers(leg.open_quantity)) {
    // The exit at work closes the leg: it is worked (moved past a gap) and the crossing told so.
    if (leg.mode != "paper") d_->work_exit_later(leg.id, true);
    return false;
  }
  // Refused on every attempt: left to the user until they restate its levels.
  const Json refusal = leg.raw.value("riskExitRefusal", Json());
  if (refusal.is_object() && json_truthy(refusal.value("stopped", Json()))) return false;
  if (refusal.is_object()) {
    const auto next = refusal.find(RISK_RETRY_KEY);
    if (next != refusal.end() && next->is_object() &&
        epoch_ms_now(clock) < json_number(next->value("nextMs", Json()), 0.0))
      return false;  // backing off
  }
  if (reason == "LOCK_TRAIL_HIT") {
    const LockTrailState st = LockTrailState::from_dict(leg.global_state.value("lockTrail", Json()));
    VL_INFO("engine", "per-leg LOCK_TRAIL_HIT on {} ({}): floor={} peak={}", leg.symbol, short8(leg.id),
            st.locked_floor ? py_float_repr(*st.locked_floor) : std::string("None"), py_float_repr(st.peak_profit));
  }
  return d_->launch_risk_exit(leg.id, reason, price, false);
}

void RuntimeEngine::Impl::note_risk_refusal(const std::string& trade_id, const std::string& reason,
                                            const std::string& message, bool global, bool passing) {
  // A note that cannot be saved counts as the first refusal: its exit is never given up unsaid.
  std::size_t refusals = 1;
  double wait_s = RISK_EXIT_RETRY_WAITS_S[0];
  bool told = true;  // whether this refusal gets its own line and notice
  // Counted on the leg's note, read and written under the ledger's write lock: a restart keeps the
  // count and the wait, and restating the levels (the note dropped) gives a fresh set of attempts.
  try {
    e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
      const Json was = t.raw.value("riskExitRefusal", Json());
      const Json counted = was.is_object() ? was.value(RISK_RETRY_KEY, Json()) : Json();
      auto count = [&](const char* key) {
        return static_cast<std::size_t>(json_number(counted.is_object() ? counted.value(key, Json()) : Json(), 0.0));
      };
      std::size_t lasting = count("refusals"), passed = count("passing");
      if (global) {
        // The book's rule is carried out by the leg's step, which tries again at its own spacing for as
        // long as the exit fails short of a broker; told once.
        told = passed == 0;
        refusals = ++passed;
        wait_s = EXIT_RETRY_SPACING_S;
      } else if (passing) {
        // Counted for the waits only: once past them, the exit is tried at the last wait, in silence
        // after the first such line, until the reason passes.
        const std::size_t step = std::min(passed + 1, RISK_EXIT_RETRY_WAITS_S.size());
        told = passed < RISK_EXIT_RETRY_WAITS_S.size();
        passed = step;
        refusals = step;
        wait_s = RISK_EXIT_RETRY_WAITS_S[step - 1];
      } else {
        refusals = ++lasting;
        wait_s = refusals <= RISK_EXIT_RETRY_WAITS_S.size() ? RISK_EXIT_RETRY_WAITS_S[refusals - 1] : 0.0;
      }
      const bool stopped = !(wait_s > 0);
      Json note = Json::object();
      note["reason"] = reason;
      note["message"] = message;
      note["refusals"] = refusals;
      note["stopped"] = stopped;
      if (!stopped) note["retryInS"] = wait_s;
      note["at"] = now_text();
      note[RISK_RETRY_KEY] = Json{{"refusals", lasting},
                                  {"passing", passed},
                                  {"nextMs", std::floor(epoch_ms_now(e.clock) + wait_s * 1000.0)}};
      t.raw["riskExitRefusal"] = std::move(note);
    });
  } catch (const std::exception& ex) {
    VL_WARN("engine", "risk exit refusal of {} not saved: {}", short8(trade_id), ex.what());
  }
  const bool stopped = !(wait_s > 0);
  const char* kind = global ? "global risk" : "risk";
  if (stopped) {
    VL_ERROR("engine",
             "\xF0\x9F\x9A\xA8 {} exit {} for {} was refused {} times, the last: {} -- no longer tried; "
             "the position is left to the user",
             kind, reason, trade_id, refusals, message);
    e.emit("risk_exit_stopped", trade_id);
    return;
  }
  VL_ERROR("engine", "{} exit {} for {} was refused{}: {} (tried again in {} s at the earliest)", kind, reason,
           trade_id, passing ? " for a passing reason" : "", message, general_number(wait_s));
  if (told) e.emit("risk_exit_refused", trade_id);
}

bool RuntimeEngine::Impl::launch_risk_exit(const std::string& trade_id, const std::string& reason,
                                           std::optional<double> price, bool global) {
  if (!steps_out(trade_id, [](StepsOut& s) { return !std::exchange(s.risk, true); })) return false;
  auto release = [this, trade_id] { steps_out(trade_id, [](StepsOut& s) { return !std::exchange(s.risk, false); }); };
  // The exit re-reads the leg under its operation lock, exits only what is still open and records
  // the reason with its order; a leg closed meanwhile comes back as already terminal.
  if (!global && reason == "LOCK_TRAIL_HIT") e._clear_global_lock_trail();
  auto job = [this, trade_id, reason, price, global, release] {
    struct Release {
      std::function<void()> fn;
      ~Release() { fn(); }
    } done{release};
    bool ok = false, went_out = false, in_flight = false, worked = false;
    // The engine's own refusals and a transport's failure pass; a broker's word on the order may not.
    bool passing = true;
    // An order of it was refused: the leg carries the broker's words (the exit's own mark).
    bool refused = false;
    std::string message;
    // The book's rule clears itself as it fires, so nothing would fire it again: it is stored on the leg
    // before anything of it is touched, and the leg's step tries again what fails short of a broker.
    if (global) {
      try {
        note_exit_intents({trade_id}, reason, false);
      } catch (const std::exception& ex) {
        VL_WARN("engine", "global risk exit of {}: storing it on the leg failed: {}", short8(trade_id), ex.what());
      }
    }
    try {
      // The exit decides again under the leg's lock: an exit that went out since this evaluation
      // read the leg keeps it, and nothing more is sent.
      const ExitResult r = e.exit(trade_id, std::nullopt, reason, price);
      ok = r.ok;
      went_out = r.ok && !r.already_terminal;
      in_flight = r.in_flight;
      worked = r.worked && r.message != EXIT_IN_FLIGHT;
      message = r.message;
      if (!ok && r.order)
        passing = passing_refusal(message, json_truthy(r.order->raw.value("rejectedBeforeBroker", Json())));
      refused = !ok && r.order && r.order->status == "rejected" && !held_by_throttle(*r.order);
    } catch (const std::exception& ex) {
      message = friendly_error(ex);
    }
    if (in_flight) {  // not a refusal: the exit at work closes the leg
      if (worked) e.emit("exit_worked", trade_id);
      return;
    }
    if (ok) {
      // Out or exiting: a later refusal counts from the first again.
      const auto held = stored_leg(trade_id);
      try {
        if (held && held->raw.contains("riskExitRefusal"))
          e.ledger.update_trade(LedgerWriteKey{}, trade_id, [](Trade& t) {
            if (const auto it = t.raw.find("riskExitRefusal"); it != t.raw.end() && it->is_object())
              it->erase(RISK_RETRY_KEY);
          });
      } catch (const std::exception& ex) {
        VL_WARN("engine", "risk exit of {}: its refusals were not reset ({})", short8(trade_id), ex.what());
      }
    } else {
      // A book rule's refused exit is not sent again: the leg's mark says so in the broker's words.
      if (!(global && refused)) note_risk_refusal(trade_id, reason, message, global, passing);
      return;
    }
    if (went_out && !global) e.emit("risk_exit", trade_id);
  };
  if (!global && lane_exit && !*lane_exit) {
    *lane_exit = std::move(job);
    return true;
  }
  const bool posted = placement->post(std::move(job));
  if (!posted) release();
  return posted;
}

void RuntimeEngine::Impl::collect_pnl_on_this_thread(std::vector<PnlWrite>* sink) { pass_pnl = sink; }

void RuntimeEngine::Impl::write_pnl(const std::vector<PnlWrite>& writes) {
  if (writes.empty()) return;
  // However the commit ends, the staged legs are let go, and those asked for meanwhile are
  // evaluated again from what is on disk then.
  std::vector<std::string> again;
  auto let_go = [&] {
    std::lock_guard g(risk_mu);
    for (const auto& p : writes) {
      if (!p.levels) continue;
      levels_staged.erase(p.trade_id);
      if (staged_skipped.erase(p.trade_id)) again.push_back(p.trade_id);
    }
  };
  std::vector<const StagedLevels*> written;  // levels this commit saved
  try {
    // Under the write lock every commit so far is in the book, and none can land before this one.
    std::lock_guard w(e.ledger.write_lock());
    const std::size_t mark = staged_mark(e.ledger);
    try {
      Ledger::Transaction tx(e.ledger);
      for (const auto& p : writes) {
        const LegRef held = book->leg(p.trade_id);
        if (!held) continue;
        Trade t = held->trade;
        if (p.levels) {
          // The evaluation's own rule: a level someone else wrote since it read the leg wins.
          bool dirty = false;
          if (apply_changes(t, p.levels->seen->trade, held->version == p.version, p.levels->changes, dirty) && dirty) {
            e.ledger.save_trade(LedgerWriteKey{}, t);
            written.push_back(p.levels.get());
          }
          continue;
        }
        if (held->version != p.version || !t.is_open()) continue;
        if (std::fabs(t.unrealized_pnl - p.unrealized) <= LEVEL_EPS) continue;
        t.unrealized_pnl = p.unrealized;
        e.ledger.save_trade_pnl(LedgerWriteKey{}, t);
      }
      tx.commit();
      publish_staged(e.ledger);
    } catch (const std::exception& ex) {
      drop_staged(e.ledger, mark);
      written.clear();
      VL_WARN("engine", "open P&L and levels of {} leg(s) not saved: {}", writes.size(), ex.what());
    }
  } catch (...) {
    let_go();
    throw;
  }
  let_go();
  if (closing.load()) return;
  const std::string mode = e.terminal_mode();
  for (const StagedLevels* l : written) {
    const std::string& id = l->seen->trade.id;
    if (l->trailed) e.emit("risk_stop_trailed", id);
    if (mode != "none" || has_parked_left(id)) sync_terminal_later(id);
  }
  if (!again.empty() && e.lane_->running()) e.lane_->submit_all(again);
}

void RuntimeEngine::Impl::evaluate_on_lane(const std::string& trade_id) {
  std::function<void()> exit;
  lane_exit = &exit;
  struct Unset {
    ~Unset() { lane_exit = nullptr; }
  } unset;
  try {
    e._evaluate_trade_by_id(trade_id);
  } catch (...) {
    // An exit already marked in flight still goes out (and lets go of its mark).
    lane_exit = nullptr;
    if (exit) e.lane_->run_away(exit);
    throw;
  }
  lane_exit = nullptr;
  if (exit) e.lane_->run_away(exit);
}

// ---- global rules ----

void RuntimeEngine::_clear_global_lock_trail(bool save) {
  if (save) {
    d_->clear_global_lock_trail();
    return;
  }
  std::lock_guard g(d_->settings_mu);
  auto& gs = d_->settings.global_settings;
  gs.lock_first_lock = gs.lock_first_profit = gs.lock_second_lock = gs.lock_second_profit = 0.0;
  for (const char* book : {"live", "paper"}) {
    auto& st = d_->settings.global_risk_state[book];
    if (st.is_object()) {
      st.erase("lockTrail");
      if (st.empty()) st = nullptr;
    }
  }
}

std::optional<double> RuntimeEngine::_underlying_ltp(const std::string& underlying,
                                                     const std::vector<const Trade*>& legs) {
  for (const Trade* leg : legs) {
    auto rt = d_->account(leg->account_key);
    if (!rt) continue;
    const auto ref = underlying_reference(*rt, underlying);
    if (!ref) continue;
    if (rt->feed) {
      const std::string key = rt->account_key + "|" + ref->exchange + "|" + ref->token;
      bool first = false;
      {
        std::lock_guard g(d_->risk_mu);
        first = d_->underlying_subscribed.insert(key).second;
      }
      if (first) {
        try {
          rt->feed->subscribe({{ref->exchange, ref->token}});
        } catch (const std::exception& ex) {
          VL_WARN("engine", "subscribe {} on {} failed: {}", ref->key(), rt->account_key, ex.what());
        }
      }
    }
    return fresh_price(*rt, *ref);
  }
  return std::nullopt;
}

double RuntimeEngine::_global_open_pnl(const std::vector<const Trade*>& legs) {
  double total = 0.0;
  for (const Trade* p : legs) {
    const Trade& leg = *p;
    auto rt = d_->account(leg.account_key);
    if (!rt || !leg.entry_price || leg.open_quantity <= 0) continue;
    const auto price = fresh_price(*rt, d_->contract_for_trade(*rt, leg));
    if (!price) {
      total += leg.unrealized_pnl;
      continue;
    }
    const double entry = *leg.entry_price;
    const double pnl = order_pnl(leg.direction, entry, *price, static_cast<double>(leg.open_quantity));
    RiskChanges ch;
    if (std::fabs(pnl - leg.unrealized_pnl) > LEVEL_EPS) ch.unrealized = pnl;
    const double move = leg.direction == "sell" ? entry - *price : *price - entry;
    const double units = to_monitoring_units(move, leg.controls().tsl_unit, entry, pnl, leg.open_quantity);
    if (units > leg.peak_profit) ch.peak = units;
    if (ch.unrealized || ch.peak) save_changes(*d_, ledger, LedgerWriteKey{}, leg, ch);
    total += pnl;
  }
  return total;
}

void RuntimeEngine::_evaluate_global_risk(const std::string& book, const std::vector<Trade>& open_legs) {
  std::vector<const Trade*> view;
  view.reserve(open_legs.size());
  for (const auto& t : open_legs) view.push_back(&t);
  _evaluate_global_risk(book, view);
}

void RuntimeEngine::_evaluate_global_risk(const std::string& book, const std::vector<const Trade*>& open_legs) {
  if (!tracking.load()) return;
  std::vector<const Trade*> legs;
  for (const Trade* t : open_legs) {
    if (t->mode != book || t->app_type != app_type) continue;
    // The live book waits for its restored positions to be confirmed at the broker.
    if (book == "live" && t->verification_pending()) return;
    if (t->is_open()) legs.push_back(t);
  }
  if (legs.empty()) {
    _retire_trail_of_a_flat_book(book);
    return;
  }
  const AppSettings doc = settings();
  const GlobalSettings& gs = doc.global_settings;
  const bool caps = gs.mtm_enabled && (gs.mtm_profit > 0 || gs.mtm_loss > 0);
  const bool levels = gs.underlying_enabled && (gs.underlying_high > 0 || gs.underlying_low > 0);
  if (!caps && !gs.lock_trail_active() && !levels) return;

  const double open_pnl = _global_open_pnl(legs);
  const double booked = d_->book->booked_day_pnl(book, ist_day_start(clock_now(clock)));
  const double day_pnl = open_pnl + booked;
  const Json stored = doc.global_risk_state.value(book, Json());
  Json state = stored.is_object() ? stored : Json::object();
  std::string reason;
  std::optional<double> fired_value;
  if (gs.mtm_enabled && gs.mtm_profit > 0 && day_pnl >= gs.mtm_profit) {
    reason = "GLOBAL_PROFIT_HIT";
  } else if (gs.mtm_enabled && gs.mtm_loss > 0 && day_pnl <= -gs.mtm_loss) {
    reason = "GLOBAL_LOSS_HIT";
  } else if (gs.mtm_enabled && gs.mtm_trail_configured() && gs.mtm_loss > 0) {
    const Json trail = compute_global_mtm_trail(state.value("mtmTrail", Json()), open_pnl, gs);
    state["mtmTrail"] = trail;
    const Json threshold = trail.value("lossThreshold", Json());
    if (threshold.is_number() && open_pnl <= threshold.get<double>()) reason = "GLOBAL_LOSS_HIT";
  }
  if (reason.empty() && levels) {
    if (const auto p = _underlying_ltp(gs.underlying_symbol, legs)) {
      if (gs.underlying_high > 0 && *p >= gs.underlying_high)
        reason = "GLOBAL_UNDERLYING_HIGH_HIT";
      else if (gs.underlying_low > 0 && *p <= gs.underlying_low)
        reason = "GLOBAL_UNDERLYING_LOW_HIT";
    }
  }
  if (reason.empty() && gs.lock_trail_active()) {
    const auto r = compute_global_lock_trail(state.value("lockTrail", Json()), open_pnl, gs);
    state["lockTrail"] = r.state;
    if (r.exit) {
      reason = "GLOBAL_LOCK_TRAIL_HIT";
      const double v = json_number(r.state.value("totalExitValue", Json()), 0.0);
      if (v != 0.0) fired_value = v;
    }
  }
  const Json next_state = state.empty() ? Json(nullptr) : state;
  if (next_state != stored) update_settings([&](AppSettings& s) { s.global_risk_state[book] = next_state; });
  if (reason.empty()) return;

  // Every open leg of the book goes, a leg whose own risk exit was refused included: the book's rule
  // tries it again. A leg whose shift or flip is exiting goes too: its movement ends and its exit is
  // replaced by the book's. The exits run on workers; this caller goes on.
  d_->end_book_movements(book, reason);
  for (const Trade* leg : legs) {
    if (risk_exit_in_flight(leg->id)) continue;  // already being exited
    try {
      d_->launch_risk_exit(leg->id, reason, std::nullopt, true);
    } catch (const std::exception& ex) {
      VL_ERROR("engine", "global risk exit {} for {}: {}", reason, leg->id, ex.what());
    }
  }
  update_settings([&](AppSettings& s) {
    auto& g = s.global_settings;
    if (reason == "GLOBAL_PROFIT_HIT" || reason == "GLOBAL_LOSS_HIT") {
      g.mtm_profit = g.mtm_loss = g.mtm_x = g.mtm_y = 0.0;
      s.global_risk_state[book] = nullptr;
    } else if (reason == "GLOBAL_UNDERLYING_HIGH_HIT" || reason == "GLOBAL_UNDERLYING_LOW_HIT") {
      g.underlying_high = g.underlying_low = 0.0;
    } else {
      g.lock_first_lock = g.lock_first_profit = g.lock_second_lock = g.lock_second_profit = 0.0;
      for (const char* b : {"live", "paper"}) {
        auto& st = s.global_risk_state[b];
        if (st.is_object()) {
          st.erase("lockTrail");
          if (st.empty()) st = nullptr;
        }
      }
    }
  });
  {
    std::lock_guard g(d_->risk_mu);
    d_->last_global_exit = reason;
    d_->last_global_exit_value = fired_value;
  }
  if (fired_value)
    VL_INFO("engine", "global risk exit {} fired at {} ({})", reason, thousands(*fired_value), book);
  else
    VL_INFO("engine", "global risk exit {} ({})", reason, book);
  emit("global_risk_exit");
}

}  // namespace velmora::engine
