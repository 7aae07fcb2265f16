#include "automation/rules.h"

#include "engine/model.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

namespace velmora::automation {

using engine::json_number;
using engine::json_text;
using engine::json_truthy;
using engine::RecordError;

std::string status_label(std::string_view status) {
  for (const auto& s : STATUS_LABELS)
    if (s.status == status) return std::string(s.label);
  return std::string(status);
}

bool is_recurring_condition(std::string_view type) {
  return std::find(RECURRING_CONDITIONS.begin(), RECURRING_CONDITIONS.end(), type) != RECURRING_CONDITIONS.end();
}

std::string fmt_short(double v) {
  if (!std::isfinite(v)) return "-";
  if (v == 0.0) return "0";  // no "-0"
  return fmt::format("{:g}", v);
}

// ---- AutomationLeg -----------------------------------------------------------------------------

namespace {

constexpr std::array<const char*, 12> LEG_KEYS = {"trade_id",   "account_key", "client_id",   "broker_order_id",
                                                  "symbol",     "direction",   "option_type", "strike",
                                                  "underlying", "expiry",      "quantity",    "entry_price"};

std::int64_t whole(const Json& v, std::int64_t fallback) {
  const double d = json_number(v, static_cast<double>(fallback));
  if (std::fabs(d) > 9e15) return fallback;
  return static_cast<std::int64_t>(std::llround(d));
}

const Json& at_or_null(const Json& d, const char* key) {
  static const Json null_value;
  auto it = d.find(key);
  return it == d.end() ? null_value : *it;
}

}  // namespace

std::string AutomationLeg::label() const {
  std::string out = (strike > 0 && !option_type.empty()) ? fmt_short(strike) + " " + option_type : symbol;
  if (!client_id.empty()) out += " (" + client_id + ")";
  return out;
}

Json AutomationLeg::to_dict() const {
  Json d = Json::object();
  d["trade_id"] = trade_id;
  d["account_key"] = account_key;
  d["client_id"] = client_id;
  d["broker_order_id"] = broker_order_id;
  d["symbol"] = symbol;
  d["direction"] = direction;
  d["option_type"] = option_type;
  d["strike"] = strike;
  d["underlying"] = underlying;
  d["expiry"] = expiry;
  d["quantity"] = quantity;
  d["entry_price"] = entry_price;
  return d;
}

AutomationLeg AutomationLeg::from_dict(const Json& d) {
  if (!d.is_object()) throw RecordError("automation leg is not a map");
  for (const char* key : LEG_KEYS)
    if (!d.contains(key)) throw RecordError(fmt::format("automation leg is missing '{}'", key));
  AutomationLeg l;
  l.trade_id = json_text(d["trade_id"]);
  l.account_key = json_text(d["account_key"]);
  l.client_id = json_text(d["client_id"]);
  l.broker_order_id = json_text(d["broker_order_id"]);
  l.symbol = json_text(d["symbol"]);
  l.direction = json_text(d["direction"]);
  l.option_type = json_text(d["option_type"]);
  l.strike = json_number(d["strike"]);
  l.underlying = json_text(d["underlying"]);
  l.expiry = json_text(d["expiry"]);
  l.quantity = whole(d["quantity"], 0);
  l.entry_price = json_number(d["entry_price"]);
  return l;
}

// ---- AutomationRule ----------------------------------------------------------------------------

AutomationRule AutomationRule::make() {
  AutomationRule r;
  r.id = engine::new_id();
  r.created_at = engine::now_iso();
  return r;
}

Json AutomationRule::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["mode"] = mode;
  d["status"] = status;
  d["condition"] = condition.is_object() ? condition : Json::object();
  Json legs_doc = Json::array();
  for (const auto& l : legs) legs_doc.push_back(l.to_dict());
  d["legs"] = std::move(legs_doc);
  d["action"] = action.is_object() ? action : Json::object();
  d["recurring"] = recurring;
  d["max_fires"] = max_fires;
  d["state"] = state.is_object() ? state : Json::object();
  d["fired_count"] = fired_count;
  d["last_fired_at"] = last_fired_at;
  d["message"] = message;
  Json hist = Json::array();
  for (const auto& h : history) hist.push_back(h);
  d["history"] = std::move(hist);
  d["created_at"] = created_at;
  return d;
}

std::string AutomationRule::to_json_text() const {
  return to_dict().dump(-1, ' ', true, Json::error_handler_t::replace);
}

AutomationRule AutomationRule::from_dict(const Json& in) {
  const Json d = in.is_null() ? Json::object() : in;
  if (!d.is_object()) throw RecordError("automation rule is not a map");
  AutomationRule r;
  const auto text_or = [&](const char* key, std::string fallback) {
    auto it = d.find(key);
    return it == d.end() ? fallback : json_text(*it);
  };
  const auto map_of = [&](const char* key) {
    const Json& v = at_or_null(d, key);
    return v.is_object() ? v : Json::object();
  };
  r.id = text_or("id", {});
  if (!d.contains("id")) r.id = engine::new_id();
  r.mode = text_or("mode", "paper");
  r.status = text_or("status", "waiting");
  r.condition = map_of("condition");
  if (const Json& legs = at_or_null(d, "legs"); legs.is_array())
    for (const auto& l : legs)
      if (l.is_object()) r.legs.push_back(AutomationLeg::from_dict(l));
  r.action = map_of("action");
  if (d.contains("recurring")) r.recurring = json_truthy(d["recurring"]);
  if (d.contains("max_fires")) r.max_fires = whole(d["max_fires"], 1);
  r.state = map_of("state");
  if (d.contains("fired_count")) r.fired_count = whole(d["fired_count"], 0);
  r.last_fired_at = text_or("last_fired_at", {});
  r.message = text_or("message", {});
  if (const Json& h = at_or_null(d, "history"); h.is_array())
    for (const auto& e : h) r.history.push_back(e);
  r.created_at = d.contains("created_at") ? json_text(d["created_at"]) : engine::now_iso();
  return r;
}

Json AutomationRule::note(const std::string& kind, const std::string& msg, const std::vector<Json>& leg_outcomes,
                          const std::string& at) {
  Json entry = Json::object();
  entry["at"] = at.empty() ? engine::now_iso() : at;
  entry["kind"] = kind;
  entry["message"] = msg;
  if (!leg_outcomes.empty()) {
    Json arr = Json::array();
    for (const auto& o : leg_outcomes) arr.push_back(o);
    entry["legs"] = std::move(arr);
  }
  history.push_back(entry);
  if (history.size() > static_cast<std::size_t>(MAX_RECURRING_FIRES))
    history.erase(history.begin(), history.end() - MAX_RECURRING_FIRES);
  message = msg;
  return entry;
}

}  // namespace velmora::automation
