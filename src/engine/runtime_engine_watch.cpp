// The engine's side of the position watch (`position_watch.h`): what the watch asks of the engine (its
// host), and the engine's steps that hand the watch what a round read and ask it how much an exit may
// take. A raise marks and advises only: the leg keeps its stop, its exits and its place in every
// rule, within the room the broker's latest read leaves.

#include "base/log.h"
#include "engine/activity.h"
#include "engine/leg_orders.h"
#include "engine/runtime_engine_impl.h"

#include <algorithm>
#include <cctype>

namespace velmora::engine {

namespace {

// The India day a ledger time (YYYY-MM-DDTHH:MM:SS.mmm) falls on.
std::string day_of(const std::string& stamp) { return stamp.size() >= 10 ? stamp.substr(0, 10) : std::string(); }

}  // namespace

// What the watch asks of the engine.
struct RuntimeEngine::Impl::WatchHost final : PositionWatch::Host {
  // Keeps a reference to the engine's Impl and owns nothing, so the Impl must outlive this host.
  explicit WatchHost(Impl& impl) : d(impl) {}
  Impl& d;

  TimePoint now() const override { return clock_now(d.e.clock); }
  void emit(const std::string& action, const std::string& trade_id) override { d.e.emit(action, trade_id); }
  void raise(const Trade& leg, const std::string& cause) override { d.raise_position_difference(leg, cause); }
  // No value covers four cases alike: an unknown account, an order without a broker id, no live
  // adapter and a read that threw. It says nothing about the order itself; an order the broker
  // does not know comes back as a status with not_found set.
  std::optional<OrderStatus> read_order(const std::string& account_key, const TradeOrder& order) override {
    auto rt = d.account(account_key);
    if (!rt || !has_broker_id(order)) return std::nullopt;
    auto adapter = live_of(*rt);
    if (!adapter) return std::nullopt;
    try {
      OrderStatus st = adapter->order_status(*order.broker_order_id);
      // The fill is converted only when the broker found the order; a not-found answer passes
      // through untouched.
      if (!st.not_found) st.filled_qty = d.scale_fill(*adapter, order, st.filled_qty);
      return st;
    } catch (const std::exception& ex) {
      VL_WARN("engine", "the watch's read of order {} failed: {}", order.id, ex.what());
      return std::nullopt;
    }
  }
  // Only brings forward checks already queued: a leg with no entry gets none, and one queued under
  // another account is left alone. With the minimum, a check due in 30 seconds becomes due now,
  // while one overdue by 5 seconds keeps its earlier time.
  void check_soon(const std::string& account_key, const std::vector<std::string>& trade_ids) override {
    const TimePoint at = now();
    std::lock_guard g(d.accounts_mu);
    for (const auto& id : trade_ids)
      if (auto it = d.position_checks.find(id); it != d.position_checks.end() && it->second.account_key == account_key)
        it->second.due = std::min(it->second.due, at);
  }
  void sync_parked(const std::string& trade_id) override { d.sync_terminal_later(trade_id); }
  std::optional<Trade> update_leg(const std::string& trade_id, const std::function<void(Trade&)>& change) override {
    return d.e.ledger.update_trade(LedgerWriteKey{}, trade_id, change);
  }
};

// The host is built first because the watch is constructed with a reference to it. The functions
// below use the watch without a null check, so this must run before any of them.
void RuntimeEngine::Impl::start_watch() {
  watch_host = std::make_unique<WatchHost>(*this);
  watch = std::make_unique<PositionWatch>(e.ledger, e.app_type, *watch_host);
}

// Acts only on a failed read; without an error nothing reaches the watch from here, and the rows
// of a good read go through the other overload.
void RuntimeEngine::Impl::note_positions_read(const std::string& account_key, const std::optional<std::string>& error) {
  if (error) watch->read_failed(account_key, *error);
}

void RuntimeEngine::Impl::note_positions_read(const std::string& account_key, const std::vector<NetPosition>& rows,
                                              TimePoint asked) {
  watch->read(account_key, rows, asked);
}

bool RuntimeEngine::Impl::advise_contract(const Trade& like) { return watch->advise(like); }

std::optional<std::int64_t> RuntimeEngine::Impl::exit_room(const Trade& leg) { return watch->exit_room(leg); }

// With no basis for the account, both times stay empty and the sentence is built without them.
std::string RuntimeEngine::Impl::exit_limited_words(const Trade& leg, std::int64_t asked, std::int64_t sent) const {
  std::string read_at, since;
  if (const auto b = watch->basis(leg.account_key)) {
    read_at = b->read_at;
    since = b->unreadable_since;
  }
  std::string words = exit_limited_sentence(leg.symbol, asked, sent, read_at, since);
  // The cast to unsigned char matters because toupper is undefined for a negative char; the empty
  // check guards the first character.
  if (!words.empty()) words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
  return words;
}

void RuntimeEngine::Impl::note_exit_limited(const Trade& leg, std::int64_t asked, std::int64_t sent) {
  const auto b = watch->basis(leg.account_key);
  // When the watch has no basis for the account, the read time stored on the leg itself is used
  // instead.
  const std::string read_at = b ? b->read_at : json_text(leg.raw.value(POSITION_READ_AT_KEY, Json()));
  const std::string since = b ? b->unreadable_since : std::string();
  VL_WARN("engine", "{} ({}): exit of {} cut to {}: the broker's read of {} holds no more of it this leg's way{}",
          leg.symbol, short8(leg.id), asked, sent, read_at,
          since.empty() ? "" : " (positions unreadable since " + since + ")");
  // The event goes out only after the note is stored. A failed write is logged and ends here, so
  // the caller never sees the exception.
  try {
    e.ledger.update_trade(LedgerWriteKey{}, leg.id, [&](Trade& t) {
      // Each cut replaces the leg's previous note. An exit of 150 cut to 100 stores asked 150 and
      // sent 100; the two read times are left out when empty.
      Json note{{"asked", asked}, {"sent", sent}, {"at", now_text()}};
      if (!read_at.empty()) note["readAt"] = read_at;
      if (!since.empty()) note["unreadableSince"] = since;
      t.raw[EXIT_LIMITED_KEY] = std::move(note);
    });
  } catch (const std::exception& ex) {
    VL_ERROR("engine", "the cut exit of {} not recorded: {}", short8(leg.id), ex.what());
    return;
  }
  e.emit("exit_limited", leg.id);
}

void RuntimeEngine::Impl::spend_exit_room(const std::string& trade_id, const std::vector<TradeOrder>& sent) {
  // One order that was not rejected is enough to go on; an empty list, or one with only rejected
  // orders, stops here.
  if (std::none_of(sent.begin(), sent.end(), [](const TradeOrder& o) { return o.status != "rejected"; })) return;
  const auto leg = stored_leg(trade_id);
  if (!leg) return;
  // The orders have already gone by now, so a failure here is logged and not thrown back to the
  // caller.
  try {
    watch->exit_left(*leg);
  } catch (const std::exception& ex) {
    VL_WARN("engine", "the room after the exit of {} not looked at: {}", short8(trade_id), ex.what());
  }
}

void RuntimeEngine::Impl::judge_exit_beyond_entry(const std::string& trade_id) {
  std::optional<Trade> leg;
  {
    // The lock covers the read, the checks and the recompute, so they work on one state of the
    // leg. It is released before the difference is raised.
    std::lock_guard g(leg_lock(trade_id));
    leg = stored_leg(trade_id);
    // A leg already marked as found is not raised a second time.
    if (!leg || leg->mode != "live" || json_text(leg->raw.value(POSITION_CHECK_KEY, Json())) == "found") return;
    // The stored leg is tested first to spare a recompute when nothing stands double; the
    // recomputed leg is tested again below, since its figure may differ.
    if (double_standing(*leg) <= 0) return;
    leg = recompute(trade_id);
    if (!leg) return;
  }
  const std::int64_t over = double_standing(*leg);
  if (over <= 0) return;
  // Its advice comes from the broker's latest read; the next read, soon, brings it up to date.
  raise_position_difference(*leg,
                            "A second exit of this leg filled after the leg was out: the broker holds a position in " +
                                leg->symbol + " that the legs here do not.",
                            false);
  watch->read_soon(leg->account_key);
}

bool RuntimeEngine::Impl::watch_due(const std::string& key, TimePoint now) const { return watch->due(key, now); }

// Keys are gathered first and handed to the watch afterwards. Two live legs ended in one account
// give two calls with the same key.
void RuntimeEngine::Impl::note_ended_legs(TimePoint now) {
  std::vector<std::string> ended;
  for (const auto& s : book->closed_since(watch_closed_cursor))
    if (s->trade.mode == "live") ended.push_back(s->trade.account_key);
  for (const auto& key : ended) watch->leg_ended(key, now);
}

bool RuntimeEngine::Impl::has_legs_today(const std::string& key) const {
  const std::string day = today();
  for (const auto& s : book->held("live", {})) {
    const Trade& t = s->trade;
    if (t.account_key != key) continue;
    // A leg still in progress counts whatever day it began; any other counts if it was opened or
    // closed today. One opened yesterday and closed today counts, while one opened and closed
    // yesterday does not. A missing close time gives an empty day, which matches no date.
    if (t.status == "open" || t.status == "opening" || t.status == "closing" || day_of(t.opened_at) == day ||
        day_of(t.closed_at) == day)
      return true;
  }
  return false;
}

// The matching is a static function of the watch, so the engine passes in its own double_standing
// as the measure for each leg.
std::vector<Trade> RuntimeEngine::Impl::legs_explaining(const std::vector<Trade>& all, std::int64_t over) const {
  return PositionWatch::legs_explaining(all, over, [this](const Trade& t) { return double_standing(t); });
}

void RuntimeEngine::Impl::watch_positions(AccountRuntime& rt, const std::vector<NetPosition>& rows) {
  watch->judge(rt.account_key, rows);
}

}  // namespace velmora::engine
