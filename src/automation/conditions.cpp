#include "automation/conditions.h"

#include "base/text.h"

#include <fmt/format.h>
#include <cmath>
#include <set>

namespace velmora::automation {

using engine::json_number;
using engine::json_text;

namespace {

// Premiums sit on 0.05 ticks and P&L on paise, but their differences in binary floating point
// land a hair either side of the typed amount (130.1 - 110.1 is not 20); compare with a margin far
// below a paisa.
double margin(double b) { return 1e-9 * std::max(1.0, std::fabs(b)); }
bool ge(double a, double b) { return a >= b - margin(b); }
bool le(double a, double b) { return a <= b + margin(b); }
bool gt(double a, double b) { return a > b + margin(b); }
bool lt(double a, double b) { return a < b - margin(b); }

const Json& member(const Json& doc, const char* key) {
  static const Json null_value;
  if (!doc.is_object()) return null_value;
  auto it = doc.find(key);
  return it == doc.end() ? null_value : *it;
}

// A finite number, or a text that reads wholly as one; none otherwise.
std::optional<double> maybe_number(const Json& v) {
  const double nan = std::nan("");
  const double d = json_number(v, nan);
  if (std::isnan(d)) return std::nullopt;
  return d;
}

std::string direction_of(const Json& condition) {
  std::string d = doc_text(condition, "direction");
  return d.empty() ? "either" : d;
}

bool direction_holds(const std::string& direction, bool up, bool down) {
  if (direction == "up") return up;
  if (direction == "down") return down;
  return up || down;
}

std::string direction_words(const Json& condition) {
  const std::string d = direction_of(condition);
  return d == "either" ? "up or down" : d;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : std::string()) + parts[i];
  return out;
}

Json copy_state(const Json& state) { return state.is_object() ? state : Json::object(); }

Verdict unavailable() {
  Verdict v;
  v.unavailable = true;
  return v;
}

Verdict judge_legs_mtm(const Json& c, const std::vector<LegQuote>& legs) {
  for (const auto& q : legs)
    if (!(q.ltp > 0)) return unavailable();
  double pnl = 0.0;
  for (const auto& q : legs) pnl += leg_pnl(q);
  const double profit = doc_number(c, "profit");
  const double loss = doc_number(c, "loss");
  Verdict v;
  if (profit > 0 && ge(pnl, profit)) {
    v.fired = true;
    v.detail = "P&L of the selected legs reached " + fmt_rupees(pnl) + " (profit " + fmt_rupees(profit) + ")";
  } else if (loss > 0 && le(pnl, -loss)) {
    v.fired = true;
    v.detail = "P&L of the selected legs fell to " + fmt_rupees(pnl) + " (loss " + fmt_rupees(loss) + ")";
  }
  return v;
}

Verdict judge_level(const Json& c, std::optional<double> price) {
  if (!price || !(*price > 0)) return unavailable();
  const double level = doc_number(c, "level");
  const bool gte = doc_text(c, "comparator") == "gte";
  Verdict v;
  v.fired = gte ? ge(*price, level) : le(*price, level);
  if (v.fired)
    v.detail = doc_text(c, "symbol") + " " + fmt_price(*price) + " is " + (gte ? "at or above" : "at or below") + " " +
               fmt_price(level);
  return v;
}

Verdict judge_move(const Json& c, const Json& state, std::optional<double> price) {
  if (!price || !(*price > 0)) return unavailable();
  const Json& held = member(state, "reference_price");
  const double reference = held.is_null() ? doc_number(c, "reference_price") : json_number(held);
  const double points = doc_number(c, "points");
  const bool up = ge(*price, reference + points);
  const bool down = le(*price, reference - points);
  Verdict v;
  if (!direction_holds(direction_of(c), up, down)) return v;
  v.fired = true;
  v.detail = doc_text(c, "symbol") + " moved " + (up ? "up" : "down") + " " + fmt_price(std::fabs(*price - reference)) +
             " pts from " + fmt_price(reference) + " to " + fmt_price(*price);
  Json next = copy_state(state);
  next["reference_price"] = *price;
  v.next_state = std::move(next);
  return v;
}

Verdict judge_difference(const Json& c, const Json& state, const std::vector<LegQuote>& legs) {
  if (legs.size() < 2 || !(legs[0].ltp > 0) || !(legs[1].ltp > 0)) return unavailable();
  const double gap = std::fabs(legs[0].ltp - legs[1].ltp);
  const double points = doc_number(c, "points");
  const Json& armed_v = member(state, "armed");
  const bool armed = !(armed_v.is_boolean() && !armed_v.get<bool>());
  Verdict v;
  if (!armed) {
    if (lt(gap, points)) {
      Json next = copy_state(state);
      next["armed"] = true;
      v.next_state = std::move(next);
    }
    return v;
  }
  if (gt(gap, points)) {
    const std::string gap_text = legs[0].symbol + " " + fmt_price(legs[0].ltp) + " vs " + legs[1].symbol + " " +
                                 fmt_price(legs[1].ltp) + " \u2014 gap " + fmt_price(gap);
    v.fired = true;
    v.detail = "Premium difference " + fmt_price(gap) + " is more than " + fmt_price(points) + " (" + gap_text + ")";
    Json next = copy_state(state);
    next["armed"] = false;
    v.next_state = std::move(next);
  }
  return v;
}

Verdict judge_change(const Json& c, const Json& state, const std::vector<LegQuote>& legs) {
  if (legs.empty() || !(legs[0].ltp > 0)) return unavailable();
  const LegQuote& q = legs[0];
  double reference = q.entry_price;
  const Json& by_trade = member(state, "reference_premium_by_trade");
  if (by_trade.is_object())
    if (auto it = by_trade.find(q.trade_id); it != by_trade.end()) reference = json_number(*it);
  if (!(reference > 0)) return unavailable();
  const bool percent = doc_text(c, "unit") == "percent";
  const double value = doc_number(c, "value");
  const double threshold = percent ? reference * value / 100.0 : value;
  const double change = q.ltp - reference;
  const bool up = ge(change, threshold);
  const bool down = le(change, -threshold);
  Verdict v;
  if (!direction_holds(direction_of(c), up, down)) return v;
  const std::string change_text =
      percent ? fmt_price(std::fabs(change) / reference * 100.0) + "%" : fmt_price(std::fabs(change)) + " pts";
  v.fired = true;
  v.detail = q.symbol + " premium moved " + (change >= 0 ? "up" : "down") + " " + change_text + " from " +
             fmt_price(reference) + " to " + fmt_price(q.ltp);
  Json next = copy_state(state);
  if (!next.contains("reference_premium_by_trade") || !next["reference_premium_by_trade"].is_object())
    next["reference_premium_by_trade"] = Json::object();
  next["reference_premium_by_trade"][q.trade_id] = q.ltp;
  v.next_state = std::move(next);
  return v;
}

std::string offset_text(double offset) {
  if (offset == 0) return "\u00b10";
  return offset > 0 ? "+" + fmt_short(offset) : fmt_short(offset);
}

}  // namespace

double doc_number(const Json& doc, const char* key) { return json_number(member(doc, key), 0.0); }
std::string doc_text(const Json& doc, const char* key) { return json_text(member(doc, key)); }

double leg_pnl(const LegQuote& q) {
  double open = 0.0;
  if (q.ltp > 0 && q.entry_price > 0) {
    const double qty = static_cast<double>(q.open_quantity);
    open = q.direction == "buy" ? (q.ltp - q.entry_price) * qty : (q.entry_price - q.ltp) * qty;
  }
  return q.realized_pnl + open;
}

std::string fmt_price(double v, int dp) {
  if (!std::isfinite(v)) return "-";
  dp = std::clamp(dp, 0, 10);
  std::string s = fmt::format("{:.{}f}", std::fabs(v), dp);
  const auto point = s.find('.');
  std::string whole = s.substr(0, point);
  const std::string frac = point == std::string::npos ? std::string() : s.substr(point);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  // A value that rounds to zero shows without a sign.
  const bool negative = v < 0 && s.find_first_not_of("0.") != std::string::npos;
  return (negative ? "-" : "") + grouped + frac;
}

std::string fmt_rupees(double v) {
  if (!std::isfinite(v)) return "-";
  return std::string(v < 0 ? "-" : "") + "\u20b9" + fmt_price(std::fabs(v));
}

Verdict evaluate_condition(const Json& condition, const Json& state, const std::vector<LegQuote>& legs,
                           std::optional<double> underlying_price) {
  const std::string type = doc_text(condition, "type");
  if (type == "legs_mtm") return judge_legs_mtm(condition, legs);
  if (type == "underlying_level") return judge_level(condition, underlying_price);
  if (type == "underlying_move") return judge_move(condition, state, underlying_price);
  if (type == "premium_difference") return judge_difference(condition, state, legs);
  if (type == "premium_change") return judge_change(condition, state, legs);
  return unavailable();
}

std::optional<std::string> validate_rule_shape(const Json& condition, const std::vector<AutomationLeg>& legs,
                                               const Json& action, bool recurring, std::int64_t max_fires) {
  if (legs.empty()) return "Pick at least one open leg.";
  const std::string ctype = doc_text(condition, "type");
  const auto n = [&](const char* key) { return doc_number(condition, key); };
  const auto has = [&](const char* key) { return !doc_text(condition, key).empty(); };
  if (ctype == "legs_mtm") {
    if (!(n("profit") > 0) && !(n("loss") > 0)) return "Type a profit amount, a loss amount, or both.";
  } else if (ctype == "underlying_level") {
    if (!has("symbol")) return "Choose the symbol.";
    if (!(n("level") > 0)) return "Type the level.";
    const std::string cmp = doc_text(condition, "comparator");
    if (cmp != "gte" && cmp != "lte") return "Choose at or above, or at or below.";
  } else if (ctype == "underlying_move") {
    if (!has("symbol")) return "Choose the symbol.";
    if (!(n("reference_price") > 0)) return "Type the reference price.";
    if (!(n("points") > 0)) return "Type how many points.";
  } else if (ctype == "premium_difference") {
    if (legs.size() != 2) return "Premium difference needs exactly two legs.";
    if (!(n("points") > 0)) return "Type the difference in points.";
  } else if (ctype == "premium_change") {
    if (legs.size() != 1) return "Premium change watches exactly one leg.";
    if (!(n("value") > 0)) return "Type how much the premium should change.";
  } else {
    return "Choose a condition.";
  }

  const std::string atype = doc_text(action, "type");
  if (atype == "shift_strike") {
    const std::string basis = doc_text(action, "basis");
    if (basis != "current" && basis != "atm")
      return "Choose whether the strikes are measured from the current strike or from ATM.";
    const Json& offsets = member(action, "offsets");
    bool all_zero = true;
    for (const auto& leg : legs) {
      const auto off = maybe_number(member(offsets, leg.trade_id.c_str()));
      if (!off) return "Type the strike change for " + leg.label() + " (0 to leave it).";
      if (*off != 0) all_zero = false;
    }
    if (basis == "current" && all_zero) return "Every leg is set to 0 \u2014 nothing would move.";
  } else if (atype == "shift_premium") {
    const Json& targets = member(action, "targets");
    for (const auto& leg : legs)
      if (!(json_number(member(targets, leg.trade_id.c_str()), 0.0) > 0))
        return "Type the closest premium for " + leg.label() + ".";
  } else if (atype == "match_premium") {
    if (legs.size() != 2) return "Match premiums needs exactly two legs.";
    const std::set<std::string> types = {base::upper(legs[0].option_type), base::upper(legs[1].option_type)};
    if (types != std::set<std::string>{"CE", "PE"}) return "Match premiums needs one CE and one PE.";
    const std::string mover = doc_text(action, "mover");
    if (mover != "lower" && mover != "higher") return "Choose which leg moves.";
  } else if (atype != "exit") {
    return "Choose what should happen.";
  }

  if (recurring) {
    if (!is_recurring_condition(ctype)) return "This condition can only fire once.";
    if (atype == "exit") return "An exit can only happen once.";
    if (max_fires < 1 || max_fires > MAX_RECURRING_FIRES)
      return fmt::format("How many times must be between 1 and {}.", MAX_RECURRING_FIRES);
  }
  return std::nullopt;
}

std::string describe_rule(const Json& condition, const std::vector<AutomationLeg>& legs, const Json& action,
                          bool recurring, std::int64_t max_fires) {
  const std::string ctype = doc_text(condition, "type");
  const auto n = [&](const char* key) { return doc_number(condition, key); };
  std::string when = "When";
  if (ctype == "legs_mtm") {
    std::vector<std::string> amounts;
    if (n("profit") > 0) amounts.push_back("profit " + fmt_rupees(n("profit")));
    if (n("loss") > 0) amounts.push_back("loss " + fmt_rupees(n("loss")));
    when = "When the P&L of these legs reaches " + join(amounts, " or ");
  } else if (ctype == "underlying_level") {
    when = "When " + doc_text(condition, "symbol") + " is " +
           (doc_text(condition, "comparator") == "gte" ? "at or above" : "at or below") + " " + fmt_price(n("level"));
  } else if (ctype == "underlying_move") {
    when = "When " + doc_text(condition, "symbol") + " moves " + direction_words(condition) + " " +
           fmt_price(n("points"), 0) + " points from " + fmt_price(n("reference_price"));
  } else if (ctype == "premium_difference") {
    when = "When the premium difference is more than " + fmt_price(n("points"));
  } else if (ctype == "premium_change") {
    when = "When the premium changes " + direction_words(condition) + " " + fmt_price(n("value")) +
           (doc_text(condition, "unit") == "percent" ? "%" : " pts") + " from entry";
  }

  std::vector<std::string> labels;
  for (const auto& l : legs) labels.push_back(l.label());

  const std::string atype = doc_text(action, "type");
  std::string then;
  if (atype == "exit") {
    then = "Exit";
  } else if (atype == "shift_strike") {
    const Json& offsets = member(action, "offsets");
    std::vector<std::string> parts;
    for (const auto& l : legs)
      parts.push_back(l.label() + " " + offset_text(json_number(member(offsets, l.trade_id.c_str()), 0.0)));
    then = "Shift " + join(parts, ", ") + " (" +
           (doc_text(action, "basis") == "atm" ? "from ATM" : "from current strike") + ")";
  } else if (atype == "shift_premium") {
    const Json& targets = member(action, "targets");
    std::vector<std::string> parts;
    for (const auto& l : legs)
      parts.push_back(l.label() + " to premium " + fmt_price(json_number(member(targets, l.trade_id.c_str()), 0.0)));
    then = "Shift " + join(parts, ", ");
  } else if (atype == "match_premium") {
    then = doc_text(action, "mover") == "lower" ? "Move the lower-premium leg to match the higher"
                                                : "Move the higher-premium leg to match the lower";
  }

  std::string out = when + " \u2192 " + join(labels, ", ") + " \u2192 " + then;
  if (recurring) out += " \u00b7 up to " + std::to_string(max_fires) + " times";
  return out;
}

Json rekey_action(const Json& action, const std::map<std::string, std::string>& id_map) {
  if (id_map.empty() || !action.is_object()) return action;
  Json out = action;
  for (const char* key : {"offsets", "targets"}) {
    auto it = out.find(key);
    if (it == out.end() || !it->is_object()) continue;
    Json moved = Json::object();
    for (auto e = it->begin(); e != it->end(); ++e) {
      auto m = id_map.find(e.key());
      moved[m == id_map.end() ? e.key() : m->second] = e.value();
    }
    *it = std::move(moved);
  }
  return out;
}

}  // namespace velmora::automation
