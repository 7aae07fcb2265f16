#pragma once

// What the automation service needs of its tool: the engine's exits and strike shifts, its open
// legs, live prices, the clock, and where outcomes are shown. The tool runtime implements it over
// its RuntimeEngine; the service holds no engine of its own, so it stays plain C++ below the tool.
//
// Every call may come from the automation worker, the tick thread or the GUI thread; an
// implementation must be safe for that. Calls that reach a broker (exit, roll) come only from the
// automation worker.

#include "engine/clock.h"
#include "engine/engine_records.h"
#include "engine/json.h"
#include "engine/runtime_engine.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::engine {
class Ledger;
}

namespace velmora::automation {

inline constexpr const char* AUTOMATION_EXIT_REASON = "AUTOMATION_EXIT";

// Where a strike shift should land; exactly one way of naming it is set.
struct ShiftTarget {
  std::optional<double> strike_offset;   // from the leg's current strike
  std::optional<double> atm_offset;      // from the live at-the-money strike
  std::optional<double> target_premium;  // the strike of the leg's type whose premium is nearest
};

struct ShiftPreview {
  double current_strike = 0.0;
  double target_strike = 0.0;
  std::string target_symbol;
  double atm_strike = 0.0;
  std::string option_type;
  std::string underlying;
  bool already_there = false;
};

// The identity of a leg's contract, as the ledger holds it.
struct LegContract {
  std::string trade_id;
  std::string account_key;
  std::string mode;
  std::string exchange;
  std::string token;
  std::string symbol;
};

// A leg's live premium: account_ready is false when the leg's account has no runtime (not
// connected); premium is 0 when there is no contract or no fresh price.
struct LegPrice {
  bool account_ready = false;
  double premium = 0.0;
};

// The underlying reference seen through one account: known is false when that account has no
// runtime or its contract master has no reference instrument for the symbol.
struct ReferenceQuote {
  bool known = false;
  std::optional<double> price;
};

class AutomationActions {
 public:
  virtual ~AutomationActions() = default;

  virtual engine::Ledger& ledger() = 0;
  // The engine's clock.
  virtual engine::TimePoint now() = 0;

  // The engine's `exit` of the whole open quantity with the given reason.
  virtual engine::ExitResult exit(const std::string& trade_id, const std::string& reason) = 0;
  // The engine's `roll`; refusals throw EngineError.
  virtual engine::RollResult roll(const std::string& trade_id, const ShiftTarget& target) = 0;
  // The engine's `preview_shift_target`; places nothing, refusals throw EngineError.
  virtual ShiftPreview preview_shift_target(const std::string& trade_id, const ShiftTarget& target) = 0;
  // The engine's `list_open_legs` of a book: one map per open leg with the keys trade_id,
  // account_key, client_id, broker_order_id, symbol, underlying, direction, option_type, strike,
  // expiry, quantity, entry_price, mode, opened_at.
  virtual std::vector<engine::Json> list_open_legs(const std::string& book) = 0;

  // The engine's `fresh_price` of the leg's contract on its own account's feed.
  virtual LegPrice leg_price(const LegContract& leg) = 0;
  // The fresh price of the reference instrument of `symbol` (the index, or for MCX the nearest
  // future) on the account's feed. The implementation subscribes a reference once per feed and
  // holds that subscription; asking every second must not subscribe again.
  virtual ReferenceQuote underlying_price(const std::string& account_key, const std::string& symbol) = 0;

  // A toast of the tool (level "success", "info", "warning" or "error").
  virtual void notice(const std::string& level, const std::string& title, const std::string& message) = 0;
  // A line of the activity diary in category "automation" and the tool's current book.
  virtual void record_diary(const std::string& text) = 0;
};

}  // namespace velmora::automation
