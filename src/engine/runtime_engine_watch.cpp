// The position watch: every live account with legs today has its broker positions compared, per
// contract, with what the legs of both tools hold there. A difference the legs do not explain is
// raised on the legs that explain it, whatever path made it, once two reads over the same working
// orders and fills find it outside what those orders could still make; from then on that leg's
// position check keeps its advice current and takes the mark down once the broker agrees.

#include "base/log.h"
#include "engine/adapters/positions.h"
#include "engine/runtime_engine_impl.h"

#include <algorithm>
#include <map>

namespace velmora::engine {

namespace {

std::string contract_key(const std::string& exchange, const std::string& symbol, const std::string& product) {
  return exchange + "|" + symbol + "|" + normalize_product(product);
}

std::string leg_contract(const Trade& t) { return contract_key(t.exchange, t.symbol, t.product_type); }

// The India day a ledger time (YYYY-MM-DDTHH:MM:SS.mmm) falls on.
std::string day_of(const std::string& stamp) { return stamp.size() >= 10 ? stamp.substr(0, 10) : std::string(); }

}  // namespace

std::int64_t advice_from_broker(std::int64_t correction, std::optional<std::int64_t> broker_net) {
  if (!broker_net || correction == 0) return correction;
  const std::int64_t held = *broker_net;
  // Only an order that takes off part or all of what the broker holds: none that opens, adds or turns.
  if (held == 0 || (correction > 0) == (held > 0)) return 0;
  return correction > 0 ? std::min(correction, -held) : std::max(correction, -held);
}

void RuntimeEngine::Impl::judge_exit_beyond_entry(const std::string& trade_id) {
  std::optional<Trade> leg;
  {
    std::lock_guard g(leg_lock(trade_id));
    leg = stored_leg(trade_id);
    if (!leg || leg->mode != "live" || json_text(leg->raw.value(POSITION_CHECK_KEY, Json())) == "found") return;
    if (double_standing(*leg) <= 0) return;
    leg = recompute(trade_id);
    if (!leg) return;
  }
  const std::int64_t over = double_standing(*leg);
  if (over <= 0) return;
  raise_position_difference(*leg, leg->direction == "sell" ? -over : over,
                            "A second exit of this leg filled after the leg was out: the broker holds a position in " +
                                leg->symbol + " that the legs here do not.");
}

bool RuntimeEngine::Impl::watch_due(const std::string& key, TimePoint now) const {
  auto last = last_watched.find(key);
  if (last == last_watched.end()) return true;
  const auto since = now - last->second;
  if (since >= std::chrono::duration<double>(POSITION_WATCH_EVERY_S)) return true;
  auto ended = leg_ended_at.find(key);
  return ended != leg_ended_at.end() && ended->second > last->second &&
         now - ended->second >= std::chrono::duration<double>(POSITION_WATCH_AFTER_END_S) &&
         since >= std::chrono::duration<double>(POSITION_WATCH_MIN_GAP_S);
}

void RuntimeEngine::Impl::note_ended_legs(TimePoint now) {
  std::vector<std::string> ended;
  for (const auto& s : book->closed_since(watch_closed_cursor))
    if (s->trade.mode == "live") ended.push_back(s->trade.account_key);
  if (ended.empty()) return;
  std::lock_guard g(accounts_mu);
  for (const auto& key : ended) leg_ended_at[key] = now;
}

bool RuntimeEngine::Impl::has_legs_today(const std::string& key) const {
  const std::string day = today();
  for (const auto& s : book->held("live", {})) {
    const Trade& t = s->trade;
    if (t.account_key != key) continue;
    if (t.status == "open" || t.status == "opening" || t.status == "closing" || day_of(t.opened_at) == day ||
        day_of(t.closed_at) == day)
      return true;
  }
  return false;
}

std::vector<Trade> RuntimeEngine::Impl::legs_explaining(const std::vector<Trade>& all, std::int64_t over) const {
  // A leg raised already carries its difference, followed by its own check: never raised twice.
  std::vector<Trade> legs;
  for (const auto& t : all)
    if (json_text(t.raw.value(POSITION_CHECK_KEY, Json())) != "found") legs.push_back(t);
  std::vector<Trade> named;
  for (const auto& t : legs) {
    const std::int64_t standing = double_standing(t);
    const std::int64_t signed_double = t.direction == "sell" ? standing : -standing;
    if (standing > 0 && (signed_double > 0) == (over > 0)) named.push_back(t);
  }
  if (!named.empty()) return named;
  for (const auto& t : legs)
    if (t.status == "open") named.push_back(t);
  if (!named.empty()) return named;
  const Trade* last = nullptr;
  for (const auto& t : legs)
    if (!last || t.closed_at > last->closed_at) last = &t;
  if (last) named.push_back(*last);
  return named;
}

void RuntimeEngine::Impl::watch_positions(AccountRuntime& rt, const std::vector<NetPosition>& rows) {
  const std::string& key = rt.account_key;
  const std::string day = today();
  // Read after the positions, in one read transaction, through the account's indexes of the day's
  // and in-play legs and of the legs with a check: the read does not grow with closed history, and a
  // fill the positions already hold is in it with the leg it changed.
  auto view = e.ledger.account_legs(key, "live", ist_day_start(clock_now(e.clock)));
  // The account's legs of both tools: those that hold a position, and those that traded today.
  std::vector<Trade> legs;
  std::vector<const Trade*> raised;  // legs raised already, of any day: their doubles explain their part
  for (const auto& t : view.legs)
    if (json_text(t.raw.value(POSITION_CHECK_KEY, Json())) == "found" &&
        (t.status == "open" || t.status == "closing" || t.status == "closed"))
      raised.push_back(&t);
  for (const auto& t : view.legs)
    if (t.status == "open" || t.status == "opening" || t.status == "closing" || day_of(t.opened_at) == day ||
        day_of(t.closed_at) == day)
      legs.push_back(t);
  auto& orders = view.orders;
  auto orders_of = [&](const std::string& id) -> const std::vector<TradeOrder>& {
    static const std::vector<TradeOrder> none;
    auto it = orders.find(id);
    return it == orders.end() ? none : it->second;
  };

  struct Contract {
    std::vector<const Trade*> legs;
    std::int64_t expected = 0;
    std::int64_t low = 0, high = 0;  // what orders in flight may still add (buys) or take (sells)
    bool judged_elsewhere = false;   // a leg of it is waiting for, or raised by, its own check
    std::string fills;               // its working orders and its fills, as this read found them
  };
  std::map<std::string, Contract> contracts;
  {
    std::lock_guard g(accounts_mu);
    for (const auto& t : legs) {
      auto& c = contracts[leg_contract(t)];
      c.legs.push_back(&t);
      c.expected += t.direction == "sell" ? -t.open_quantity : t.open_quantity;
      c.judged_elsewhere |= position_checks.count(t.id) > 0 || t.verification_pending() ||
                            json_text(t.raw.value(POSITION_CHECK_KEY, Json())) == "found";
      for (const auto& o : orders_of(t.id)) {
        const bool working = o.is_live_working();
        if (working || o.filled_qty > 0)
          c.fills += o.id + (working ? "~" : "=") + std::to_string(o.filled_qty) + ";";
        if (!working) continue;
        // Working, or sent with no answer yet: it may still fill whole.
        const std::int64_t rest = std::max<std::int64_t>(o.quantity - o.filled_qty, 0);
        if (o.direction == "buy")
          c.high += rest;
        else
          c.low -= rest;
      }
    }
  }
  // What the doubles raised on legs of a contract leave at the broker beside its legs (+ long).
  auto raised_doubles_of = [&](const std::string& ck) {
    std::int64_t held = 0;
    for (const auto* t : raised)
      if (leg_contract(*t) == ck) {
        const std::int64_t over = double_standing(*t, orders_of(t->id));
        held += t->direction == "sell" ? over : -over;
      }
    return held;
  };
  for (auto& [ck, c] : contracts) {
    std::int64_t actual = 0;
    bool exact = true;
    for (const auto& r : rows)
      if (contract_key(r.exchange, r.symbol, r.product) == ck) {
        if (r.platform_quantity)
          actual += *r.platform_quantity;
        else
          exact = false;
      }
    const Trade& like = *c.legs.front();
    const std::int64_t explained = c.expected + raised_doubles_of(ck);
    // Outside what every order still working could make of the legs, whichever of them fill.
    const bool differs = exact && (actual < explained + c.low || actual > explained + c.high);
    const std::string streak_key = key + "|" + ck;
    int seen = 0;
    {
      std::lock_guard g(accounts_mu);
      if (!differs || c.judged_elsewhere) {
        watch_streaks.erase(streak_key);
        continue;
      }
      // One read may fall between a fill and the ledger's record of it: a difference counts once a
      // second read finds it over the same working orders and fills.
      auto& streak = watch_streaks[streak_key];
      if (streak.fills != c.fills) streak = WatchStreak{0, c.fills};
      seen = ++streak.seen;
    }
    if (seen < 2) {
      VL_INFO("engine", "{}: the broker holds {} of {}, the legs here {} (orders working may make {} to {}); read "
              "again before it is raised", key, actual, like.symbol, explained, explained + c.low,
              explained + c.high);
      continue;
    }
    const std::int64_t over = actual - explained;  // what the broker holds beyond the legs (+ long)
    std::vector<Trade> mine;
    for (const auto* t : c.legs)
      if (t->app_type == e.app_type) mine.push_back(*t);
    const auto named = legs_explaining(mine, over);
    if (named.empty()) continue;  // the other tool's legs: its own watch names them
    {
      std::lock_guard g(accounts_mu);
      watch_streaks.erase(streak_key);
    }
    VL_ERROR("engine", "{}: the broker holds {} of {} over two reads, the legs here {}", key, actual, like.symbol,
             explained);
    const std::int64_t advice = advice_from_broker(-over, actual);
    for (const auto& t : named)
      raise_position_difference(t, advice,
                                "The broker holds " + std::to_string(actual) + " of " + t.symbol + ", the legs here " +
                                    std::to_string(explained) + ": a difference they do not explain.");
  }
}

}  // namespace velmora::engine
