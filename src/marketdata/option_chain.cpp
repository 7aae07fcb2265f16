#include "marketdata/option_chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "marketdata/vocabulary.h"

namespace velmora::marketdata {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double epoch_of(const SysTime& t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

bool same_strike(double a, double b) { return strike_key(a) == strike_key(b); }

FeedKey key_of(const Contract& c) { return {c.exchange, c.token}; }

// Index of the ladder strike nearest `strike`, the first of two equally near.
std::size_t nearest_index(const std::vector<double>& ladder, double strike) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < ladder.size(); ++i)
    if (std::abs(ladder[i] - strike) < std::abs(ladder[best] - strike)) best = i;
  return best;
}

}  // namespace

std::optional<double> Quote::ltp() const {
  if (tick && tick->ltp > 0) return tick->ltp;
  return std::nullopt;
}

bool Quote::stale(std::optional<double> now) const { return !tick || tick->is_stale(STALE_AFTER_S, now); }

OptionChain::OptionChain(std::shared_ptr<const ContractMaster> master, std::shared_ptr<FeedService> feed, Clock clock)
    : master_(std::move(master)), feed_(std::move(feed)), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {
  const ContractMaster* m = master_.get();
  reference_for_ = [m](const std::string& underlying) -> std::optional<Contract> {
    if (const Contract* c = m->reference(underlying)) return *c;
    return std::nullopt;
  };
}

OptionChain::~OptionChain() { close(); }

void OptionChain::refresh_series_locked() {
  if (expiry_) {
    ladder_ = master_->ladder(underlying_, *expiry_);
    step_ = master_->strike_step(underlying_, *expiry_);
  } else {
    ladder_.clear();
    step_ = NO_EXPIRY_STEP;
  }
  lot_size_ = master_->lot_size(underlying_, expiry_);
}

void OptionChain::select(const std::string& underlying, std::optional<Date> expiry,
                         std::optional<int> strikes_per_side) {
  ReferenceFor chooser;
  {
    std::lock_guard lock(mu_);
    chooser = reference_for_;
  }
  // The owner's chooser runs without our lock, so it may itself ask the chain.
  std::optional<Contract> ref = chooser ? chooser(underlying) : std::nullopt;
  std::lock_guard lock(mu_);
  if (strikes_per_side && *strikes_per_side > 0) each_side_ = *strikes_per_side;
  if (underlying != underlying_ || expiry != expiry_) {
    locked_.reset();
    guessed_ = false;
    last_rebuild_.reset();
    underlying_ = underlying;
    expiry_ = expiry;
    refresh_series_locked();
  }
  swap_reference_locked(std::move(ref));
  rebuild_locked(true, reference_tick_locked());
}

void OptionChain::set_reference(std::optional<Contract> reference) {
  std::lock_guard lock(mu_);
  swap_reference_locked(std::move(reference));
  rebuild_locked(true, reference_tick_locked());
}

void OptionChain::swap_reference_locked(std::optional<Contract> next) {
  if (!reference_ && !next) return;
  if (reference_ && next && reference_->exchange == next->exchange && reference_->token == next->token) return;
  if (reference_) feed_->unsubscribe({key_of(*reference_)});
  locked_.reset();
  guessed_ = false;
  reference_ = std::move(next);
  if (reference_) feed_->subscribe({key_of(*reference_)});
}

void OptionChain::close() {
  std::lock_guard lock(mu_);
  if (!subscribed_.empty()) feed_->unsubscribe(subscribed_);
  if (reference_) feed_->unsubscribe({key_of(*reference_)});
  subscribed_.clear();
  window_.reset();
  reference_.reset();
  locked_.reset();
  guessed_ = false;
}

void OptionChain::set_underlying(const std::string& underlying) {
  std::lock_guard lock(mu_);
  underlying_ = underlying;
  refresh_series_locked();
}

void OptionChain::set_expiry(std::optional<Date> expiry) {
  std::lock_guard lock(mu_);
  expiry_ = expiry;
  refresh_series_locked();
}

void OptionChain::set_equity_exchange(std::string exchange) {
  std::lock_guard lock(mu_);
  equity_exchange_ = std::move(exchange);
}

void OptionChain::set_reference_for(ReferenceFor chooser) {
  std::lock_guard lock(mu_);
  reference_for_ = std::move(chooser);
}

std::string OptionChain::underlying() const {
  std::lock_guard lock(mu_);
  return underlying_;
}

std::optional<Date> OptionChain::expiry() const {
  std::lock_guard lock(mu_);
  return expiry_;
}

int OptionChain::each_side() const {
  std::lock_guard lock(mu_);
  return each_side_;
}

std::optional<Contract> OptionChain::reference() const {
  std::lock_guard lock(mu_);
  return reference_;
}

std::optional<Tick> OptionChain::reference_tick_locked() const {
  if (!reference_) return std::nullopt;
  return feed_->snapshot(reference_->exchange, reference_->token);
}

std::optional<Tick> OptionChain::reference_tick() const {
  std::lock_guard lock(mu_);
  return reference_tick_locked();
}

double OptionChain::step() const {
  std::lock_guard lock(mu_);
  return step_;
}

std::optional<double> OptionChain::live_atm_locked(const std::optional<Tick>& ref) const {
  if (!ref || !(ref->ltp > 0) || !(step_ > 0)) return std::nullopt;
  // nearbyint rounds halves to even under the default rounding mode.
  return std::nearbyint(ref->ltp / step_) * step_;
}

std::optional<double> OptionChain::live_atm() const {
  std::lock_guard lock(mu_);
  return live_atm_locked(reference_tick_locked());
}

std::vector<double> OptionChain::ladder() const {
  std::lock_guard lock(mu_);
  return ladder_;
}

void OptionChain::rebuild_locked(bool force, const std::optional<Tick>& ref) {
  std::optional<double> fresh = live_atm_locked(ref);
  bool guessed = false;
  if (!fresh && !locked_) {
    if (ladder_.empty()) return;
    fresh = ladder_[ladder_.size() / 2];  // the upper middle of an even count
    guessed = true;
  }
  const bool equal = fresh && locked_ && same_strike(*fresh, *locked_);
  if (!force && equal) return;
  const bool first_real = guessed_ && fresh && !guessed;
  const double now = clock_();
  if (!force && !first_real && locked_ && last_rebuild_ && now - *last_rebuild_ < ATM_REBUILD_THROTTLE_S) return;
  if (fresh) {
    locked_ = fresh;
    guessed_ = guessed;
  }
  last_rebuild_ = now;
  if (ladder_.empty() || !locked_) return;

  const std::size_t at = nearest_index(ladder_, *locked_);
  const std::size_t each = static_cast<std::size_t>(std::max(0, each_side_));
  const std::size_t first = at > each ? at - each : 0;
  const std::size_t last = std::min(ladder_.size() - 1, at + each);
  auto window = std::make_shared<Window>();
  window->reserve(last - first + 1);
  std::vector<FeedKey> keys;
  keys.reserve(2 * (last - first + 1));
  for (std::size_t i = first; i <= last; ++i) {
    const double k = ladder_[i];
    const Contract* ce = master_->contract(underlying_, expiry_, k, "CE");
    const Contract* pe = master_->contract(underlying_, expiry_, k, "PE");
    if (ce) keys.push_back(key_of(*ce));
    if (pe) keys.push_back(key_of(*pe));
    window->push_back({k, ce, pe});
  }
  if (keys != subscribed_) {
    std::vector<FeedKey> old_sorted = subscribed_, new_sorted = keys, gone, added;
    std::sort(old_sorted.begin(), old_sorted.end());
    std::sort(new_sorted.begin(), new_sorted.end());
    std::set_difference(old_sorted.begin(), old_sorted.end(), new_sorted.begin(), new_sorted.end(),
                        std::back_inserter(gone));
    std::set_difference(new_sorted.begin(), new_sorted.end(), old_sorted.begin(), old_sorted.end(),
                        std::back_inserter(added));
    if (!gone.empty()) feed_->unsubscribe(gone);
    if (!added.empty()) feed_->subscribe(added);
    subscribed_ = std::move(keys);
  }
  window_ = std::move(window);
}

ChainView OptionChain::view(std::optional<SysTime> now) {
  ChainView v;
  std::shared_ptr<const Window> window;
  std::optional<Tick> ref;
  {
    std::lock_guard lock(mu_);
    ref = reference_tick_locked();
    rebuild_locked(false, ref);
    window = window_;
    v.underlying = underlying_;
    v.expiry = expiry_;
    v.atm = locked_;
    v.step = step_;
    v.lot_size = lot_size_;
  }
  v.master = master_;
  const std::optional<double> now_s = now ? std::optional<double>(epoch_of(*now)) : std::nullopt;
  if (ref && ref->ltp > 0) v.reference = ref->ltp;
  v.reference_stale = !ref || ref->is_stale(STALE_AFTER_S, now_s);
  if (!window) return v;

  // Once per view: the time to expiry is the same for every strike.
  const double years = v.expiry ? years_to_expiry(*v.expiry, now) : 0.0;
  auto quote = [&](const Contract* c, bool call) -> std::optional<Quote> {
    if (!c) return std::nullopt;
    Quote q;
    q.contract = c;
    q.tick = feed_->snapshot(c->exchange, c->token);
    if (q.tick && q.tick->ltp > 0 && v.reference && v.expiry)
      q.greeks = greeks_at(q.tick->ltp, *v.reference, c->strike, years, call);
    return q;
  };
  v.rows.reserve(window->size());
  bool flagged = false;
  for (const Slot& s : *window) {
    ChainRow row;
    row.strike = s.strike;
    row.ce = quote(s.ce, true);
    row.pe = quote(s.pe, false);
    row.is_atm = v.atm && same_strike(*v.atm, s.strike);
    flagged = flagged || row.is_atm;
    v.rows.push_back(std::move(row));
  }
  // A locked strike between window strikes (an odd step): flag the nearest, the lower on a tie.
  if (v.atm && !flagged && !v.rows.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.rows.size(); ++i)
      if (std::abs(v.rows[i].strike - *v.atm) < std::abs(v.rows[best].strike - *v.atm)) best = i;
    v.rows[best].is_atm = true;
  }
  return v;
}

const Contract* OptionChain::contract(double strike, std::string_view side) const {
  std::lock_guard lock(mu_);
  const std::string s = upper_trim(side);
  if (s == "FUT") return master_->future(underlying_, expiry_);
  if (s == "EQ") return master_->equity(underlying_, equity_exchange_);
  if (!expiry_) return nullptr;
  return master_->contract(underlying_, expiry_, strike, s);
}

}  // namespace velmora::marketdata
