#pragma once

// The market side of a tool service: the underlyings and expiries it offers, its one live option
// chain, the market-watch strip, price reads of contracts and underlyings, and the sizing of an
// entry from lots or from capital. Everything reads the primary account's master and feed.
//
// Threads: the screens call the reads on the GUI thread while feed threads mark the chain dirty and
// workers size orders. No read here reaches a broker or the margin calculator; only `lots_for`
// may wait, on the calculator, when it sizes a future or a sold option from capital. The current
// chain is swapped whole under a lock and read as a copy; the held subscriptions are locked.

#include "runtime/tool_access.h"

#include "marketdata/contract.h"
#include "marketdata/option_chain.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::runtime {

inline constexpr std::string_view WATCH_SYMBOLS[] = {"NIFTY", "SENSEX", "BANKNIFTY", "CRUDEOIL"};

inline constexpr const char* LOT_SIZE_UNRESOLVED =
    "Could not resolve the contract lot size for this strike. Please turn the Option Chain ON (or reselect the "
    "strike) and try again.";
inline constexpr const char* CAPITAL_NEEDS_PRICE = "A valid LTP or price is required for capital mode sizing";
inline constexpr const char* CAPITAL_TOO_SMALL = "Capital amount is too small for one lot at current price";

// One symbol of the market-watch strip. The change is against the previous close.
struct WatchMove {
  std::string symbol;
  std::optional<double> price;
  bool healthy = false;
  std::optional<double> change;
};

// What a chain shows, as the tool chose it: kept when the chain moves to another runtime.
struct ChainChoice {
  std::string underlying;
  std::optional<marketdata::Date> expiry;  // none: an instrument without options (a future, an equity)
  int each_side = 0;
  std::optional<marketdata::Contract> reference;
};

class ToolMarket {
 public:
  // What a tool puts in place of four base reads; an empty member keeps the base behaviour.
  // Installed by the tool's service before any screen or worker uses the market, cleared by it
  // before it goes.
  struct Overrides {
    std::function<std::vector<std::string>()> underlyings;
    std::function<std::optional<marketdata::Date>(const std::string&)> default_expiry;
    std::function<void(const std::string&, std::optional<marketdata::Date>, int)> select_chain;
    std::function<std::vector<double>()> chain_strikes;
    // Makes the selection again on the primary runtime (`follow_primary`); the base selects the
    // chain's underlying, expiry and width anew.
    std::function<void(const ChainChoice&)> follow_primary;
  };

  explicit ToolMarket(ToolAccess access);
  ~ToolMarket();
  ToolMarket(const ToolMarket&) = delete;
  ToolMarket& operator=(const ToolMarket&) = delete;

  // ---- underlyings, expiries and the chain ----
  std::vector<std::string> underlyings() const;
  std::vector<marketdata::Date> expiries(const std::string& underlying) const;
  std::optional<marketdata::Date> default_expiry(const std::string& underlying) const;
  // Points the chain at an underlying and expiry (0 strikes keeps the chain's count); a chain on
  // another master or feed than the primary's is closed and replaced. Nothing without a runtime.
  void select_chain(const std::string& underlying, std::optional<marketdata::Date> expiry, int strikes_each_side = 0);
  // Clears the dirty flag and gives the chain's view; none without a chain.
  std::optional<marketdata::ChainView> chain_view();
  std::optional<double> spot() const;
  std::vector<double> ladder() const;
  // The strikes of the view's rows; leaves the dirty flag alone.
  std::vector<double> chain_strikes() const;
  std::shared_ptr<marketdata::OptionChain> chain() const;

  void set_overrides(Overrides overrides) { overrides_ = std::move(overrides); }
  // The base behaviour of the overridable reads, for an override to fall back on.
  std::vector<std::string> base_underlyings() const;
  std::optional<marketdata::Date> base_default_expiry(const std::string& underlying) const;
  void base_select_chain(const std::string& underlying, std::optional<marketdata::Date> expiry, int strikes_each_side);
  std::vector<double> base_chain_strikes() const;
  // The chain on the primary runtime's master and feed, made (the old one closed) when there is
  // none or it stands on another runtime; null without a runtime. Selects nothing.
  std::shared_ptr<marketdata::OptionChain> ensure_chain();
  // A chain stands on one runtime's master and feed: its contracts' tokens are that broker's, and
  // another broker's feed does not know them. When the primary runtime is no longer the chain's
  // (the ticked accounts or the registrations changed), the same choice is made again on it, so
  // every price of the tool (chain, ticket) is asked of the feed whose master listed the contract.
  // An expiry the new master does not list gives way to its default. Nothing without a chain.
  void follow_primary();
  // The engine clock's local calendar day.
  marketdata::Date today() const;

  // Set by every tick of a feed the service registered; one store, safe on feed threads.
  void mark_chain_dirty() { chain_dirty_.store(true, std::memory_order_release); }
  bool chain_dirty() const { return chain_dirty_.load(std::memory_order_acquire); }

  // ---- market watch and prices ----
  // One entry per symbol in the given order (WATCH_SYMBOLS when empty); empty without a runtime.
  std::vector<WatchMove> market_watch_moves(const std::vector<std::string>& symbols = {});
  // The same without the change.
  std::vector<WatchMove> market_watch(const std::vector<std::string>& symbols = {});
  std::optional<double> underlying_price(const std::string& underlying);
  std::optional<double> price_of_contract(const marketdata::Contract& contract);
  // Display only; subscribes nothing.
  std::optional<double> close_of_contract(const marketdata::Contract& contract) const;
  bool feeds_ok() const;
  // How many instruments this service holds subscribed for its own reads.
  std::size_t held_subscriptions() const;

  // One account's read of an underlying's reference (the index, or for MCX the nearest future) in
  // that runtime's own master on the engine clock's day: whether the master lists one, and its
  // fresh price on that runtime's feed. The reference is subscribed there once and held.
  struct ReferencePrice {
    bool listed = false;
    std::optional<double> price;
  };
  ReferencePrice reference_price_on(const engine::AccountRuntime& rt, const std::string& underlying);

  // ---- sizing ----
  // Whole lots of at least 1, or EngineError with the sentence to show. May wait on the margin
  // calculator (up to its time-out) for a future or a sold option in capital mode.
  std::int64_t lots_for(const marketdata::Contract& contract, std::string_view amount_mode,
                        std::optional<double> amount, std::optional<double> price = std::nullopt,
                        std::string_view direction = "buy");

 private:
  struct Held;
  struct WatchRef;

  // Subscribes the instrument on the runtime's feed unless this service holds it there already.
  void hold(const engine::AccountRuntime& rt, std::string_view exchange, std::string_view token);
  const marketdata::Contract* watch_reference(const engine::AccountRuntime& rt, const std::string& symbol,
                                              const marketdata::Date& day);
  std::optional<double> feed_price(const engine::AccountRuntime& rt, std::string_view exchange, std::string_view token);
  void fill_watch(std::vector<WatchMove>& out, const std::vector<std::string>& symbols, bool with_change);

  ToolAccess access_;
  Overrides overrides_;
  std::atomic<bool> chain_dirty_{false};

  mutable std::mutex chain_mu_;  // leaf: guards the pointer only
  std::shared_ptr<marketdata::OptionChain> chain_;
  // What the chain stands on, compared by identity only.
  const void* chain_master_ = nullptr;
  const void* chain_feed_ = nullptr;

  mutable std::mutex held_mu_;                     // leaf
  std::map<std::string, Held, std::less<>> held_;  // by account key

  mutable std::mutex watch_mu_;  // leaf
  std::vector<WatchRef> watch_refs_;
};

// 182345.67 -> "182,346": rounded to a whole number, commas between groups of three digits.
std::string grouped_whole(double value);

}  // namespace velmora::runtime
