#pragma once

// The options terminal's service: the base tool service plus the staging basket, the legs the
// trader taps on the chain, edits in the entries panel and sends with one press of PLACE ORDER,
// and the strategy builder's reads (listed expiries, strikes, contracts, prices, lot sizes) and
// the placement of its legs through the same engine path and in the same order as the basket.
//
// Threads: the GUI thread is the only writer of the legs (staging, the entries panel's editors)
// and takes the copy a placement works from when PLACE ORDER is pressed; `place_basket` runs on a
// worker with that copy, so it never reads a leg the panel may be writing. The basket's list is
// guarded by a lock because the worker removes the placed keys from it at the end; the legs are
// held by shared pointers, so an editor holding a leg that was just removed writes into a leg
// nobody reads any more instead of into freed memory. One placement runs at a time: the legs stay
// staged until it returns, so a second run would send every leg again. The builder's placement
// works on copies of the page's legs only and has its own one-at-a-time flag.

#include "runtime/discretionary_app_service.h"

#include "builder/state.h"
#include "engine/engine_records.h"
#include "engine/model.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::runtime {

// The choices of strikes shown each side of the money on the terminal's chain, in order.
inline constexpr std::array<int, 5> STRIKES_EACH_SIDE = {10, 15, 20, 25, 30};

inline constexpr const char* BASKET_ALREADY_PLACING =
    "The basket is already being placed. Wait for its result before placing it again.";
// A basket's sold legs go to an account only once the broker there has taken its bought legs; this long at most.
inline constexpr double BOUGHT_ANSWER_WAIT_S = engine::FIRST_READ_WAIT_S;
inline constexpr const char* BUILDER_ALREADY_PLACING =
    "The builder's legs are already being placed. Wait for their result before placing them again.";
inline constexpr const char* STOPPED_BY_EXIT_ALL = engine::SQUARE_OFF_BEGUN;
inline constexpr const char* CONTRACT_NOT_IN_MASTER = "That contract is not in the master.";
inline constexpr const char* BUILDER_SOURCE = "wendrel_strategy_builder_v1";
// The builder's strike interval while no account gives a master.
inline constexpr double BUILDER_STEP_WITHOUT_ACCOUNT = 50.0;

// One leg of the basket. The entries panel writes the editable fields (lots onwards) directly.
struct StagedLeg {
  std::string key;  // underlying|expiry|strike|CE or PE
  std::string underlying;
  marketdata::Date expiry{};
  double strike = 0.0;
  std::string option_type;
  marketdata::Contract contract;
  std::int64_t lots = 1;
  // The lots box's text while it does not read as whole lots (then `lots` is not what it shows and
  // the basket is refused naming the leg); none while it reads.
  std::optional<std::string> lots_refused;
  std::string direction = "buy";
  std::string product_type = "MIS";
  std::string order_type = "MARKET";
  std::string limit_price;
  std::string sl;
  std::string sl_unit = "PTS";
  std::string target;
  std::string target_unit = "PTS";

  // "NIFTY 24500 CE BUY": what the page's placement messages quote.
  std::string label() const;
};

// What happened to one leg of a placement: a staged leg of the basket or a leg of the builder.
template <class Leg>
struct LegResultOf {
  Leg leg;
  bool ok = false;                            // every account accepted it
  std::string message;                        // the first refusing account's message, or the error's text
  std::vector<engine::PlaceResult> accounts;  // empty when the leg never reached the engine
};
using LegResult = LegResultOf<StagedLeg>;
using BuilderLegResult = LegResultOf<builder::BuilderLeg>;

// The strike in the shortest general form with at most 6 significant digits: 24500, 24512.5.
std::string strike_text(double strike);
std::string staged_key(const std::string& underlying, const marketdata::Date& expiry, double strike,
                       const std::string& option_type);
// The engine's unit of a typed stop or target's unit word: "PTS", "%", "MTM", "ABS"; anything else
// is points.
std::string basket_unit(std::string_view word);
// What the engine is asked to enter for a staged leg. Every typed figure is read leniently.
engine::EntryIntent entry_intent(const StagedLeg& leg);

// Orders are read strictly where the analysis reads leniently: a LIMIT leg's typed price, its SL
// and its target must each be empty or a number, or nothing of the sheet may be sent. Gives the
// notice naming the first leg and field that is neither (`Not placed: 24100 CE: SL "1O0" is not a
// number.`), none when every leg can go.
std::optional<std::string> builder_order_refusal(const std::vector<builder::BuilderLeg>& legs);
// What the engine is asked to enter for a builder leg on its listed contract: a staged leg's entry
// with the leg's side, a price only for a LIMIT leg whose price was typed, and the builder's tag.
engine::EntryIntent builder_intent(const std::string& underlying, const builder::BuilderLeg& leg,
                                   const marketdata::Contract& contract);

class WendrelService : public DiscretionaryAppService {
  Q_OBJECT
 public:
  static constexpr const char* APP_TYPE = "wendrel";
  explicit WendrelService(ToolContext ctx, ServiceHooks hooks = {}, QObject* parent = nullptr);

  // ---- the basket (GUI thread) ----
  // Adds or updates the leg at that strike and type of the chain's underlying and expiry; a leg
  // already there takes the new direction and lots and keeps the rest. None, and nothing emitted,
  // without a chain, with a chain without an expiry, for a strike not listed, an option type other
  // than "CE"/"PE" or a direction other than "buy"/"sell".
  std::shared_ptr<StagedLeg> stage(double strike, const std::string& option_type, const std::string& direction,
                                   std::int64_t lots = 1);
  void unstage(const std::string& key);
  void clear_staged();
  // The staged leg at that strike and type of the chain's current underlying and expiry.
  std::shared_ptr<StagedLeg> staged_at(double strike, const std::string& option_type);
  // The legs themselves, in staging order, for the entries panel's editors.
  std::vector<std::shared_ptr<StagedLeg>> staged() const;
  // The legs' values as they stand, taken when PLACE ORDER is pressed; what `place_basket` sends.
  std::vector<StagedLeg> basket_copy() const;

  // ---- placement (a worker) ----
  // Blocking: sends the copied legs, every BUY leg before the first SELL leg, each to the entry's
  // accounts in the current book, then removes the keys that reached the engine from the basket. The
  // SELL legs go to an account once the broker there has taken its BUY legs (read at the broker as
  // working or filled; bounded wait); an account where a BUY leg was refused, at once or at its first
  // read, or is still not taken, gets none of them, and their results say why.
  // Refusals come back in the results; only a second call while one runs raises (at once, sending
  // nothing).
  // `square_offs_seen`: the engine's count of the book's square-offs when the trader pressed (read at
  // the start when none is given); once an Exit All of the book begins after it, no further leg goes.
  // `scope`: the book and the accounts at the press (read at the start when none is given); every
  // leg goes to them, whatever is ticked or chosen while the legs go out.
  std::vector<LegResult> place_basket(const std::vector<StagedLeg>& legs,
                                      std::optional<std::uint64_t> square_offs_seen = std::nullopt,
                                      const std::optional<OrderScope>& scope = std::nullopt);
  bool placing() const { return placing_.load(); }
  // How long the basket's sold legs wait for the broker's answer to the bought legs of their account.
  double bought_answer_wait_s = BOUGHT_ANSWER_WAIT_S;

  // ---- the strategy builder's reads (GUI thread) ----
  // From the primary account's master and feed; the stated empty answer without an account. A
  // price read subscribes its instrument once and holds it; later reads are table lookups.
  // Every listed expiry from the engine clock's day on, far months included, ascending.
  std::vector<marketdata::Date> builder_expiries(const std::string& underlying);
  // The listed strikes of that expiry that have both a CE and a PE, ascending.
  std::vector<double> builder_ladder(const std::string& underlying, const marketdata::Date& expiry);
  double builder_step(const std::string& underlying, const marketdata::Date& expiry);
  // The listed option ("CE" or "PE" only), as a copy that outlives a change of primary account.
  std::optional<marketdata::Contract> builder_contract(const std::string& underlying, const marketdata::Date& expiry,
                                                       double strike, const std::string& right);
  // The last price above 0 on the primary feed; none until a tick arrives.
  std::optional<double> builder_price(const marketdata::Contract& contract);
  // The last price of the underlying's reference (index spot, or for MCX the nearest future).
  std::optional<double> builder_spot(const std::string& underlying);
  // The master's lot size for that expiry; 0 when none is listed.
  std::int64_t builder_lot_size(const std::string& underlying, const marketdata::Date& expiry);

  // ---- the strategy builder's placement (a worker) ----
  // Blocking: sends copies of the builder's legs, every BUY leg before the first SELL leg, each on
  // its own expiry to the entry's accounts in the current book. Never raises: a leg whose contract
  // is not listed, or that the engine refuses before the fan-out, is refused alone; a typed figure
  // that is not a number, or a second call while one runs, refuses every leg and sends nothing.
  // The builder's sheet is the page's; nothing here changes it or emits.
  std::vector<BuilderLegResult> place_builder_legs(const std::string& underlying,
                                                   const std::vector<builder::BuilderLeg>& legs,
                                                   std::optional<std::uint64_t> square_offs_seen = std::nullopt,
                                                   const std::optional<OrderScope>& scope = std::nullopt);
  bool placing_builder_legs() const { return builder_placing_.load(); }

 private:
  void emit_staged();

  mutable std::mutex basket_mu_;  // leaf: guards the list, not the legs' fields
  std::vector<std::shared_ptr<StagedLeg>> staged_;
  std::atomic<bool> placing_{false};
  std::atomic<bool> builder_placing_{false};
};

}  // namespace velmora::runtime
