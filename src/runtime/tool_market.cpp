/*
 * Answers a tool's market questions from the primary account's runtime: what it offers to trade,
 * its live option chain, prices, and how many lots an amount comes to. The chain and price calls
 * fetch that runtime afresh and come back empty when it, its master or its feed is missing. Reads
 * through feed_price() and the watch strip pass hold() first, which subscribes the instrument
 * before its price is asked. The chain, the held subscriptions and the watch references have a
 * mutex each; closing a chain and subscribing happen after the lock is released. Days and times
 * come from the engine's clock.
 */
#include "runtime/tool_market.h"

#include "base/india_day.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "marketdata/span_margin.h"
#include "marketdata/vocabulary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <unordered_set>
#include <utility>

namespace velmora::runtime {

using engine::AccountRuntime;
using engine::EngineError;
using marketdata::Contract;
using marketdata::Date;
using marketdata::FeedKey;

namespace {

// The casts to unsigned char matter: the cctype functions are undefined for negative values, which
// bytes above 127 have where char is signed. " Capital " gives "capital"; blank text gives "",
// which lots_for() reads as lots.
std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// An absent, infinite or NaN figure becomes 0, so the sizing code has one value to test for.
double finite_or_zero(std::optional<double> v) { return v && std::isfinite(*v) ? *v : 0.0; }

// Truncated toward zero and at least 1; anything a 64-bit count cannot hold is capped.
std::int64_t whole_at_least_one(double v) {
  // The finite test is needed because NaN fails both comparisons here and would reach the cast.
  // Infinity gives 1 as well; 2.9 gives 2 and 0.4 gives 1.
  if (!std::isfinite(v) || v < 1.0) return 1;
  // 9.0e18 lies just under the 64-bit limit of about 9.22e18; casting a double beyond that limit
  // is undefined behaviour.
  if (v >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
  return static_cast<std::int64_t>(std::trunc(v));
}

double epoch_seconds(engine::TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// The trading day is India's on any machine clock: expiries and the master's "today" turn at
// midnight in India.
Date local_date(const engine::Clock& clock) {
  return base::india_date(std::chrono::floor<base::Micros>(engine::clock_now(clock)));
}

}  // namespace

// The first group takes the digits left over once threes are cut from the right, then the loop
// adds a comma and three digits at a time. 1234567 has seven digits, so lead is 1 and the result
// is 1,234,567; 123456 has lead 3 and gives 123,456. The sign is put back last, so it is not
// counted as a digit.
std::string grouped_whole(double value) {
  if (!std::isfinite(value)) return "0";
  const double r = std::round(value);
  // -0.4 rounds to minus zero, which is not below 0, so it prints as 0 without a sign.
  const bool negative = r < 0;
  const std::string digits = fmt::format("{:.0f}", std::fabs(r));
  std::string out;
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return negative ? "-" + out : out;
}

// One account's held instruments, on the feed object they were subscribed on.
struct ToolMarket::Held {
  // Compared by address with the runtime's current feed and not owned, so an entry here does not
  // keep a feed alive.
  const marketdata::FeedService* feed = nullptr;
  std::unordered_set<FeedKey, marketdata::FeedKeyHash, marketdata::FeedKeyEq> keys;
};

// The reference instrument of a watched symbol, found once per master and day.
struct ToolMarket::WatchRef {
  std::string symbol;
  // Held weakly and compared as the object itself: a master freed and another made at the same
  // address is a different master, and its answers (pointers into it) are never reused.
  std::weak_ptr<const marketdata::ContractMaster> master;
  Date day;
  // Null is a stored answer too: a symbol without a reference is not looked up again until the
  // master or the day changes.
  const Contract* reference = nullptr;
};

ToolMarket::ToolMarket(ToolAccess access) : access_(std::move(access)) {}

// The pointer is taken out under the lock and the chain closed after it, because chain_mu_ guards
// the pointer and not the chain's own work.
ToolMarket::~ToolMarket() {
  std::shared_ptr<marketdata::OptionChain> chain;
  {
    std::lock_guard g(chain_mu_);
    chain = std::move(chain_);
  }
  if (chain) chain->close();
}

Date ToolMarket::today() const { return local_date(access_.engine.clock); }

// ---- underlyings, expiries and the chain ----

std::vector<std::string> ToolMarket::underlyings() const {
  // The base version is a separate method so that an override can call it without coming back here
  // and looping.
  return overrides_.underlyings ? overrides_.underlyings() : base_underlyings();
}

std::optional<Date> ToolMarket::default_expiry(const std::string& underlying) const {
  return overrides_.default_expiry ? overrides_.default_expiry(underlying) : base_default_expiry(underlying);
}

void ToolMarket::select_chain(const std::string& underlying, std::optional<Date> expiry, int strikes_each_side) {
  if (overrides_.select_chain)
    overrides_.select_chain(underlying, expiry, strikes_each_side);
  else
    base_select_chain(underlying, expiry, strikes_each_side);
}

std::vector<double> ToolMarket::chain_strikes() const {
  return overrides_.chain_strikes ? overrides_.chain_strikes() : base_chain_strikes();
}

std::vector<std::string> ToolMarket::base_underlyings() const {
  return {std::begin(marketdata::WENDREL_UNDERLYINGS), std::end(marketdata::WENDREL_UNDERLYINGS)};
}

std::vector<Date> ToolMarket::expiries(const std::string& underlying) const {
  auto rt = access_.primary();
  if (!rt || !rt->master) return {};
  return rt->master->expiries(underlying, today()).offered();
}

std::optional<Date> ToolMarket::base_default_expiry(const std::string& underlying) const {
  auto rt = access_.primary();
  if (!rt || !rt->master) return std::nullopt;
  const auto list = rt->master->expiries(underlying, today());
  // A monthly-only underlying starts on its first listed monthly expiry. If the master lists none,
  // it falls through to nearest() like the others.
  if (marketdata::is_monthly_only(underlying) && !list.monthly.empty()) return list.monthly.front();
  return list.nearest();
}

std::shared_ptr<marketdata::OptionChain> ToolMarket::ensure_chain() {
  auto rt = access_.primary();
  if (!rt || !rt->master || !rt->feed) return nullptr;
  std::shared_ptr<marketdata::OptionChain> chain, retired;
  {
    std::lock_guard g(chain_mu_);
    if (!chain_ || chain_master_ != rt->master.get() || chain_feed_ != rt->feed.get()) {
      // The old chain is set aside and closed after the lock, so threads calling chain() do not
      // wait for it. The check and the replacement share one lock, so two threads arriving
      // together build one chain between them.
      retired = std::move(chain_);
      chain_ = std::make_shared<marketdata::OptionChain>(rt->master, rt->feed);
      chain_master_ = rt->master.get();
      chain_feed_ = rt->feed.get();
      // The reference follows the engine's clock, so an expired future is never the level.
      std::weak_ptr<const marketdata::ContractMaster> weak = rt->master;
      // The callback captures a copy of the clock and a weak pointer, not this object or the
      // runtime, so it does not depend on their lifetime. It returns the contract by value because
      // the raw pointer leads into the master, which is held here just until m goes.
      chain_->set_reference_for(
          [clock = access_.engine.clock, weak](const std::string& name) -> std::optional<Contract> {
            auto m = weak.lock();
            const Contract* c = m ? m->reference(name, local_date(clock)) : nullptr;
            return c ? std::optional<Contract>(*c) : std::nullopt;
          });
    }
    chain = chain_;
  }
  // A reader may still hold the old chain; it stays valid, its subscriptions are given back now.
  if (retired) retired->close();
  return chain;
}

void ToolMarket::follow_primary() {
  auto rt = access_.primary();
  if (!rt || !rt->master || !rt->feed) return;
  std::shared_ptr<marketdata::OptionChain> old;
  {
    std::lock_guard g(chain_mu_);
    if (!chain_ || (chain_master_ == rt->master.get() && chain_feed_ == rt->feed.get())) return;
    // The lock ends after this copy. It must be free before the selection below, since
    // base_select_chain() takes chain_mu_ again through ensure_chain() and std::mutex is not
    // recursive.
    old = chain_;
  }
  // The choice is read off the old chain first, because ensure_chain() closes that chain and puts
  // one without a selection in its place.
  ChainChoice choice{old->underlying(), old->expiry(), old->each_side(), old->reference()};
  if (choice.expiry) {
    const auto listed = expiries(choice.underlying);
    if (std::find(listed.begin(), listed.end(), *choice.expiry) == listed.end())
      choice.expiry = default_expiry(choice.underlying);
  }
  // An override gets the choice even when it has no underlying or expiry. The base path needs both
  // to select; lacking either, it just moves the chain to the new runtime.
  if (overrides_.follow_primary) {
    overrides_.follow_primary(choice);
  } else if (!choice.underlying.empty() && choice.expiry) {
    base_select_chain(choice.underlying, choice.expiry, choice.each_side);
  } else {
    ensure_chain();
  }
}

void ToolMarket::base_select_chain(const std::string& underlying, std::optional<Date> expiry, int strikes_each_side) {
  auto chain = ensure_chain();
  if (!chain) return;
  chain->select(underlying, expiry, strikes_each_side > 0 ? std::optional<int>(strikes_each_side) : std::nullopt);
  // Marked by hand so that a screen polling chain_dirty() shows the new selection without waiting
  // for a tick.
  mark_chain_dirty();
}

std::shared_ptr<marketdata::OptionChain> ToolMarket::chain() const {
  std::lock_guard g(chain_mu_);
  return chain_;
}

std::optional<marketdata::ChainView> ToolMarket::chain_view() {
  auto chain = this->chain();
  if (!chain) return std::nullopt;
  // Cleared before the view is built, not after: a tick landing while view() runs sets the flag
  // again and leads to another read. Cleared afterwards, that tick's mark would be lost.
  chain_dirty_.store(false, std::memory_order_release);
  return chain->view(engine::clock_now(access_.engine.clock));
}

std::optional<double> ToolMarket::spot() const {
  auto chain = this->chain();
  if (!chain) return std::nullopt;
  auto tick = chain->reference_tick();
  // Written as !(ltp > 0) so that NaN is turned away along with zero and negative prices.
  if (!tick || !(tick->ltp > 0)) return std::nullopt;
  return tick->ltp;
}

std::vector<double> ToolMarket::ladder() const {
  auto chain = this->chain();
  return chain ? chain->ladder() : std::vector<double>{};
}

std::vector<double> ToolMarket::base_chain_strikes() const {
  auto chain = this->chain();
  if (!chain) return {};
  std::vector<double> out;
  for (const auto& row : chain->view(engine::clock_now(access_.engine.clock)).rows) out.push_back(row.strike);
  return out;
}

// ---- market watch and prices ----

void ToolMarket::hold(const AccountRuntime& rt, std::string_view exchange, std::string_view token) {
  // A pair of views, so that the frequent case of an instrument already held is looked up without
  // building strings.
  const std::pair<std::string_view, std::string_view> key{exchange, token};
  {
    std::lock_guard g(held_mu_);
    auto it = held_.find(rt.account_key);
    if (it == held_.end()) it = held_.emplace(rt.account_key, Held{}).first;
    Held& h = it->second;
    // A runtime registered again on a new feed object holds nothing there yet.
    if (h.feed != rt.feed.get()) {
      h.feed = rt.feed.get();
      h.keys.clear();
    }
    // The look-up and the insertion below share one lock, so when two threads ask for the same
    // instrument, one goes on to subscribe and the other returns.
    if (h.keys.find(key) != h.keys.end()) return;
    h.keys.emplace(std::string(exchange), std::string(token));
  }
  // Outside the lock: a subscribe may wait on the broker's stream.
  rt.feed->subscribe({FeedKey{std::string(exchange), std::string(token)}});
}

std::size_t ToolMarket::held_subscriptions() const {
  std::lock_guard g(held_mu_);
  std::size_t n = 0;
  for (const auto& [key, h] : held_) n += h.keys.size();
  return n;
}

std::optional<double> ToolMarket::feed_price(const AccountRuntime& rt, std::string_view exchange,
                                             std::string_view token) {
  if (!rt.feed) return std::nullopt;
  hold(rt, exchange, token);
  return rt.feed->ltp(exchange, token, std::nullopt);
}

// The caller must have checked rt.master, as fill_watch() and underlying_price() do, because a
// miss dereferences it. The lock is held through the master's look-up, so two threads missing the
// same symbol do not both add it.
const Contract* ToolMarket::watch_reference(const AccountRuntime& rt, const std::string& symbol, const Date& day) {
  const std::shared_ptr<const marketdata::ContractMaster>& master = rt.master;
  const auto same = [&](const WatchRef& w) { return master && w.master.lock() == master; };  // not once freed
  std::lock_guard g(watch_mu_);
  for (const auto& w : watch_refs_)
    if (same(w) && w.day == day && w.symbol == symbol) return w.reference;
  // A new master or day makes the older answers useless; the list stays as small as the strip.
  std::erase_if(watch_refs_, [&](const WatchRef& w) { return !same(w) || w.day != day; });
  const Contract* ref = master->reference(symbol, day);
  watch_refs_.push_back({symbol, master, day, ref});
  return ref;
}

void ToolMarket::fill_watch(std::vector<WatchMove>& out, const std::vector<std::string>& symbols, bool with_change) {
  auto rt = access_.primary();
  if (!rt || !rt->master || !rt->feed) return;
  // Time and day are read once per call, so the whole strip is judged at the same moment.
  const double now = epoch_seconds(engine::clock_now(access_.engine.clock));
  const Date day = today();
  auto one = [&](const std::string& symbol) {
    WatchMove m;
    m.symbol = symbol;
    if (const Contract* ref = watch_reference(*rt, symbol, day)) {
      hold(*rt, ref->exchange, ref->token);
      if (auto tick = rt->feed->snapshot(ref->exchange, ref->token)) {
        // A tick without a positive price still sets healthy by its age; the price just stays
        // empty.
        if (tick->ltp > 0) m.price = tick->ltp;
        m.healthy = !tick->is_stale(marketdata::STALE_AFTER_S, now);
        // The change is a difference in price, not a percentage: 105 now against a previous close
        // of 100 gives 5. A zero close is read as not known.
        if (with_change && m.price && tick->prev_close && *tick->prev_close != 0.0 && *m.price != 0.0)
          m.change = *m.price - *tick->prev_close;
      }
    }
    // A symbol without a reference or tick is added too, with no price and healthy false, so
    // callers can match the output to their list by position.
    out.push_back(std::move(m));
  };
  if (symbols.empty()) {
    out.reserve(std::size(WATCH_SYMBOLS));
    for (auto s : WATCH_SYMBOLS) one(std::string(s));
  } else {
    out.reserve(symbols.size());
    for (const auto& s : symbols) one(s);
  }
}

std::vector<WatchMove> ToolMarket::market_watch_moves(const std::vector<std::string>& symbols) {
  std::vector<WatchMove> out;
  fill_watch(out, symbols, true);
  return out;
}

std::vector<WatchMove> ToolMarket::market_watch(const std::vector<std::string>& symbols) {
  std::vector<WatchMove> out;
  fill_watch(out, symbols, false);
  return out;
}

std::optional<double> ToolMarket::underlying_price(const std::string& underlying) {
  if (underlying.empty()) return std::nullopt;
  auto rt = access_.primary();
  if (!rt || !rt->master) return std::nullopt;
  const Contract* ref = watch_reference(*rt, underlying, today());
  if (!ref) return std::nullopt;
  return feed_price(*rt, ref->exchange, ref->token);
}

// Asks the master directly and leaves watch_refs_ alone: that list keeps the answers of one master
// and day, so look-ups on several accounts' masters would push each other out. listed false means
// no reference was found; listed true without a price means there is no feed or no fresh price.
ToolMarket::ReferencePrice ToolMarket::reference_price_on(const AccountRuntime& rt, const std::string& underlying) {
  ReferencePrice out;
  if (underlying.empty() || !rt.master) return out;
  const Contract* ref = rt.master->reference(underlying, today());
  if (!ref) return out;
  out.listed = true;
  if (!rt.feed) return out;
  hold(rt, ref->exchange, ref->token);
  out.price = access_.engine.fresh_price(rt, *ref);
  return out;
}

std::optional<double> ToolMarket::price_of_contract(const Contract& contract) {
  if (contract.token.empty()) return std::nullopt;
  auto rt = access_.primary();
  if (!rt) return std::nullopt;
  return feed_price(*rt, contract.exchange, contract.token);
}

std::optional<double> ToolMarket::close_of_contract(const Contract& contract) const {
  auto rt = access_.primary();
  if (!rt || !rt->feed || contract.token.empty()) return std::nullopt;
  auto tick = rt->feed->snapshot(contract.exchange, contract.token);
  if (!tick || !tick->prev_close || !(*tick->prev_close > 0)) return std::nullopt;
  return *tick->prev_close;
}

// With no accounts the answer is false. One account lacking a runtime, a feed or a connection is
// enough to make it false too.
bool ToolMarket::feeds_ok() const {
  const auto accounts = access_.engine.accounts();
  if (accounts.empty()) return false;
  for (const auto& [key, rt] : accounts)
    if (!rt || !rt->feed || !rt->feed->connected()) return false;
  return true;
}

// ---- sizing ----

std::int64_t ToolMarket::lots_for(const Contract& contract, std::string_view amount_mode, std::optional<double> amount,
                                  std::optional<double> price, std::string_view direction) {
  std::string mode = lower_trimmed(amount_mode);
  if (mode.empty()) mode = "lots";
  const std::int64_t lot = std::max<std::int64_t>(contract.lot_size, 1);
  const double value = finite_or_zero(amount);
  // Another mode is taken as a plain count, cut to a whole number of at least 1, without the
  // lot-size check below.
  if (mode != "lots" && mode != "capital") return whole_at_least_one(value);

  // Outside the equity segment a lot size of 1 or less is taken as not resolved, and sizing stops
  // in both modes. Equities trade in single shares, so 1 is a real lot there.
  if (lot <= 1 && std::string_view(contract.segment()) != "equity") throw EngineError(LOT_SIZE_UNRESOLVED);
  if (mode == "lots") return whole_at_least_one(value);

  const double capital = value;
  // Just the first letter counts, so "sell", "SELL" and "S" are all sales; an empty direction is a
  // purchase.
  const bool sold = !direction.empty() && std::tolower(static_cast<unsigned char>(direction.front())) == 's';
  // Futures in either direction and sold options are sized by margin. Bought options and equities
  // are sized by their price further down.
  if (contract.option_type == "FUT" || (contract.is_option() && sold)) {
    double margin = 0.0;
    try {
      margin = access_.margin_per_lot ? access_.margin_per_lot(contract, direction)
                                      : marketdata::margin_per_lot(contract, direction);
      // A margin of zero, below zero or not finite is raised as the same error a failed
      // calculation gives, so the handler below words both and the division cannot meet a zero.
      if (!std::isfinite(margin) || margin <= 0.0)
        throw marketdata::SpanError("the margin calculator gave no margin for " + contract.trading_symbol + " (" +
                                    std::to_string(margin) + ")");
    } catch (const marketdata::SpanError& e) {
      throw EngineError(std::string("Order not placed: could not get the margin for one lot to size it from your "
                                    "capital -- ") +
                        e.what() + ". Try again, or switch to Lots.");
    }
    // Capital of 300,000 with a margin of 120,000 gives floor(2.5) = 2 lots. Capital of 50,000
    // gives 0, which must be refused before whole_at_least_one() turns it into a lot the capital
    // does not cover.
    const double lots = std::floor(capital / margin);
    if (!(lots > 0))
      throw EngineError("Capital " + grouped_whole(capital) + " is less than the margin for one lot (" +
                        grouped_whole(margin) + ").");
    return whole_at_least_one(lots);
  }

  const double given = finite_or_zero(price);
  // A given price of 0, or one that is not finite, gives way to the primary feed's price.
  const double ltp = given != 0.0 ? given : finite_or_zero(price_of_contract(contract));
  if (!(ltp > 0)) throw EngineError(CAPITAL_NEEDS_PRICE);
  // With a price of 120 and a lot of 50, one lot costs 6,000: capital of 10,000 gives floor(1.67)
  // = 1 lot, and 5,000 gives 0 and is refused.
  const double lots = std::floor(capital / (ltp * static_cast<double>(lot)));
  if (!(lots > 0)) throw EngineError(CAPITAL_TOO_SMALL);
  return whole_at_least_one(lots);
}

}  // namespace velmora::runtime
