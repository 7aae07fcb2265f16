// The position watch: see position_watch.h.

#include "engine/position_watch.h"

#include "base/log.h"
#include "engine/account_marks.h"
#include "engine/json.h"
#include "engine/ledger.h"
#include "engine/leg_orders.h"
#include "engine/work_pool.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

namespace velmora::engine {

namespace {

std::string contract_key(const std::string& exchange, const std::string& symbol, const std::string& product) {
  return exchange + "|" + symbol + "|" + normalize_product(product);
}

// The India day a ledger time (YYYY-MM-DDTHH:MM:SS.mmm) falls on.
std::string day_of(const std::string& stamp) { return stamp.size() >= 10 ? stamp.substr(0, 10) : std::string(); }

std::int64_t epoch_ms(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string check_of(const Trade& t) { return json_text(t.raw.value(POSITION_CHECK_KEY, Json())); }
bool raised(const Trade& t) { return check_of(t) == "found"; }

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

std::int64_t signed_open(const Trade& t) { return t.direction == "sell" ? -t.open_quantity : t.open_quantity; }

// How much more the leg's exits filled than its entries, less what was put right at the broker.
std::int64_t double_standing(const Trade& leg, const std::vector<TradeOrder>& orders) {
  std::int64_t entered = 0, exited = 0;
  for (const auto& o : orders) {
    if (o.filled_qty <= 0) continue;
    (o.purpose == "entry" ? entered : exited) += o.filled_qty;
  }
  const auto put_right = static_cast<std::int64_t>(json_number(leg.raw.value(DOUBLE_PUT_RIGHT_KEY, Json()), 0.0));
  return std::max<std::int64_t>(std::max<std::int64_t>(exited - entered, 0) - put_right, 0);
}

using OrdersByLeg = std::unordered_map<std::string, std::vector<TradeOrder>>;

const std::vector<TradeOrder>& orders_in(const OrdersByLeg& orders, const std::string& id) {
  static const std::vector<TradeOrder> none;
  auto it = orders.find(id);
  return it == orders.end() ? none : it->second;
}

// The side an exit of the leg takes: a bought leg's sells.
std::string closing_side(const Trade& leg) { return leg.direction == "sell" ? "buy" : "sell"; }

// What the leg's parked stop or target on `side` may still take: the larger of them (one of the two
// fills; the leg's step cancels the other), as the broker holds them until a read shows one off.
std::int64_t parked_rest(const std::vector<TradeOrder>& orders, const std::string& side) {
  std::int64_t most = 0;
  for (const auto& o : orders)
    if (is_parked_order(o) && o.is_live_working() && o.direction == side) most = std::max(most, rest_of(o));
  return most;
}

// What the contract's orders leave, `side`'s way, of what the read showed held that way, parked orders'
// rests apart: every order on `side` placed since the read takes what it filled and, while it works,
// the rest; one from before takes what it filled since (by the fills read just after the read, else
// all of it when its first fill came after) and, a non-parked one, its rest while it works; the other
// side gives back only what orders placed after the read came back have filled.
std::int64_t free_room(const std::string& side, const PositionWatch::RoomRead& r, const std::vector<const Trade*>& legs,
                       const OrdersByLeg& orders) {
  std::int64_t room = side == "sell" ? r.net : -r.net;
  for (const Trade* l : legs)
    for (const auto& o : orders_in(orders, l->id)) {
      const bool since = o.placed_at.empty() || o.placed_at >= r.asked;
      if (o.direction == side) {
        std::int64_t filled_since = o.filled_qty;
        if (!since) {
          if (auto at = r.filled_at_read.find(o.id); at != r.filled_at_read.end())
            filled_since = std::max<std::int64_t>(o.filled_qty - at->second, 0);
          else if (o.executed_at.empty() || o.executed_at < r.asked)
            filled_since = 0;
        }
        room -= std::max<std::int64_t>(filled_since, 0);
        if (o.is_live_working() && !is_parked_order(o)) room -= rest_of(o);
      } else if (!o.placed_at.empty() && o.placed_at > r.at) {
        room += std::max<std::int64_t>(o.filled_qty, 0);
      }
    }
  return room;
}

// The contract's legs in the account's view.
std::vector<const Trade*> contract_legs(const Ledger::AccountLegs& view, const std::string& ck) {
  std::vector<const Trade*> legs;
  for (const auto& t : view.legs)
    if (watch_contract(t) == ck) legs.push_back(&t);
  return legs;
}

// The parked room of `leg` among `legs`: the room less the parked orders of the legs before it (those not
// raised first, as they rest, then the raised by id, each for what it is allotted or rests, the larger).
std::int64_t allot_parked(const Trade& leg, std::int64_t room, std::vector<const Trade*> legs,
                          const OrdersByLeg& orders) {
  const std::string side = closing_side(leg);
  std::stable_sort(legs.begin(), legs.end(), [](const Trade* a, const Trade* b) {
    if (raised(*a) != raised(*b)) return !raised(*a);
    return a->id < b->id;
  });
  for (const Trade* l : legs) {
    if (l->id == leg.id) break;
    const std::int64_t at = parked_rest(orders_in(orders, l->id), side);
    std::int64_t take = at;
    if (raised(*l) && l->direction == leg.direction && l->is_open() && (at > 0 || l->sl_price || l->target_price))
      take = std::max(at, std::min(l->open_quantity, std::max<std::int64_t>(room, 0)));
    room -= take;
  }
  return std::max<std::int64_t>(room, 0);
}

}  // namespace

std::string watch_contract(const Trade& t) { return contract_key(t.exchange, t.symbol, t.product_type); }

std::int64_t advice_from_broker(std::int64_t correction, std::optional<std::int64_t> broker_net) {
  if (!broker_net || correction == 0) return correction;
  const std::int64_t held = *broker_net;
  // Only an order that takes off part or all of what the broker holds: none that opens, adds or turns.
  if (held == 0 || (correction > 0) == (held > 0)) return 0;
  return correction > 0 ? std::min(correction, -held) : std::max(correction, -held);
}

PositionWatch::PositionWatch(Ledger& ledger, std::string app_type, Host& host)
    : ledger_(ledger),
      app_type_(std::move(app_type)),
      host_(host),
      workers_(std::make_unique<WorkPool>("disc-watch", 1, WATCH_MAX_WORKERS, std::chrono::seconds(120))) {}

PositionWatch::~PositionWatch() { shutdown(); }

bool PositionWatch::post(std::function<void()> round) { return workers_->post(std::move(round)); }

void PositionWatch::shutdown() { workers_->shutdown(); }

std::string PositionWatch::text(TimePoint t) const { return iso_local(t); }

// ---- the rounds ----

bool PositionWatch::due(const std::string& key, TimePoint now) const {
  std::lock_guard g(mu_);
  auto last = last_watched_.find(key);
  if (last == last_watched_.end()) return true;
  const auto since = now - last->second;
  if (since >= std::chrono::duration<double>(POSITION_WATCH_EVERY_S)) return true;
  auto ended = leg_ended_at_.find(key);
  return ended != leg_ended_at_.end() && ended->second > last->second &&
         now - ended->second >= std::chrono::duration<double>(POSITION_WATCH_AFTER_END_S) &&
         since >= std::chrono::duration<double>(POSITION_WATCH_MIN_GAP_S);
}

void PositionWatch::watched(const std::string& key, TimePoint now) {
  std::lock_guard g(mu_);
  last_watched_[key] = now;
}

void PositionWatch::leg_ended(const std::string& key, TimePoint now) {
  std::lock_guard g(mu_);
  leg_ended_at_[key] = now;
}

void PositionWatch::read_soon(const std::string& key) {
  std::lock_guard g(mu_);
  last_watched_.erase(key);
}

void PositionWatch::mark_alive(TimePoint now) {
  {
    std::lock_guard g(mu_);
    if (alive_marked_ != TimePoint{} && now - alive_marked_ < std::chrono::duration<double>(TOOL_ALIVE_EVERY_S)) return;
    alive_marked_ = now;
  }
  mark_tool_alive(ledger_, app_type_, epoch_ms(now));
}

// ---- what a round read ----

void PositionWatch::read_failed(const std::string& key, const std::string& error) {
  const TimePoint now = host_.now();
  std::string since;
  bool mark = false;
  {
    std::lock_guard g(mu_);
    auto& f = failed_[key];
    if (f.count++ == 0) f.since = text(now);
    since = f.since;
    mark = f.count >= 2;
  }
  if (!mark) return;
  try {
    // Another tool reads the account fine: its mark would stand against a good read.
    if (const auto read = positions_read_stamp(ledger_, key);
        read && epoch_ms(now) - *read < static_cast<std::int64_t>(2000 * POSITION_WATCH_EVERY_S)) {
      VL_WARN("engine", "{}: the broker's positions cannot be read here since {} ({}), but another tool reads them",
              key, since, error);
      return;
    }
    // Told again when another tool's good read took it down meanwhile and it stands once more.
    const bool put_up = mark_positions_unreadable(ledger_, app_type_, key, since, error);
    bool first = false;
    {
      std::lock_guard g(mu_);
      first = marked_.insert(key).second;
    }
    if (first || put_up) {
      VL_ERROR("engine", "{}: the broker's positions cannot be read since {} ({})", key, since, error);
      host_.emit("positions_unreadable", std::string());
    }
  } catch (const std::exception& ex) {
    VL_ERROR("engine", "{}: the positions mark not recorded: {}", key, ex.what());
  }
}

void PositionWatch::read(const std::string& key, const std::vector<NetPosition>& rows, TimePoint asked) {
  const TimePoint now = host_.now();
  {
    std::lock_guard g(mu_);
    failed_.erase(key);
    marked_.erase(key);
  }
  try {
    mark_alive(now);
    // Any good read of the account, whichever tool made it, takes every tool's mark down.
    if (clear_positions_unreadable_everywhere(ledger_, key)) {
      stamp_positions_read(ledger_, key, epoch_ms(now));
      VL_INFO("engine", "{}: the broker's positions read again", key);
      host_.emit("positions_readable", std::string());
    } else if (const auto stamp = positions_read_stamp(ledger_, key)) {
      // Kept fresh while a tool may still fail to read it, so that tool does not mark it again.
      const std::int64_t age = epoch_ms(now) - *stamp;
      if (age >= static_cast<std::int64_t>(1000 * POSITION_WATCH_EVERY_S) && age < 600'000)
        stamp_positions_read(ledger_, key, epoch_ms(now));
    }
  } catch (const std::exception& ex) {
    VL_ERROR("engine", "{}: the positions marks not read: {}", key, ex.what());
  }
  // The contracts with a raised leg (of either tool), read through the index of legs with a check.
  std::set<std::string> contracts;
  bool checking = false;  // a leg's check runs, and may raise it before the next read
  for (const auto& t : ledger_.position_check_legs(key, "live")) {
    const std::string c = check_of(t);
    if (c == "found") contracts.insert(watch_contract(t));
    checking |= c == "due" || c == "watch" || c == "recheck" || c == "at_start";
  }
  bool differed = false;  // the last round found a contract different: this round may raise it
  {
    std::lock_guard g(mu_);
    const std::string prefix = key + "|";
    const auto it = streaks_.lower_bound(prefix);
    differed = it != streaks_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
  }
  Read read{rows, text(asked), text(now), {}};
  if (contracts.empty() && !checking && !differed) {
    std::lock_guard g(mu_);
    latest_[key] = std::move(read);
    return;
  }
  // What the working orders had filled just after the read: a fill since spends the room, of a leg
  // raised later in this round or by a check too.
  auto view = ledger_.account_legs(key, "live", ist_day_start(now));
  for (const auto& t : view.legs)
    for (const auto& o : orders_in(view.orders, t.id))
      if (o.is_live_working()) read.filled_at_read[o.id] = o.filled_qty;
  {
    std::lock_guard g(mu_);
    latest_[key] = std::move(read);
  }
  for (const auto& ck : contracts) {
    const auto legs = contract_legs(view, ck);
    const Trade* like = nullptr;
    std::int64_t legs_net = 0;
    std::vector<std::string> mine;
    for (const Trade* t : legs) {
      if (t->status != "closed") legs_net += signed_open(*t);
      if (!raised(*t)) continue;
      if (!like) like = t;
      if (t->app_type == app_type_) mine.push_back(t->id);
    }
    if (!like) continue;
    advise(*like);
    // The broker agrees now: the contract's raised legs are judged in this round, and their marks go.
    if (!mine.empty() && broker_net_of(rows, ck) == legs_net) host_.check_soon(key, mine);
  }
}

bool PositionWatch::check_counts(const Trade& leg, const std::string& app_type, std::optional<std::int64_t> alive_ms,
                                 TimePoint now) {
  const std::string c = check_of(leg);
  const bool runs = c == "due" || c == "watch" || c == "recheck" || c == "found";
  if (leg.app_type == app_type) return runs || leg.verification_pending();
  // Another tool's: only while that tool runs its rounds.
  if (!alive_ms || epoch_ms(now) - *alive_ms > static_cast<std::int64_t>(1000 * TOOL_ALIVE_FOR_S)) return false;
  if (leg.verification_pending()) return true;
  if (!runs) return false;
  if (c == "found") return true;
  // A transient state outlives its schedule only in a ledger a tool left behind.
  const auto since_ms = static_cast<std::int64_t>(json_number(leg.raw.value(POSITION_CHECK_SINCE_KEY, Json()), 0.0));
  const auto span_ms =
      static_cast<std::int64_t>(1000 * (POSITION_CHECK_AFTER_S.back() + STANDING_DIFFERENCE_RECHECK_S));
  return since_ms <= 0 || epoch_ms(now) <= since_ms + span_ms;
}

std::vector<Trade> PositionWatch::legs_explaining(const std::vector<Trade>& all, std::int64_t over,
                                                  const std::function<std::int64_t(const Trade&)>& standing) {
  // A leg raised already carries its difference, followed by its own check: never raised twice.
  std::vector<Trade> legs;
  for (const auto& t : all)
    if (!raised(t)) legs.push_back(t);
  std::vector<Trade> named;
  for (const auto& t : legs) {
    const std::int64_t s = standing(t);
    const std::int64_t signed_double = t.direction == "sell" ? s : -s;
    if (s > 0 && (signed_double > 0) == (over > 0)) named.push_back(t);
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

void PositionWatch::judge(const std::string& key, const std::vector<NetPosition>& rows) {
  const TimePoint now = host_.now();
  const std::string day = iso_local_date(now);
  // Read after the positions, in one read transaction, through the account's indexes of the day's
  // and in-play legs and of the legs with a check: the read does not grow with closed history, and a
  // fill the positions already hold is in it with the leg it changed.
  auto view = ledger_.account_legs(key, "live", ist_day_start(now));
  std::map<std::string, std::int64_t> alive;
  try {
    alive = tools_alive(ledger_);
  } catch (const std::exception& ex) {
    VL_WARN("engine", "{}: the tools' marks not read: {}", key, ex.what());
  }
  auto alive_of = [&](const std::string& app) -> std::optional<std::int64_t> {
    auto it = alive.find(app);
    return it == alive.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  };
  std::vector<Trade> legs;                // the account's legs of both tools that hold a position or traded today
  std::vector<const Trade*> raised_legs;  // raised already, of any day: their doubles explain their part
  for (const auto& t : view.legs)
    if (raised(t) && (t.status == "open" || t.status == "closing" || t.status == "closed")) raised_legs.push_back(&t);
  for (const auto& t : view.legs)
    if (t.status == "open" || t.status == "opening" || t.status == "closing" || day_of(t.opened_at) == day ||
        day_of(t.closed_at) == day)
      legs.push_back(t);

  struct Contract {
    std::vector<const Trade*> legs;
    std::int64_t expected = 0;
    bool judged_elsewhere = false;  // a leg of it is waiting for, or raised by, a check that runs
    std::string fills;              // its working orders and its fills, as this read found them
    std::vector<const TradeOrder*> working;
  };
  std::map<std::string, Contract> contracts;
  for (const auto& t : legs) {
    auto& c = contracts[watch_contract(t)];
    c.legs.push_back(&t);
    c.expected += signed_open(t);
    c.judged_elsewhere |= check_counts(t, app_type_, alive_of(t.app_type), now);
    for (const auto& o : orders_in(view.orders, t.id)) {
      const bool working = o.is_live_working();
      if (working || o.filled_qty > 0) c.fills += o.id + (working ? "~" : "=") + std::to_string(o.filled_qty) + ";";
      if (working) c.working.push_back(&o);
    }
  }
  // What the doubles raised on legs of a contract leave at the broker beside its legs (+ long).
  auto raised_doubles_of = [&](const std::string& ck) {
    std::int64_t held = 0;
    for (const auto* t : raised_legs)
      if (watch_contract(*t) == ck) {
        const std::int64_t over = double_standing(*t, orders_in(view.orders, t->id));
        held += t->direction == "sell" ? over : -over;
      }
    return held;
  };
  for (auto& [ck, c] : contracts) {
    const std::string streak_key = key + "|" + ck;
    auto forget = [&] {
      std::lock_guard g(mu_);
      streaks_.erase(streak_key);
    };
    const auto actual = broker_net_of(rows, ck);
    const std::int64_t explained = c.expected + raised_doubles_of(ck);
    if (!actual || *actual == explained || c.judged_elsewhere) {
      forget();
      continue;
    }
    // The broker differs from the legs. Its own book of each working order, read after the positions:
    // one shown with N filled explains exactly N (the positions may hold any of the fills between what
    // the ledger read and N); one not answered yet, or not readable, may still have filled unseen, and
    // widens what the broker may hold by its rest.
    std::int64_t low = 0, high = 0;
    for (const TradeOrder* o : c.working) {
      std::int64_t unread = 0;
      if (!has_broker_id(*o)) {
        unread = rest_of(*o);
      } else if (!o->is_synthetic()) {
        const auto st = host_.read_order(key, *o);
        unread = !st || st->not_found ? rest_of(*o)
                                      : std::clamp<std::int64_t>(st->filled_qty - o->filled_qty, 0, rest_of(*o));
      }
      if (o->direction == "buy")
        high += unread;
      else
        low -= unread;
    }
    const Trade& like = *c.legs.front();
    if (*actual >= explained + low && *actual <= explained + high) {
      VL_INFO("engine", "{}: the broker holds {} of {}, the legs here {}; orders not read since may make {} to {}", key,
              *actual, like.symbol, explained, explained + low, explained + high);
      forget();
      continue;
    }
    int seen = 0;
    {
      // A difference counts once a second read finds it over the same working orders, fills and broker
      // position: a fill between two reads changes one of them.
      std::lock_guard g(mu_);
      auto& streak = streaks_[streak_key];
      if (streak.fills != c.fills || streak.actual != *actual) streak = Streak{0, c.fills, *actual};
      seen = ++streak.seen;
    }
    if (seen < 2) {
      VL_INFO("engine", "{}: the broker holds {} of {}, the legs here {}; read again before it is raised", key, *actual,
              like.symbol, explained);
      continue;
    }
    const std::int64_t over = *actual - explained;  // what the broker holds beyond the legs (+ long)
    std::vector<Trade> mine;
    for (const auto* t : c.legs)
      if (t->app_type == app_type_) mine.push_back(*t);
    const auto named =
        legs_explaining(mine, over, [&](const Trade& t) { return double_standing(t, orders_in(view.orders, t.id)); });
    if (named.empty()) continue;  // the other tool's legs: its own watch names them
    forget();
    VL_ERROR("engine", "{}: the broker holds {} of {} over two reads, the legs here {}", key, *actual, like.symbol,
             explained);
    for (const auto& t : named) host_.raise(t, std::string());
  }
}

// ---- the room ----

std::optional<PositionWatch::RoomRead> PositionWatch::room_read(const Trade& leg) const {
  const std::string ck = watch_contract(leg);
  {
    std::lock_guard g(mu_);
    if (auto it = latest_.find(leg.account_key); it != latest_.end()) {
      const auto net = broker_net_of(it->second.rows, ck);
      if (!net) return std::nullopt;
      return RoomRead{*net, it->second.asked, it->second.at, it->second.filled_at_read};
    }
  }
  // No read in this run yet: the one the leg recorded at its last read, of whichever run.
  if (!leg.raw.contains(POSITION_BROKER_NET_KEY)) return std::nullopt;
  RoomRead r;
  r.net = static_cast<std::int64_t>(json_number(leg.raw.value(POSITION_BROKER_NET_KEY, Json()), 0.0));
  r.asked = r.at = json_text(leg.raw.value(POSITION_READ_AT_KEY, Json()));
  // A record without its time: no order is taken as placed since it.
  if (r.asked.empty()) r.asked = r.at = "~";
  return r;
}

std::optional<std::int64_t> PositionWatch::exit_room(const Trade& leg) {
  if (leg.mode != "live" || !raised(leg)) return std::nullopt;
  const auto r = room_read(leg);
  if (!r) return std::nullopt;
  const auto view = ledger_.account_legs(leg.account_key, "live", ist_day_start(host_.now()));
  auto legs = contract_legs(view, watch_contract(leg));
  const std::string side = closing_side(leg);
  std::int64_t room = free_room(side, *r, legs, view.orders);
  for (const Trade* l : legs)
    if (l->id != leg.id) room -= parked_rest(orders_in(view.orders, l->id), side);
  return std::max<std::int64_t>(room, 0);
}

std::optional<std::int64_t> PositionWatch::parked_room(const Trade& leg) { return parked_room(leg, nullptr); }

std::optional<std::int64_t> PositionWatch::parked_room(const Trade& leg, const Ledger::AccountLegs* read) {
  std::optional<RoomRead> r;
  if (leg.mode == "live" && raised(leg)) r = room_read(leg);
  if (!r) {
    std::lock_guard g(mu_);
    parked_rooms_.erase(leg.id);
    return std::nullopt;
  }
  std::optional<Ledger::AccountLegs> own;
  if (!read) read = &own.emplace(ledger_.account_legs(leg.account_key, "live", ist_day_start(host_.now())));
  const auto& view = *read;
  const auto legs = contract_legs(view, watch_contract(leg));
  std::int64_t room = allot_parked(leg, free_room(closing_side(leg), *r, legs, view.orders), legs, view.orders);
  // In whole lots: a parked order of part of a lot is no order a broker takes.
  if (const std::int64_t lot = leg.lot_size(); lot > 1) room -= room % lot;
  std::lock_guard g(mu_);
  parked_rooms_[leg.id] = room;
  return room;
}

std::optional<std::int64_t> PositionWatch::known_parked_room(const std::string& trade_id) const {
  std::lock_guard g(mu_);
  auto it = parked_rooms_.find(trade_id);
  return it == parked_rooms_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
}

std::optional<PositionWatch::Basis> PositionWatch::basis(const std::string& key) const {
  std::lock_guard g(mu_);
  auto it = latest_.find(key);
  if (it == latest_.end()) return std::nullopt;
  Basis b{it->second.asked, {}};
  if (auto f = failed_.find(key); f != failed_.end() && f->second.count > 0) b.unreadable_since = f->second.since;
  return b;
}

std::unique_lock<std::mutex> PositionWatch::hold_room(const Trade& leg) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard g(mu_);
    auto& slot = room_holds_[leg.account_key + "|" + watch_contract(leg)];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The map keeps the mutex as long as the watch lives.
  return std::unique_lock<std::mutex>(*m);
}

void PositionWatch::exit_left(const Trade& leg) {
  if (leg.mode != "live") return;
  const std::string ck = watch_contract(leg);
  const auto checked = ledger_.position_check_legs(leg.account_key, "live");
  if (std::any_of(checked.begin(), checked.end(), [&](const Trade& t) { return raised(t) && watch_contract(t) == ck; }))
    enforce_room(leg.account_key, ck);
}

void PositionWatch::enforce_room(const std::string& key, const std::string& ck) {
  const auto view = ledger_.account_legs(key, "live", ist_day_start(host_.now()));
  std::vector<std::string> due;
  for (const Trade* l : contract_legs(view, ck)) {
    if (l->app_type != app_type_ || !raised(*l) || !l->is_open()) continue;
    const auto before = known_parked_room(l->id);
    const auto room = parked_room(*l, &view);
    if (!room) continue;
    // Above the room, or the room moved since the leg's parked orders were last brought to it.
    if (parked_rest(orders_in(view.orders, l->id), closing_side(*l)) > *room || (before && before != room))
      due.push_back(l->id);
  }
  for (const auto& id : due) host_.sync_parked(id);
}

// ---- the advice ----

bool PositionWatch::advise(const Trade& like) {
  const std::string ck = watch_contract(like);
  std::optional<std::int64_t> broker_net;
  std::string read_at;
  {
    std::lock_guard g(mu_);
    if (auto it = latest_.find(like.account_key); it != latest_.end()) {
      broker_net = broker_net_of(it->second.rows, ck);
      read_at = it->second.asked;
    }
  }
  // The contract's legs of both tools: what they hold, and those raised (read through the account's
  // in-play and checked legs' indexes, so the read does not grow with history).
  std::int64_t legs_net = 0;
  std::vector<Trade> raised_legs;
  for (auto& t : ledger_.account_trades(like.account_key, "live")) {
    if (watch_contract(t) != ck) continue;
    if (t.status != "closed") legs_net += signed_open(t);
    if (raised(t)) raised_legs.push_back(std::move(t));
  }
  if (raised_legs.empty()) return false;
  const std::string fix =
      broker_net ? advice_text(advice_from_broker(legs_net - *broker_net, *broker_net), like.symbol) : std::string();
  // One leg carries the order, of whichever tool: the one carrying it already, else the first raised.
  std::sort(raised_legs.begin(), raised_legs.end(), [](const Trade& a, const Trade& b) { return a.id < b.id; });
  const Trade* carrier = &raised_legs.front();
  for (const auto& t : raised_legs)
    if (!json_text(t.raw.value(POSITION_CORRECTION_KEY, Json())).empty()) {
      carrier = &t;
      break;
    }
  auto number = [](const Trade& t, const char* field) -> std::optional<std::int64_t> {
    if (!t.raw.contains(field)) return std::nullopt;
    return static_cast<std::int64_t>(json_number(t.raw.value(field, Json()), 0.0));
  };
  bool changed = false;
  for (const auto& t : raised_legs) {
    const std::string mine = &t == carrier ? fix : std::string();
    const bool same_fix = json_text(t.raw.value(POSITION_CORRECTION_KEY, Json())) == mine;
    const bool same_figures = !broker_net || (number(t, POSITION_BROKER_NET_KEY) == broker_net &&
                                              number(t, POSITION_LEGS_NET_KEY) == legs_net);
    const bool same_read = !broker_net || json_text(t.raw.value(POSITION_READ_AT_KEY, Json())) == read_at;
    if (same_fix && same_figures && same_read) continue;
    std::optional<Trade> saved;
    try {
      saved = host_.update_leg(t.id, [&](Trade& l) {
        if (!raised(l)) return;  // its check took the mark down meanwhile
        if (mine.empty())
          l.raw.erase(POSITION_CORRECTION_KEY);
        else
          l.raw[POSITION_CORRECTION_KEY] = mine;
        if (!broker_net) return;
        l.raw[POSITION_BROKER_NET_KEY] = *broker_net;
        l.raw[POSITION_LEGS_NET_KEY] = legs_net;
        l.raw[POSITION_READ_AT_KEY] = read_at;
      });
    } catch (const std::exception& ex) {
      VL_ERROR("engine", "the advice of {} not recorded: {}", t.id, ex.what());
      continue;
    }
    if (!saved || !raised(*saved)) continue;
    if ((!same_fix || !same_figures) && t.app_type == app_type_) host_.emit("status_reconcile", t.id);
    changed = true;
  }
  enforce_room(like.account_key, ck);
  return changed;
}

}  // namespace velmora::engine
