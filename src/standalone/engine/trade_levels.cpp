// The pure rules of a trade's levels: the checks of an armed trade, its P&L, the exit limit
// price, the trailing step, the move to cost, the profit lock and the levels of a filled entry.

#include "standalone/engine/trade_engine.h"

#include <cmath>
#include <cstdlib>

namespace velmora::standalone {
namespace {

bool bought(const TradeRecord& r) { return r.BUY_SELL == "BUY"; }

// A setting as a number: numbers as they are, numeric text read, anything else NaN.
double setting_number(const Value& v) {
  if (v.is_number()) return v.number;
  if (v.is_text() && !v.text.empty()) {
    char* end = nullptr;
    const double d = std::strtod(v.text.c_str(), &end);
    if (end != nullptr && *end == '\0' && std::isfinite(d)) return d;
  }
  return NaN;
}

double setting(const TradeRecord& r, const char* key) {
  auto it = r.data_dict.find(key);
  return it == r.data_dict.end() ? NaN : setting_number(it->second);
}

std::string setting_text(const TradeRecord& r, const char* key) {
  auto it = r.data_dict.find(key);
  return it != r.data_dict.end() && it->second.is_text() ? it->second.text : std::string();
}

bool setting_on(const TradeRecord& r, const char* key) {
  auto it = r.data_dict.find(key);
  if (it == r.data_dict.end()) return false;
  const Value& v = it->second;
  if (v.is_flag()) return v.flag;
  if (v.is_number()) return v.number != 0;
  return v.is_text() && !v.text.empty() && v.text != "False";
}

}  // namespace

bool t2c_moved(const Value& t2c) {
  if (t2c.is_flag()) return t2c.flag;
  if (t2c.is_text()) return !t2c.text.empty();
  return t2c.is_number() && t2c.number != 0;
}

std::optional<DueCheck> due_check(const TradeRecord& r, double p, double u, bool levels, bool kept_sqf,
                                  bool kept_update) {
  if (r.sqf && !kept_sqf) return DueCheck{1, r.EXIT_TYPE.empty() ? "Exit Clicked" : r.EXIT_TYPE};
  if (r.update_clicked && !kept_update) return DueCheck{2, r.update_msg};
  // A kept exit request is a whole exit: the part of a split is never split again.
  if (!kept_sqf && r.half_exit) return DueCheck{3, "Half Exit Clicked"};
  if (!kept_sqf && r.partial_exit) return DueCheck{4, "Partial Exit Clicked"};
  if (!levels) return std::nullopt;
  const bool b = bought(r);
  if (b ? r.Stop_Loss >= p : r.Stop_Loss <= p) {
    std::string reason = "STOPLOSS";
    if (r.Stop_Loss == r.tsl_trigger) {
      reason = "TSL HIT";
    } else if (t2c_moved(r.t2c)) {
      reason = "TRAIL TO COST";
    }
    return DueCheck{5, reason};
  }
  if (b ? r.Target <= p : r.Target >= p) return DueCheck{6, "TARGET"};
  if (r.CE_PE == "CE") {
    if (b ? u >= r.UN_TR : u <= r.UN_TR) return DueCheck{7, "UNDERLYING EXIT"};
    if (b ? u <= r.UN_SL : u >= r.UN_SL) return DueCheck{8, "UNDERLYING EXIT"};
  } else if (r.CE_PE == "PE") {
    if (b ? u <= r.UN_TR : u >= r.UN_TR) return DueCheck{9, "UNDERLYING EXIT"};
    if (b ? u >= r.UN_SL : u <= r.UN_SL) return DueCheck{10, "UNDERLYING EXIT"};
  }
  return std::nullopt;
}

double trade_pnl(const TradeRecord& r, double p, double multiplier) {
  const double entry = r.ENTRY.num();
  const double diff = bought(r) ? p - entry : entry - p;
  return hd_round(diff * static_cast<double>(r.QTY) * multiplier);
}

double exit_limit_price(const std::string& exit_side, bool perc1, double ltp) {
  if (exit_side == "B") return hd_round(ltp * (perc1 ? 1.01 : 1.05), Rounding::up);
  return hd_round(ltp * (perc1 ? 0.99 : 0.95), Rounding::down);
}

bool trail_step(TradeRecord& r, double p) {
  if (std::isnan(r.TargetTrail)) return false;
  const bool b = bought(r);
  if (!(b ? p >= r.TargetTrail : p <= r.TargetTrail)) return false;
  const double d = b ? 1 : -1;
  const bool points = r.tslType == "PTS";
  const double q = static_cast<double>(r.QTY);
  const double sy = points ? r.y : r.y / q;
  const double sx = points ? r.x : r.x / q;
  r.TargetTrail = hd_round(r.TargetTrail + d * sx);
  // Without a stop only the mark moves on.
  if (std::isnan(r.Stop_Loss)) return false;
  if (r.tsl_price == 0) {
    r.tsl_trigger = hd_round(r.Stop_Loss + d * sy);
    r.tsl_price = hd_round(r.StopLossPrice + d * sy);
  } else {
    r.tsl_trigger = hd_round(r.tsl_trigger + d * sy);
    r.tsl_price = hd_round(r.tsl_price + d * sy);
  }
  if (b ? r.tsl_trigger > r.Stop_Loss : r.tsl_trigger < r.Stop_Loss) {
    r.StopLossPrice = r.tsl_price;
    r.Stop_Loss = r.tsl_trigger;
    return true;
  }
  return false;
}

bool move_to_cost(TradeRecord& r, double p) {
  const bool now = r.trail_now.is_flag() && r.trail_now.flag;
  const bool b = bought(r);
  const bool by_price = !t2c_moved(r.t2c) && (b ? p >= r.TargetTrailt2c : p <= r.TargetTrailt2c);
  if (!now && !by_price) return false;
  r.trail_now = Value::of("Done");
  const double d = b ? 1 : -1;
  const double entry = r.ENTRY.num();
  const double sl1 = setting(r, "sl1");
  const bool has_sl1 = !std::isnan(sl1) && sl1 != 0;
  if (std::isnan(r.Stop_Loss)) {
    r.t2c_trigger = entry;
    const double f = b ? (r.perc1 ? 0.99 : 0.9) : (r.perc1 ? 1.01 : 1.1);
    r.t2c_price = has_sl1 ? r.t2c_trigger - d * sl1 : r.t2c_trigger * f;
    r.t2c = Value::of("bye");
  } else {
    const double gap = r.Stop_Loss - r.StopLossPrice;
    r.t2c_price = b ? (has_sl1 ? entry - sl1 : entry - gap) : entry + std::fabs(gap);
    r.t2c_trigger = entry;
    r.t2c = Value::of("hello");
  }
  r.t2c_price = hd_round(r.t2c_price);
  r.t2c_trigger = hd_round(r.t2c_trigger);
  r.StopLossPrice = r.t2c_price;
  r.Stop_Loss = r.t2c_trigger;
  return true;
}

bool profit_lock(TradeRecord& r) {
  if (!r.trail_exit) return false;
  LockTrail& t = *r.trail_exit;
  const double pnl = r.PNL;
  if (pnl > 0) {
    const double rise_at = t.sec_lock + t.curr_pnl;  // taken once, before this pass's change
    if (pnl > t.first_lock && t.first_done) {
      t.total_exit_value = t.first_profit;
      t.first_done = false;
    }
    if (pnl > rise_at && !t.first_done) {
      t.total_exit_value += t.sec_profit;
      t.curr_pnl = rise_at;
    }
  }
  return t.total_exit_value != 0 && pnl <= t.total_exit_value;
}

void set_entry_levels(TradeRecord& r, const LevelOptions& options) {
  const bool b = bought(r);
  const double d = b ? 1 : -1;
  const double entry = r.ENTRY.num();
  const double q = static_cast<double>(r.QTY);

  if (const double target = setting(r, "target"); !std::isnan(target)) {
    const std::string type = setting_text(r, "target_type");
    double t = NaN;
    if (type == "PTS") t = entry + d * target;
    if (type == "MTM") t = entry + d * target / q;
    if (type == "ABSOLUTE") t = target;
    if (type == "PERC(%)") t = entry * (1 + d * target / 100);
    if (type == "UNDERLYING") r.UN_TR = target;
    const bool exact = options.keep_bought_mtm_target && b && type == "MTM";
    if (!std::isnan(t)) r.Target = options.round_target && !exact ? hd_round(t) : t;
  }
  if (const double sl = setting(r, "sl"); !std::isnan(sl)) {
    const std::string type = setting_text(r, "sl_type");
    if (type == "PTS") r.Stop_Loss = hd_round(entry - d * sl);
    if (type == "MTM") r.Stop_Loss = hd_round(entry - d * sl / q);
    if (type == "ABSOLUTE") r.Stop_Loss = hd_round(sl);
    if (type == "PERC(%)") r.Stop_Loss = hd_round(entry * (1 - d * sl / 100));
    if (type == "UNDERLYING") r.UN_SL = sl;
  }
  if (!std::isnan(r.Stop_Loss)) {
    const double sl1 = setting(r, "sl1");
    if (!std::isnan(sl1)) {
      r.StopLossPrice = setting_text(r, "sl1_type") == "PTS" ? hd_round(r.Stop_Loss - d * sl1)
                                                             : hd_round(r.Stop_Loss * (1 - d * sl1 / 100));
    } else {
      const double f = b ? (r.perc1 ? 0.99 : 0.9) : (r.perc1 ? 1.01 : 1.1);
      r.StopLossPrice = hd_round(r.Stop_Loss * f);
    }
  }
  if (setting_on(r, "tsl")) {
    r.x = setting(r, "x");
    r.y = setting(r, "y");
    r.tslType = setting_text(r, "tsl_type");
    if (r.tslType == "PERC(%)") {
      r.x = entry * r.x / 100;
      r.y = r.Stop_Loss * r.y / 100;
      r.tslType = "PTS";
    }
    r.TargetTrail = r.tslType == "PTS" ? entry + d * r.x : entry + d * r.x / q;
  } else {
    r.TargetTrail = NaN;
  }
  r.t2c = Value::of_flag(false);
  if (setting_on(r, "t2c")) {
    r.trail_to = setting(r, "t2c_price");
    r.t2cType = setting_text(r, "t2c_type");
    if (r.t2cType == "PERC(%)") {
      r.trail_to = entry * r.trail_to / 100;
      r.t2cType = "PTS";
    }
    r.TargetTrailt2c = r.t2cType == "PTS" ? entry + d * r.trail_to : entry + d * r.trail_to / q;
  } else {
    r.TargetTrailt2c = NaN;
  }
}

}  // namespace velmora::standalone
