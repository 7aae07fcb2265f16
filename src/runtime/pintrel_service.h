#pragma once

// The scalping tool's service: the shared tool service with the scalper's segment, strike view and
// labelling, per-symbol expiry and price reference, the remembered ticket, the armed targets a key
// press trades, the scalp and normal entries and the rung-keeping CE/PE flip.
//
// Threads: settings, arming and reads run on the GUI thread; `scalp`, `place_normal` and `flip`
// block on brokers and run on the screens' workers. The armed targets are locked and an entry takes
// its target once at its start, so a re-arm during a press never mixes two contracts. Every setting
// is written through the engine's locked read-modify-write of the settings document, so a setter
// and the engine's new-day reset never lose each other's fields; what the screens type is held and
// written once the typing pauses.

#include "runtime/discretionary_app_service.h"
#include "runtime/scalper_rungs.h"

#include "engine/engine_records.h"
#include "engine/model.h"
#include "marketdata/contract.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::marketdata {
class ContractMaster;
class OptionChain;
}  // namespace velmora::marketdata

namespace velmora::runtime {

struct ChainChoice;

inline constexpr const char* SCALP_SOURCE = "pintrel_scalp_v1";
inline constexpr const char* NORMAL_SOURCE = "pintrel_normal_v1";
inline constexpr const char* SELECT_STRIKE_FIRST = "Select a strike first.";
inline constexpr const char* CONTRACT_NOT_AVAILABLE = "That contract is not available.";
// The most orders one entry may take at the freeze limit; a larger size is refused before sending.
inline constexpr std::int64_t MAX_ENTRY_ORDERS = 100;

// The ticket's fields exactly as typed: an empty box and a box holding 0 stay different.
struct ScalpForm {
  std::string amount = "1";
  bool capital = false;
  std::string target;
  std::string target_unit = "PTS";
  std::string sl;
  std::string sl_unit = "PTS";
  bool tsl_on = false;
  std::string tsl_x;
  std::string tsl_y;
  std::string tsl_unit = "PTS";
  bool t2c_on = false;
  std::string t2c;
  std::string t2c_unit = "PTS";
  std::string sl_l_diff;
  std::string sl_l_diff_unit = "PERCENT";
  std::string product_type = "MIS";

  // The first refusal, as shown to the trader, or none.
  std::optional<std::string> problem() const;
  engine::RuntimeControls controls() const;

  bool operator==(const ScalpForm&) const = default;
};

// A level change as the ledger holds it after the engine's work, with each parked order the broker
// would not move to the new level (its leg, kind and the broker's sentence).
struct LevelChange {
  engine::Trade leg;
  std::vector<engine::ParkedRefusal> refused;
};

// What a press on one side trades, resolved and subscribed before the press.
struct ScalpTarget {
  std::string underlying;
  std::string option_type;  // CE, PE, FUT or EQ
  double strike = 0.0;
  marketdata::Contract contract;
};

class PintrelService : public DiscretionaryAppService {
  Q_OBJECT
 public:
  static constexpr const char* APP_TYPE = "pintrel";

  explicit PintrelService(ToolContext ctx, ServiceHooks hooks = {}, QObject* parent = nullptr);
  ~PintrelService() override;

  const std::vector<std::string>& UNDERLYINGS() const override;
  bool sounds() const { return true; }
  // The scalper marks no order not placed: its advice is what its TradeBook can do.
  static constexpr const char* UNCONFIRMED_ADVICE =
      " If it stays unconfirmed, check the broker's order book; a position you closed there is recorded with "
      "Manually Closed in the TradeBook.";
  const char* unconfirmed_advice() const override { return UNCONFIRMED_ADVICE; }

  // ---- segment ----
  std::string segment() const;
  void set_segment(const std::string& segment);
  std::vector<std::string> underlyings() const;
  std::vector<std::string> equity_names(const std::string& exchange) const;
  bool is_option_segment() const;
  std::vector<std::string> instrument_kinds() const;
  std::vector<double> chain_strikes() const;
  std::vector<std::string> global_underlyings() const;

  // ---- strike view and labels ----
  int strike_view() const;
  void set_strike_view(int count);
  std::string strike_label_mode() const;
  void set_strike_label_mode(const std::string& code);

  // ---- the chain ----
  void select_chain(const std::string& underlying, std::optional<marketdata::Date> expiry, int strikes_each_side);
  void select_instrument(const std::string& underlying, const std::optional<std::string>& exchange = std::nullopt);

  // ---- expiry of the strikes ----
  std::string strikes_expiry(const std::string& underlying) const;
  void set_strikes_expiry(const std::string& underlying, const std::string& expiry);
  std::optional<marketdata::Date> default_expiry(const std::string& underlying) const;

  // ---- price reference ----
  std::string underlying_reference(const std::string& underlying) const;
  void set_underlying_reference(const std::string& underlying, const std::string& code);
  std::optional<marketdata::Contract> reference_contract(const std::string& underlying) const;
  // ("FUT", "FUT2" or "FUT3", that future's last price) for an index priced off a future.
  std::pair<std::string, std::optional<double>> index_reference(const std::string& symbol);

  // ---- remembered ticket ----
  bool capital_mode() const;
  std::string amount() const;
  void set_capital_mode(bool capital);
  void set_amount(const std::string& text, std::optional<bool> capital = std::nullopt);
  ScalpForm trade_defaults() const;
  void save_trade_defaults(const ScalpForm& form);
  // The same two as the screens make them, key by key or entry by entry: read back at once,
  // written once the typing pauses (300 ms), with the next other setting, or at close.
  void type_amount(const std::string& text);
  void keep_trade_defaults(const ScalpForm& form);

  // ---- arming and entries ----
  // The contract a press of `kind` at `strike` would trade, subscribed, without arming it: a screen
  // that keeps its own strike hands this to its worker, so no other screen's arming can change it.
  std::optional<ScalpTarget> resolve(const std::string& kind, double strike = 0.0) const;
  std::optional<ScalpTarget> arm(const std::string& kind, double strike = 0.0);
  void disarm(const std::string& kind);
  std::optional<ScalpTarget> armed(const std::string& kind) const;
  std::optional<double> resolve_strike(const std::string& text, const std::string& option_type) const;
  double strike_step(const std::string& underlying) const;
  // Trades the side's armed target as it is at the call: for callers on the thread that arms.
  std::vector<engine::PlaceResult> scalp(const std::string& kind, const std::string& direction, double lots = 1,
                                         const std::optional<ScalpForm>& form = std::nullopt);
  // Trades exactly `target`, resolved when the key was pressed: what the screens' workers call. The
  // book and accounts are the press's `scope` (order_scope() at the press); read now without one.
  std::vector<engine::PlaceResult> scalp(const ScalpTarget& target, const std::string& direction, double lots = 1,
                                         const std::optional<ScalpForm>& form = std::nullopt,
                                         const std::optional<OrderScope>& scope = std::nullopt);
  std::vector<engine::PlaceResult> place_normal(const std::string& kind, double strike, const std::string& direction,
                                                double lots, const std::string& order_type = "MARKET",
                                                const std::string& price = "", const std::string& trigger = "",
                                                const std::string& product = "MIS",
                                                const std::optional<ScalpForm>& form = std::nullopt,
                                                const std::optional<OrderScope>& scope = std::nullopt);
  // ---- level changes of an open leg (block on the broker's parked orders: run on a worker) ----
  LevelChange set_controls(const std::string& trade_id, const engine::RuntimeControls& controls);
  LevelChange set_level(const std::string& trade_id, const std::string& key, std::optional<double> value);

  // True while an entry order of the leg was sent but the broker's answer has not been found.
  bool outcome_unknown(const std::string& trade_id);
  std::string quantity_hint(const std::string& lots_text) const;
  engine::RollResult flip_leg(const std::string& what, const std::optional<std::string>& trade_id,
                              bool confirmed = false) override;

  // ---- the parts of a press, apart from the engine's own work (benchmarks) ----
  // The intent a scalp of the armed kind would hand the engine.
  engine::EntryIntent scalp_intent(const std::string& kind, const std::string& direction, double lots,
                                   const std::optional<ScalpForm>& form);
  engine::EntryIntent scalp_intent(const ScalpTarget& target, const std::string& direction, double lots,
                                   const std::optional<ScalpForm>& form);
  // The strike a CE/PE flip of the leg targets; 0 for the leg's own strike.
  double mirrored_strike(const engine::Trade& leg) const;

 private:
  struct Sized {
    std::int64_t lots = 1;
    engine::RuntimeControls controls;
  };
  struct FutureRef {
    std::string symbol, code;
    std::weak_ptr<const marketdata::ContractMaster> master;
    marketdata::Date day;
    std::optional<marketdata::Contract> contract;
  };

  Sized size_entry(const ScalpTarget& target, const std::string& direction, double lots,
                   const std::optional<ScalpForm>& form);
  // Refuses a size that overflows a quantity or needs more than MAX_ENTRY_ORDERS at the freeze limit.
  static void check_size(const marketdata::Contract& contract, std::int64_t lots);
  engine::Json rung_record(const ScalpTarget& target) const;
  engine::EntryIntent intent_for(const ScalpTarget& target, const std::string& direction, const Sized& sized,
                                 const std::string& source) const;
  void clear_targets();
  // The chain's choice made again on the primary account's master, its old targets dropped.
  void follow_primary(const ChainChoice& choice);
  engine::RollResult flip_option(const engine::Trade& leg, bool confirmed);
  void emit_action(const char* action, const std::string& trade_id = {});
  // The base hands these out non-const; the reads here change nothing through them but locked state.
  ToolMarket& mkt() const { return const_cast<PintrelService*>(this)->market(); }
  engine::RuntimeEngine& eng() const { return const_cast<PintrelService*>(this)->engine(); }

  mutable std::mutex state_mu_;  // leaf: the two fields below
  std::string segment_;
  int strike_view_ = DEFAULT_STRIKE_VIEW;
  // Only this service writes the label mode; kept here so a rung resolves without a document read.
  std::atomic<bool> atm_labels_{false};

  mutable std::mutex targets_mu_;  // leaf
  std::map<std::string, ScalpTarget, std::less<>> targets_;

  std::mutex refs_mu_;  // leaf
  std::vector<FutureRef> future_refs_;
};

}  // namespace velmora::runtime
