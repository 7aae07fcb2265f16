#pragma once

// Judging a rule's condition against live numbers the caller gathers, the shape checks a rule
// passes before it is saved, the sentence it reads as, and moving per-leg action numbers onto a
// successor leg. No input or output here: no feed, no ledger, no clock.

#include "automation/rules.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::automation {

struct LegQuote {
  std::string trade_id;
  std::string symbol;
  double ltp = 0.0;  // 0: no fresh price
  double entry_price = 0.0;
  std::string direction;
  std::int64_t open_quantity = 0;
  double realized_pnl = 0.0;
};

struct Verdict {
  bool fired = false;
  std::string detail;
  std::optional<Json> next_state;
  bool unavailable = false;
};

// Never changes `state`; a new state comes back in next_state. A null state reads as empty.
Verdict evaluate_condition(const Json& condition, const Json& state, const std::vector<LegQuote>& legs,
                           std::optional<double> underlying_price);

// The first refusal sentence, or none when the rule may be saved.
std::optional<std::string> validate_rule_shape(const Json& condition, const std::vector<AutomationLeg>& legs,
                                               const Json& action, bool recurring, std::int64_t max_fires);

std::string describe_rule(const Json& condition, const std::vector<AutomationLeg>& legs, const Json& action,
                          bool recurring, std::int64_t max_fires);

// The action with the keys of its `offsets` and `targets` maps renamed old id -> new id.
Json rekey_action(const Json& action, const std::map<std::string, std::string>& id_map);

// Booked plus open P&L in rupees.
double leg_pnl(const LegQuote& q);

// 24812.3 -> "24,812.30" (thousands grouping); "-" for something that is not a number.
std::string fmt_price(double v, int dp = 2);
// -1250 -> "-\u20b91,250.00".
std::string fmt_rupees(double v);

// A number in a condition or action map: a finite number or a numeric text, anything else 0.
double doc_number(const Json& doc, const char* key);
std::string doc_text(const Json& doc, const char* key);

}  // namespace velmora::automation
