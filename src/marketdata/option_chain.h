#pragma once

// One live option chain of one underlying and expiry over a broker's contract master and an
// account's feed: it follows a reference instrument, locks an at-the-money strike, keeps a window
// of strikes around it subscribed and builds views of quotes with greeks on demand.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/contract.h"
#include "marketdata/greeks.h"
#include "marketdata/tick.h"

namespace velmora::marketdata {

class ContractMaster;
class FeedService;

// The least time between two unforced window rebuilds.
inline constexpr double ATM_REBUILD_THROTTLE_S = 15.0;
inline constexpr int DEFAULT_EACH_SIDE = 10;
// Strike step of a chain without an expiry.
inline constexpr double NO_EXPIRY_STEP = 50.0;

struct Quote {
  const Contract* contract = nullptr;  // the master's own; valid while the view holds the master
  std::optional<Tick> tick;
  std::optional<Greeks> greeks;

  // The last price when above 0.
  std::optional<double> ltp() const;
  // No tick, or a tick stale by its own rule (epoch seconds `now`, the clock's when absent).
  bool stale(std::optional<double> now = std::nullopt) const;
};

struct ChainRow {
  double strike = 0.0;
  std::optional<Quote> ce;
  std::optional<Quote> pe;
  bool is_atm = false;
};

struct ChainView {
  std::string underlying;
  std::optional<Date> expiry;
  std::optional<double> reference;  // the reference's last price
  bool reference_stale = true;
  std::optional<double> atm;  // the locked strike
  double step = NO_EXPIRY_STEP;
  std::int64_t lot_size = 0;
  std::vector<ChainRow> rows;                    // ascending strikes
  std::shared_ptr<const ContractMaster> master;  // keeps the rows' contracts alive
};

// Driven from screens and workers at once: one mutex guards the selection, the locked strike, the
// window and the held subscriptions. Locks go chain then feed, never the other way.
class OptionChain {
 public:
  // Names the reference contract of an underlying. Called without the chain's lock held.
  using ReferenceFor = std::function<std::optional<Contract>(const std::string& underlying)>;
  // Monotonic seconds, for the rebuild throttle.
  using Clock = std::function<double()>;

  // The chain shares, but never manages, the master and the feed.
  OptionChain(std::shared_ptr<const ContractMaster> master, std::shared_ptr<FeedService> feed, Clock clock = {});
  // Returns whatever the chain still holds on the feed.
  ~OptionChain();
  OptionChain(const OptionChain&) = delete;
  OptionChain& operator=(const OptionChain&) = delete;

  // Points the chain at an underlying and expiry; a given positive `strikes_per_side` replaces
  // `each_side`. A new pair releases the locked strike. Takes the reference from `reference_for`
  // and rebuilds by force.
  void select(const std::string& underlying, std::optional<Date> expiry,
              std::optional<int> strikes_per_side = std::nullopt);
  // Another reference instrument (or none); rebuilds by force.
  void set_reference(std::optional<Contract> reference);
  // Releases the window's and the reference's subscriptions and forgets both.
  void close();

  // Direct settings for an owner that then calls set_reference.
  void set_underlying(const std::string& underlying);
  void set_expiry(std::optional<Date> expiry);
  void set_equity_exchange(std::string exchange);
  void set_reference_for(ReferenceFor chooser);

  std::string underlying() const;
  std::optional<Date> expiry() const;
  int each_side() const;
  std::optional<Contract> reference() const;

  std::optional<Tick> reference_tick() const;
  double step() const;
  // The at-the-money strike of the reference's current price (halves to the even multiple).
  std::optional<double> live_atm() const;
  std::vector<double> ladder() const;
  // Rebuilds the window unforced, then quotes every window strike; greeks at `now` (the clock's).
  ChainView view(std::optional<SysTime> now = std::nullopt);
  // "FUT" (any case): the future of the chain's expiry, or the nearest one without an expiry; "EQ":
  // the equity on the equity exchange; else the option of this expiry and strike.
  const Contract* contract(double strike, std::string_view side) const;

 private:
  struct Slot {
    double strike;
    const Contract* ce;
    const Contract* pe;
  };
  using Window = std::vector<Slot>;

  void refresh_series_locked();
  void swap_reference_locked(std::optional<Contract> next);
  std::optional<Tick> reference_tick_locked() const;
  std::optional<double> live_atm_locked(const std::optional<Tick>& ref) const;
  void rebuild_locked(bool force, const std::optional<Tick>& ref);

  const std::shared_ptr<const ContractMaster> master_;
  const std::shared_ptr<FeedService> feed_;
  const Clock clock_;

  mutable std::mutex mu_;
  std::string underlying_;
  std::optional<Date> expiry_;
  int each_side_ = DEFAULT_EACH_SIDE;
  std::string equity_exchange_;
  ReferenceFor reference_for_;
  std::optional<Contract> reference_;
  std::optional<double> locked_;
  bool guessed_ = false;
  std::optional<double> last_rebuild_;
  std::vector<FeedKey> subscribed_;
  std::shared_ptr<const Window> window_;  // replaced whole, so a view reads it outside the lock
  // Of the selected underlying and expiry, read from the immutable master once per selection.
  std::vector<double> ladder_;
  double step_ = NO_EXPIRY_STEP;
  std::int64_t lot_size_ = 0;
};

}  // namespace velmora::marketdata
