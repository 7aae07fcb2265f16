#include "standalone/engine/edit_trade.h"

#include "standalone/engine/book_file.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/order_modifier.h"
#include "standalone/engine/scalper.h"

#include <cmath>
#include <optional>
#include <stdexcept>

namespace velmora::standalone {

namespace {

bool blank(const std::string& t) { return t.find_first_not_of(" \t") == std::string::npos; }

std::optional<double> remembered_number(const TradeRecord& r, const char* key) {
  auto it = r.data_dict.find(key);
  if (it == r.data_dict.end()) return std::nullopt;
  if (it->second.is_number()) return it->second.number;
  if (it->second.is_text()) return parse_number(it->second.text);
  return std::nullopt;
}

std::string remembered_unit(const TradeRecord& r, const char* key) {
  auto it = r.data_dict.find(key);
  if (it == r.data_dict.end() || !it->second.is_text() || it->second.text.empty()) return "PTS";
  return it->second.text;
}

// The window opens with the remembered values: a field left as it was shown is no change. Its
// level may have moved since (trailed, moved to cost, set from the strip), and recomputing it from
// the entry would undo that.
bool as_shown(const TradeRecord& r, bool stop, const std::string& text, const std::string& unit) {
  const auto shown = remembered_number(r, stop ? "sl" : "target");
  const auto typed = parse_number(text);
  return shown && typed && *shown == *typed && remembered_unit(r, stop ? "sl_type" : "target_type") == unit;
}

// The target's or stop's step; `stop` mirrors every rule. Returns false on a refusal.
bool level_step(TradeRecord& r, bool stop, const std::string& text, const std::string& unit, double L, double I,
                EditResult& out) {
  const auto t = parse_number(text);
  if (!t) {
    out.message = stop ? "Stoploss is not a number" : "Target is not a number";
    return false;
  }
  if (as_shown(r, stop, text, unit)) return true;
  const bool buy = !r.BUY_SELL.empty() && r.BUY_SELL[0] == 'B';
  const double E = r.ENTRY.num();
  const double Q = static_cast<double>(r.QTY);
  // A move away from the entry in the trade's favour for a target, against it for a stop.
  const double dir = (buy ? 1 : -1) * (stop ? -1 : 1);
  const char* name = stop ? "Stoploss" : "Target";
  if (unit == "UNDERLYING") {
    const bool ce = r.CE_PE == "CE";
    // Levels that rise with the trade's profit: a bought call's target, a sold call's stop.
    const bool rises = (buy == ce) != stop;
    if (rises && *t < I) {
      out.message = stop ? "SL is less than INDEX." : "Target is less than INDEX.";
      return false;
    }
    if (!rises && *t > I) {
      out.message = stop ? "SL is greater than INDEX." : "Target is greater than INDEX.";
      return false;
    }
    double& un = stop ? r.UN_SL : r.UN_TR;
    if (*t != un) {
      un = *t;
      out.message = stop ? "Stoploss Updated" : "Target Updated";
    }
  } else {
    if (stop && *t == 0 && unit != "ABSOLUTE") {
      // No distance puts the stop at the entry: it would fire at once.
      out.message = "Stoploss Cannot be 0";
      return false;
    }
    double v = NaN;
    bool wrong = false;
    std::string against;
    if (unit == "PTS") {
      v = E + dir * *t;
    } else if (unit == "MTM") {
      v = E + dir * *t / Q;
      wrong = dir > 0 ? v < E : v > E;
      against = "Entry Price";
    } else if (unit == "ABSOLUTE") {
      v = *t;
      if (std::string passed = passed_level(buy, stop ? StripLevel::stop : StripLevel::target, v, L);
          !passed.empty()) {
        out.message = passed;
        return false;
      }
    } else {
      v = E * (1 + dir * *t / 100);
      wrong = dir > 0 ? v < E : v > E;
      against = "Entry Price";
    }
    if (wrong) {
      out.message = std::string(name) + (dir > 0 ? " is less than " : " is greater than ") + against;
      return false;
    }
    v = hd_round(v);
    // A stop at or beyond the last price would fill at once.
    if (stop) {
      if (std::string passed = passed_level(buy, StripLevel::stop, v, L); !passed.empty()) {
        out.message = passed;
        return false;
      }
    }
    // A stop at 0 would never be a valid order: refused like a negative one.
    if (stop ? !(v > 0) : v < 0) {
      out.message = std::string("Calculated ") + name + " is " + as_held(v);
      return false;
    }
    double& level = stop ? r.Stop_Loss : r.Target;
    if (v != level) {
      level = v;
      if (stop) {
        r.StopLossPrice = stop_loss_price(r, v);
        VL_INFO(MAINLOG, "{}{}", buy ? "SL Changed " : "SL Changed SELL ", encode_book({r}));
        out.stop_changed = true;
      } else {
        out.target_changed = true;
      }
      out.message = stop ? "Stoploss Updated" : "Target Updated";
    }
  }
  r.data_dict[stop ? "sl_type" : "target_type"] = Value::of(unit);
  r.data_dict[stop ? "sl" : "target"] = Value::of(text);
  return true;
}

bool t2c_as_shown(const TradeRecord& r, const EditFields& f) {
  auto armed = r.data_dict.find("t2c");
  if (armed == r.data_dict.end() || !armed->second.is_flag() || !armed->second.flag) return false;
  const auto shown = remembered_number(r, "t2c_price");
  const auto typed = parse_number(f.sl_to_cost);
  return shown && typed && *shown == *typed && remembered_unit(r, "t2c_type") == f.t2c_unit;
}

// The four lock fields as the window shows the trade's own lock and trail.
bool lock_as_shown(const TradeRecord& r, const EditFields& f) {
  if (!r.trail_exit) return false;
  auto same = [](const std::string& text, double level) {
    if (blank(text)) return std::isnan(level);
    const auto v = parse_number(text);
    return v && *v == level;
  };
  const LockTrail& t = *r.trail_exit;
  return same(f.tf_lock, t.first_lock) && same(f.tf_profit_lock, t.first_profit) && same(f.tf_sec_lock, t.sec_lock) &&
         same(f.tf_sec_profit_lock, t.sec_profit);
}

}  // namespace

EditResult apply_edit(Scalper& s, std::size_t index, const EditFields& f) {
  const std::string token = s.dff.read(index, [](const TradeRecord& r) { return r.token; });
  const auto quote = s.last_ltp.get(token);
  if (!quote) throw std::runtime_error("no last price for token " + token);
  const double L = quote->price;
  const std::string under = s.dff.read(index, [](const TradeRecord& r) { return r.under_sym; });
  const double I = s.g.read([&](const ProcessData& d) {
    const Spot* sp = d.spot_by_key(under);
    return sp && sp->has ? sp->price : NaN;
  });

  EditResult out;
  s.dff.update(index, [&](TradeRecord& r) {
    // A trade that closed meanwhile (the part of a split included) takes no new level.
    if (r.status != STATUS_CURRENT) {
      out.message = MSG_NOT_OPEN;
      return;
    }
    if (!blank(f.sl_to_cost)) {
      const auto d = parse_number(f.sl_to_cost);
      if (!d) {
        out.message = "Trail sl to cost Cannot be Empty";
        return;
      }
      if (*d == 0) {
        out.message = " Trail sl to cost Cannot be 0";
        return;
      }
    }
    if (!blank(f.target) && !level_step(r, false, f.target, f.target_unit, L, I, out)) return;
    if (!blank(f.sl) && !level_step(r, true, f.sl, f.sl_unit, L, I, out)) return;

    const bool buy = !r.BUY_SELL.empty() && r.BUY_SELL[0] == 'B';
    const double E = r.ENTRY.num();
    const double Q = static_cast<double>(r.QTY);
    if (!blank(f.sl_to_cost) && t2c_as_shown(r, f)) {
      // Left as shown: a move to cost already made (and trailed past since) is not armed again,
      // which would pull the stop back to the entry.
    } else if (!blank(f.sl_to_cost)) {
      const double d = *parse_number(f.sl_to_cost);
      r.trail_to = d;
      r.t2cType = f.t2c_unit;
      r.t2c = Value::of_flag(false);
      if (f.t2c_unit == "PERC(%)") {
        r.trail_to = E * d / 100;
        r.t2cType = "PTS";
      }
      const double move = r.t2cType == "MTM" ? r.trail_to / Q : r.trail_to;
      r.TargetTrailt2c = buy ? E + move : E - move;
      out.message = "SL to Cost Updated";
      r.data_dict["t2c_price"] = Value::of(f.sl_to_cost);
      r.data_dict["t2c_type"] = Value::of(f.t2c_unit);
      r.data_dict["t2c"] = Value::of_flag(true);
    } else {
      r.TargetTrailt2c = NaN;
      r.t2c = Value::of_flag(false);
    }

    if (lock_as_shown(r, f)) {
      // Left as shown: the lock keeps the profit it has already locked.
      VL_INFO(MAINLOG, "{}", encode_book({r}));
      out.completed = true;
      return;
    }
    LockTrail t = r.trail_exit.value_or(LockTrail{});
    bool any = false;
    const std::string refusal =
        lock_trail_stages(f.tf_lock, f.tf_profit_lock, f.tf_sec_lock, f.tf_sec_profit_lock, t, &any);
    if (!refusal.empty()) {
      r.trail_exit.reset();
      out.message = refusal;
      return;
    }
    r.trail_exit = t;
    if (any) out.message = "Lock & Trail Updated";
    VL_INFO(MAINLOG, "{}", encode_book({r}));
    out.completed = true;
  });
  return out;
}

}  // namespace velmora::standalone
