// The position watch: every live account with legs today has its broker positions compared, per
// contract, with what the legs of both tools hold there. A difference the legs do not explain is
// raised on the legs that explain it, whatever path made it, once two reads over the same working
// orders and fills find it outside what those orders could still make. A raise marks and advises
// only: the leg keeps its stop, its exits and its place in every rule. The contract's one put-right
// order follows every read, and the leg's check takes the mark down once the broker agrees.

#include "base/log.h"
#include "engine/account_marks.h"
#include "engine/activity.h"
#include "engine/adapters/positions.h"
#include "engine/leg_orders.h"
#include "engine/runtime_engine_impl.h"

#include <algorithm>
#include <cctype>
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

void RuntimeEngine::Impl::note_positions_read(const std::string& account_key,
                                              const std::optional<std::string>& error) {
  bool mark = false, clear = false;
  std::string since;
  {
    std::lock_guard g(accounts_mu);
    if (error) {
      auto& f = failed_positions_reads[account_key];
      if (f.count++ == 0) f.since = now_text();
      since = f.since;
      mark = f.count >= 2;
    } else {
      failed_positions_reads.erase(account_key);
      // The first good read of a run clears what an earlier run may have left standing.
      clear = positions_marked_unreadable.erase(account_key) > 0 || positions_read_once.insert(account_key).second;
    }
  }
  try {
    if (mark) {
      mark_positions_unreadable(e.ledger, e.app_type, account_key, since, *error);
      bool first = false;
      {
        std::lock_guard g(accounts_mu);
        first = positions_marked_unreadable.insert(account_key).second;
      }
      if (first) {
        VL_ERROR("engine", "{}: the broker's positions cannot be read since {} ({})", account_key, since, *error);
        e.emit("positions_unreadable", std::string());
      }
    } else if (clear) {
      const auto standing = unreadable_positions(e.ledger);
      const bool was = std::any_of(standing.begin(), standing.end(), [&](const UnreadablePositions& u) {
        return u.account_key == account_key;
      });
      clear_positions_unreadable(e.ledger, e.app_type, account_key);
      if (was) {
        VL_INFO("engine", "{}: the broker's positions read again", account_key);
        e.emit("positions_readable", std::string());
      }
    }
  } catch (const std::exception& ex) {
    VL_ERROR("engine", "{}: the positions mark not recorded: {}", account_key, ex.what());
  }
}

bool RuntimeEngine::Impl::check_running(const Trade& leg) {
  const std::string c = json_text(leg.raw.value(POSITION_CHECK_KEY, Json()));
  return c == "due" || c == "watch" || c == "recheck" || c == "found";
}

namespace {

// The broker's net of a contract in one read, none when a row of it is not in platform units.
std::optional<std::int64_t> broker_net_of(const std::vector<NetPosition>& rows, const std::string& ck) {
  std::int64_t net = 0;
  for (const auto& r : rows)
    if (contract_key(r.exchange, r.symbol, r.product) == ck) {
      if (!r.platform_quantity) return std::nullopt;
      net += *r.platform_quantity;
    }
  return net;
}

// The order that puts the broker's position right ("BUY 75 X"), none for 0.
std::string advice_text(std::int64_t correction, const std::string& symbol) {
  return correction == 0 ? std::string()
                         : fmt::format("{} {} {}", correction > 0 ? "BUY" : "SELL", std::llabs(correction), symbol);
}

}  // namespace

bool RuntimeEngine::Impl::advise_contract(const Trade& like) {
  const std::string ck = leg_contract(like);
  std::optional<std::int64_t> broker_net;
  {
    std::lock_guard g(accounts_mu);
    if (auto it = latest_positions.find(like.account_key); it != latest_positions.end())
      broker_net = broker_net_of(it->second, ck);
  }
  // The contract's legs of both tools: what they hold, and those raised (read through the account's
  // in-play and checked legs' indexes, so the read does not grow with history).
  std::int64_t legs_net = 0;
  std::vector<Trade> raised;
  for (auto& t : e.ledger.account_trades(like.account_key, "live")) {
    if (leg_contract(t) != ck) continue;
    if (t.status != "closed") legs_net += t.direction == "sell" ? -t.open_quantity : t.open_quantity;
    if (json_text(t.raw.value(POSITION_CHECK_KEY, Json())) == "found") raised.push_back(std::move(t));
  }
  if (raised.empty()) return false;
  const std::string fix =
      broker_net ? advice_text(advice_from_broker(legs_net - *broker_net, *broker_net), like.symbol) : std::string();
  // One leg carries the order: the one carrying it already, else the first raised; the same whichever
  // tool writes it.
  std::sort(raised.begin(), raised.end(), [](const Trade& a, const Trade& b) { return a.id < b.id; });
  const Trade* carrier = &raised.front();
  for (const auto& t : raised)
    if (!json_text(t.raw.value(POSITION_CORRECTION_KEY, Json())).empty()) {
      carrier = &t;
      break;
    }
  bool changed = false;
  for (const auto& t : raised) {
    if (t.app_type != e.app_type) continue;
    const std::string mine = &t == carrier ? fix : std::string();
    const bool same_fix = json_text(t.raw.value(POSITION_CORRECTION_KEY, Json())) == mine;
    const bool same_net = !broker_net || (t.raw.contains(POSITION_BROKER_NET_KEY) &&
                                          static_cast<std::int64_t>(json_number(
                                              t.raw.value(POSITION_BROKER_NET_KEY, Json()), 0.0)) == *broker_net);
    if (same_fix && same_net) continue;
    e.ledger.update_trade(LedgerWriteKey{}, t.id, [&](Trade& l) {
      if (mine.empty())
        l.raw.erase(POSITION_CORRECTION_KEY);
      else
        l.raw[POSITION_CORRECTION_KEY] = mine;
      if (broker_net) l.raw[POSITION_BROKER_NET_KEY] = *broker_net;
    });
    if (!same_fix) e.emit("status_reconcile", t.id);
    changed = true;
  }
  return changed;
}

void RuntimeEngine::Impl::refresh_advice(AccountRuntime& rt, const std::vector<NetPosition>& rows) {
  {
    std::lock_guard g(accounts_mu);
    latest_positions[rt.account_key] = rows;
  }
  std::map<std::string, Trade> raised;  // one leg of each contract with a raised leg of this tool
  std::map<std::string, std::int64_t> legs_net;
  std::map<std::string, std::vector<std::string>> raised_ids;
  for (auto& t : e.ledger.account_trades(rt.account_key, "live")) {
    const std::string ck = leg_contract(t);
    if (t.status != "closed") legs_net[ck] += t.direction == "sell" ? -t.open_quantity : t.open_quantity;
    if (t.app_type == e.app_type && json_text(t.raw.value(POSITION_CHECK_KEY, Json())) == "found") {
      raised_ids[ck].push_back(t.id);
      raised.try_emplace(ck, std::move(t));
    }
  }
  const TimePoint now = clock_now(e.clock);
  for (const auto& [ck, like] : raised) {
    advise_contract(like);
    // The broker agrees now: the contract's raised legs are judged in this round, and their marks go.
    if (broker_net_of(rows, ck) != legs_net[ck]) continue;
    std::lock_guard g(accounts_mu);
    for (const auto& id : raised_ids[ck])
      if (auto it = position_checks.find(id); it != position_checks.end() && it->second.account_key == rt.account_key)
        it->second.due = std::min(it->second.due, now);
  }
}

std::optional<std::int64_t> RuntimeEngine::Impl::exit_room(const Trade& leg) {
  if (leg.mode != "live" || json_text(leg.raw.value(POSITION_CHECK_KEY, Json())) != "found" ||
      !leg.raw.contains(POSITION_BROKER_NET_KEY))
    return std::nullopt;
  const auto net = static_cast<std::int64_t>(json_number(leg.raw.value(POSITION_BROKER_NET_KEY, Json()), 0.0));
  std::int64_t room = leg.direction == "sell" ? std::max<std::int64_t>(-net, 0) : std::max<std::int64_t>(net, 0);
  // The exits of the contract's other legs, of both tools, already at work the same way.
  std::vector<std::string> others;
  const std::string ck = leg_contract(leg);
  for (const auto& t : e.ledger.account_trades(leg.account_key, "live"))
    if (t.id != leg.id && (t.status == "open" || t.status == "closing") && t.direction == leg.direction &&
        leg_contract(t) == ck)
      others.push_back(t.id);
  for (const auto& [id, orders] : e.ledger.orders_for_trades(others))
    for (const auto& o : orders)
      if (is_exit_order(o) && o.is_live_working()) room -= std::max<std::int64_t>(o.quantity - o.filled_qty, 0);
  return std::max<std::int64_t>(room, 0);
}

std::string RuntimeEngine::Impl::exit_limited_words(const Trade& leg, std::int64_t asked, std::int64_t sent) const {
  std::string words = exit_limited_sentence(leg.symbol, asked, sent);
  if (!words.empty()) words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
  return words;
}

void RuntimeEngine::Impl::note_exit_limited(const Trade& leg, std::int64_t asked, std::int64_t sent) {
  VL_WARN("engine", "{} ({}): exit of {} cut to {}: the broker's latest read holds no more of it this leg's way",
          leg.symbol, short8(leg.id), asked, sent);
  try {
    e.ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) {
      t.raw[EXIT_LIMITED_KEY] = Json{{"asked", asked}, {"sent", sent}, {"at", now_text()}};
    });
  } catch (const std::exception& ex) {
    VL_ERROR("engine", "the cut exit of {} not recorded: {}", short8(leg.id), ex.what());
    return;
  }
  e.emit("exit_limited", leg.id);
}

void RuntimeEngine::Impl::spend_exit_room(const std::string& trade_id, const std::vector<TradeOrder>& sent) {
  std::int64_t spent = 0;
  for (const auto& o : sent)
    if (o.status != "rejected") spent += o.quantity;
  if (spent <= 0) return;
  e.ledger.update_trade(LedgerWriteKey{}, trade_id, [&](Trade& t) {
    if (json_text(t.raw.value(POSITION_CHECK_KEY, Json())) != "found" || !t.raw.contains(POSITION_BROKER_NET_KEY))
      return;
    // Until the next read: what this leg's exits sent is no longer there to take.
    const auto net = static_cast<std::int64_t>(json_number(t.raw.value(POSITION_BROKER_NET_KEY, Json()), 0.0));
    t.raw[POSITION_BROKER_NET_KEY] =
        t.direction == "sell" ? std::min<std::int64_t>(net + spent, 0) : std::max<std::int64_t>(net - spent, 0);
  });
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
  // Its advice comes from the broker's latest read; the next read, soon, brings it up to date.
  raise_position_difference(*leg, "A second exit of this leg filled after the leg was out: the broker holds a "
                                   "position in " +
                                       leg->symbol + " that the legs here do not.",
                            false);
  std::lock_guard g(accounts_mu);
  last_watched.erase(leg->account_key);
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
      // Read from the ledger: the other tool's checks count as this one's.
      c.judged_elsewhere |= check_running(t) || t.verification_pending();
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
    for (const auto& t : named)
      raise_position_difference(t, "The broker holds " + std::to_string(actual) + " of " + t.symbol + ", the legs here " +
                                    std::to_string(explained) + ": a difference they do not explain.");
  }
}

}  // namespace velmora::engine
