#pragma once

// An automation rule of the options terminal and the snapshots of the legs it watches, with the
// fixed vocabularies the screens show. A rule is kept as one JSON document; the condition, action
// and running state are open maps whose `type` (or keys) name their kind.

#include "engine/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::automation {

using engine::Json;

inline constexpr int MAX_RECURRING_FIRES = 50;

// ---- vocabularies ----------------------------------------------------------------------------

struct Choice {
  std::string_view id;
  std::string_view title;
  std::string_view hint;
};

inline constexpr std::array<std::string_view, 5> RULE_STATUSES = {"waiting", "firing", "done", "cancelled", "failed"};
struct StatusLabel {
  std::string_view status;
  std::string_view label;
};
inline constexpr std::array<StatusLabel, 5> STATUS_LABELS = {{{"waiting", "Waiting"},
                                                              {"firing", "Firing\u2026"},
                                                              {"done", "Done"},
                                                              {"cancelled", "Cancelled"},
                                                              {"failed", "Failed"}}};
// The display word of a status; the status itself when it is not one of ours.
std::string status_label(std::string_view status);

inline constexpr std::array<Choice, 5> CONDITION_CHOICES = {{
    {"underlying_level", "Market reaches a level", "NIFTY is at or above / at or below a price"},
    {"underlying_move", "Market moves by points", "NIFTY moves 100 points from a price you type"},
    {"legs_mtm", "My legs reach a P&L", "Profit or loss of the chosen legs, in rupees"},
    {"premium_difference", "Premium difference increases to", "The gap between two legs grows past X points"},
    {"premium_change", "One premium changes", "A leg moves X points or X% from its entry"},
}};
inline constexpr std::array<std::string_view, 5> CONDITION_TYPES = {"underlying_level", "underlying_move", "legs_mtm",
                                                                    "premium_difference", "premium_change"};

inline constexpr std::array<Choice, 4> ACTION_CHOICES = {{
    {"match_premium", "Match premiums", "One CE and one PE: move one leg to match the other"},
    {"exit", "Exit Positions", "Close the chosen legs at market price when condition is met"},
    {"shift_premium", "Shift to closest premium", "Move each leg to the closest premium you choose"},
    {"shift_strike", "Shift by strike", "+100, \u2212200\u2026 from the current strike or from ATM"},
}};
inline constexpr std::array<std::string_view, 4> ACTION_TYPES = {"match_premium", "exit", "shift_premium",
                                                                 "shift_strike"};

inline constexpr std::array<Choice, 2> MOVER_CHOICES = {{
    {"lower", "Lower-premium leg moves", "to the strike whose premium matches the higher one"},
    {"higher", "Higher-premium leg moves", "to the strike whose premium matches the lower one"},
}};

inline constexpr std::array<std::string_view, 3> RECURRING_CONDITIONS = {"premium_change", "underlying_move",
                                                                         "premium_difference"};
bool is_recurring_condition(std::string_view type);

inline constexpr std::array<std::string_view, 6> AUTOMATION_UNDERLYINGS = {"NIFTY",    "SENSEX",       "BANKNIFTY",
                                                                           "CRUDEOIL", "CRUDEOILMINI", "NATURALGAS"};

// A number in its shortest general form: at most six significant digits, no trailing zeros or
// point (24500, 287.5).
std::string fmt_short(double v);

// ---- records ---------------------------------------------------------------------------------

struct AutomationLeg {
  std::string trade_id;
  std::string account_key;
  std::string client_id;
  std::string broker_order_id;
  std::string symbol;
  std::string direction;
  std::string option_type;
  double strike = 0.0;
  std::string underlying;
  std::string expiry;
  std::int64_t quantity = 0;
  double entry_price = 0.0;

  // "24500 CE (AB1234)", or the trading symbol when the leg has no strike and option type.
  std::string label() const;
  Json to_dict() const;
  // Every one of the twelve keys is required; a missing one throws RecordError naming it.
  static AutomationLeg from_dict(const Json& d);

  bool operator==(const AutomationLeg&) const = default;
};

struct AutomationRule {
  std::string id;  // a new id when built with make()
  std::string mode = "paper";
  std::string status = "waiting";
  Json condition = Json::object();
  std::vector<AutomationLeg> legs;
  Json action = Json::object();
  bool recurring = false;
  std::int64_t max_fires = 1;
  Json state = Json::object();
  std::int64_t fired_count = 0;
  std::string last_fired_at;
  std::string message;
  std::vector<Json> history;
  std::string created_at;

  // A new rule: a fresh id and the creation time now.
  static AutomationRule make();

  Json to_dict() const;
  // The stored text: the document with non-ASCII characters as \u escapes.
  std::string to_json_text() const;
  // Null reads as an empty map; unknown keys are ignored; missing fields take their defaults (a
  // new id, the time now). A leg missing one of its keys throws RecordError naming it.
  static AutomationRule from_dict(const Json& d);

  // Appends a history entry (at: local ISO time; empty means now), keeps the newest
  // MAX_RECURRING_FIRES, sets `message` and returns the entry. Does not save.
  Json note(const std::string& kind, const std::string& message, const std::vector<Json>& legs = {},
            const std::string& at = {});
};

}  // namespace velmora::automation
