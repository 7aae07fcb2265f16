/*
 * Works out what a leg or a whole book should do next from the prices, quantities and settings it
 * is handed, and returns the answer without keeping anything. Per-leg prices go through the tick
 * rounding; the side and the unit text then pick which comparison or formula applies, and an
 * unrecognised unit counts as plain price points. The trailing stop and the ladders remember the
 * past only through a peak, a floor or a JSON state that the caller must store and pass back on
 * the next call. The two global ladders also store a text signature of their settings in that
 * state, and a changed signature starts them afresh.
 */
#include "engine/risk_math.h"

#include "engine/model.h"
#include "marketdata/contract.h"
#include "marketdata/vocabulary.h"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::engine {

// Keyed by master name: the parsers file the natural-gas mini (NATGASMINI in every broker's file)
// under NATURALGASM, the universe's name for it, so that is the name looked up here.
const std::array<FreezeFallback, 16> FREEZE_FALLBACK = {{
    {"BANKNIFTY", 900},
    {"NIFTY", 1800},
    {"FINNIFTY", 1800},
    {"MIDCPNIFTY", 2800},
    {"SENSEX", 1000},
    {"BANKEX", 600},
    {"SILVER", 600},
    {"GOLDM", 1000},
    {"GOLD", 10000},
    {"NATURALGAS", 60000},
    {"SILVERM", 600},
    {"CRUDEOILM", 10000},
    {"ZINC", 100000},
    {"COPPER", 70000},
    {"CRUDEOIL", 10000},
    {"NATURALGASM", 60000},
}};

namespace {
// Any text other than exactly "buy" counts as short, so a misspelt side flips every comparison
// built on this.
bool is_long(std::string_view direction) { return direction == "buy"; }
// Clears the binary noise that multiplying by a tick leaves behind, so equal levels compare equal.
double round4(double v) { return std::nearbyint(v * 10000.0) / 10000.0; }
}  // namespace

// Counts whole ticks and multiplies back: 101.03 at a tick of 0.05 is 2020.6 ticks, which becomes
// 2021 and gives 101.05.
std::optional<double> round_to_tick(std::optional<double> price, double tick) {
  if (!price) return std::nullopt;
  // Written as a negation so that a NaN tick also lands here; the price then comes back untouched.
  if (!(tick > 0)) return price;
  // nearbyint in the default rounding mode sends a half to the even count.
  return round4(std::nearbyint(*price / tick) * tick);
}

// The contract's own figure wins over the table. A result of 0 means no limit is known, which the
// split functions take as "send it in one order".
std::int64_t freeze_limit(const marketdata::Contract& c) {
  if (c.freeze_qty > 0) return c.freeze_qty;
  const std::string u = marketdata::master_name(c.underlying);
  for (const auto& row : FREEZE_FALLBACK)
    if (row.underlying == u) return row.limit;
  return 0;
}

// Must follow the same steps as split_for_freeze, or a count checked beforehand would differ from
// the orders made.
std::size_t split_for_freeze_count(std::int64_t quantity, std::int64_t limit, std::int64_t lot_size) {
  if (quantity <= 0) return 0;
  const std::int64_t lot = std::max<std::int64_t>(lot_size, 1);
  // Each order must be whole lots, so the limit is cut down to a lot multiple: 900 with a lot of
  // 35 becomes 875. A limit smaller than one lot is raised to one lot, which also keeps the
  // divisor above zero.
  if (limit > 0) limit = std::max(lot, (limit / lot) * lot);
  if (limit <= 0 || quantity <= limit) return 1;
  // Rounds up without adding to quantity first, which could overflow. 2000 at 875 is 2 full orders
  // plus a rest, so 3.
  return static_cast<std::size_t>(quantity / limit + (quantity % limit != 0));
}

std::vector<std::int64_t> split_for_freeze(std::int64_t quantity, std::int64_t limit, std::int64_t lot_size) {
  std::vector<std::int64_t> out;
  if (quantity <= 0) return out;
  const std::int64_t lot = std::max<std::int64_t>(lot_size, 1);
  if (limit > 0) limit = std::max(lot, (limit / lot) * lot);
  if (limit <= 0 || quantity <= limit) {
    out.push_back(quantity);
    return out;
  }
  // Full-size orders come first and the rest last: 2000 at 875 gives 875, 875, 250.
  const std::int64_t full = quantity / limit, rest = quantity % limit;
  out.assign(static_cast<std::size_t>(full), limit);
  if (rest != 0) out.push_back(rest);
  return out;
}

Levels compute_initial_levels(std::optional<double> entry, std::int64_t quantity, std::string_view direction,
                              const RuntimeControls& c, double tick) {
  Levels out;
  if (!entry || !(*entry > 0)) return out;
  const double e = *entry;
  // At least 1, because the mtm unit divides by it.
  const double q = static_cast<double>(std::max<std::int64_t>(quantity, 1));
  const bool lng = is_long(direction);
  // Turns one setting into a price. With an entry of 200 and a sign of -1, 10 percent gives 180,
  // and an mtm amount of 1500 on 75 units is 20 points, so also 180. The absolute and underlying
  // units take the amount as the level itself, so the sign has no effect there.
  auto level = [&](double amount, const std::string& unit, double sign) -> std::optional<double> {
    if (!(amount > 0)) return std::nullopt;
    double v;
    if (unit == "percent")
      v = e * (1.0 + sign * amount / 100.0);
    else if (unit == "absolute" || unit == "underlying")
      v = amount;
    else if (unit == "mtm")
      v = e + sign * amount / q;
    else
      v = e + sign * amount;
    auto r = round_to_tick(v, tick);
    // A distance larger than the entry would put the level at or below zero, so that level is left
    // unset.
    if (!r || *r <= 0) return std::nullopt;
    return r;
  };
  // The stop lies on the losing side of the entry and the target on the winning side, hence the
  // opposite signs.
  out.sl = level(c.sl, c.sl_unit, lng ? -1.0 : 1.0);
  out.target = level(c.target, c.target_unit, lng ? 1.0 : -1.0);
  return out;
}

// Touching the level counts as a hit. Any kind other than "sl" is tested as a target, and a
// missing or non-positive underlying price never hits.
bool check_underlying_hit(std::optional<double> up, double level, std::string_view kind, bool long_underlying) {
  if (!up || !(*up > 0)) return false;
  const bool at_or_below = *up <= level, at_or_above = *up >= level;
  if (kind == "sl") return long_underlying ? at_or_below : at_or_above;
  return long_underlying ? at_or_above : at_or_below;
}

// Tells whether the leg gains when the underlying rises. A put reverses the side, so a sold PE is
// long the underlying; every other option type, an empty one included, follows the order's side.
bool underlying_position(std::string_view direction, std::string_view option_type) {
  if (option_type == "PE") return direction == "sell";
  return direction == "buy";
}

std::optional<std::string_view> evaluate_risk_hit(std::string_view direction, double last, std::optional<double> sl,
                                                  std::optional<double> target, const RuntimeControls& c, double pnl,
                                                  std::optional<double> underlying_price,
                                                  std::optional<bool> long_underlying,
                                                  std::optional<std::string_view> stop_unit_override) {
  const bool lng = is_long(direction);
  // Without an explicit value the leg's own side is used, which does not allow for a put;
  // underlying_position gives the value that does.
  const bool long_u = long_underlying.value_or(lng);
  // A missing price (0) says nothing about the market; it must not look like a crash through a stop.
  const bool priced = last > 0;
  if (sl) {
    // The override changes only how the stop is read; the target keeps its own unit.
    const std::string_view unit = stop_unit_override ? *stop_unit_override : std::string_view(c.sl_unit);
    bool hit;
    // For mtm the stop price only switches the test on, and the amount comes from the controls.
    // fabs lets 1500 and -1500 both mean a loss of 1500.
    if (unit == "mtm")
      hit = pnl <= -std::fabs(c.sl);
    else if (unit == "underlying")
      hit = check_underlying_hit(underlying_price, *sl, "sl", long_u);
    else
      hit = priced && (lng ? last <= *sl : last >= *sl);
    if (hit) return SL_HIT;
  }
  if (target) {
    bool hit;
    if (c.target_unit == "mtm")
      hit = pnl >= c.target;
    else if (c.target_unit == "underlying")
      hit = check_underlying_hit(underlying_price, *target, "target", long_u);
    else
      hit = priced && (lng ? last >= *target : last <= *target);
    if (hit) return TARGET_HIT;
  }
  return std::nullopt;
}

// Expresses a leg's profit in the unit its trigger was set in, so the trailing stop and trail to
// cost can compare the two directly. Percent is measured against the entry, mtm takes the leg's
// P&L as given, and other units stay in points.
double to_monitoring_units(double price_profit, std::string_view unit, double entry, double pnl,
                           std::int64_t /*quantity*/) {
  if (unit == "percent") return entry > 0 ? price_profit / entry * 100.0 : 0.0;
  if (unit == "mtm") return pnl;
  return price_profit;
}

// Moves the stop by whole steps of the best profit seen, so a pullback never loosens it. Bought at
// 100 with an initial stop of 90, trailing 3 for every 5: a peak of 12 is 2 steps, an offset of 6
// and a stop of 96.
TslUpdate compute_tsl_update(std::string_view direction, double entry, double last, std::int64_t quantity, double pnl,
                             const RuntimeControls& c, std::optional<double> current_sl,
                             std::optional<double> initial_sl, double stored_peak, double tick) {
  const double every = c.tsl;
  // Without a step size of its own, the stop moves as far as the profit interval.
  const double by = c.tsl_step > 0 ? c.tsl_step : c.tsl;
  if (!(every > 0) || !(by > 0) || !(entry > 0) || !(last > 0)) return {current_sl, stored_peak, false};
  const bool lng = is_long(direction);
  const double profit = lng ? last - entry : entry - last;
  const double units = to_monitoring_units(profit, c.tsl_unit, entry, pnl, quantity);
  const double peak = std::max(stored_peak, units);
  const double steps = std::floor(peak / every);
  // No step is complete yet, but a new peak still reports changed so that the caller can store it.
  if (steps <= 0) return {current_sl, peak, peak != stored_peak};
  // Steps are counted from this fixed base and not from the current stop; otherwise the same steps
  // would be added again on each call.
  const double base = (initial_sl && std::isfinite(*initial_sl) && *initial_sl > 0) ? *initial_sl : entry;
  const double offset_units = steps * by;
  double offset;
  if (c.tsl_unit == "percent")
    offset = base * offset_units / 100.0;
  else if (c.tsl_unit == "mtm")
    offset = offset_units / static_cast<double>(std::max<std::int64_t>(quantity, 1));
  else
    offset = offset_units;
  // round_to_tick returns empty only for an empty price, so the dereference always has a value.
  const double next = *round_to_tick(lng ? base + offset : base - offset, tick);
  // With no current stop, the infinity on the loosest side lets any finite candidate win.
  const double cur = current_sl
                         ? *current_sl
                         : (lng ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  if (lng ? next > cur : next < cur) return {next, peak, true};
  return {current_sl, peak, peak != stored_peak};
}

// Fires once: the returned sl_at_cost, handed back on the next call, blocks a second move. An
// empty price with changed false means leave the stop alone, not clear it. The current stop is not
// an input, so the entry price may be looser than it; better_stop picks the tighter of two.
T2CUpdate compute_t2c_update(std::string_view direction, double entry, double last, std::int64_t quantity, double pnl,
                             const RuntimeControls& c, bool sl_at_cost, double tick) {
  if (sl_at_cost || !(c.t2c > 0) || !(entry > 0) || !(last > 0)) return {std::nullopt, sl_at_cost, false};
  const double profit = is_long(direction) ? last - entry : entry - last;
  if (to_monitoring_units(profit, c.t2c_unit, entry, pnl, quantity) < c.t2c) return {std::nullopt, sl_at_cost, false};
  return {round_to_tick(entry, tick), true, true};
}

// Tighter means higher for a long leg and lower for a short one; a missing side gives way to the
// other.
std::optional<double> better_stop(std::string_view direction, std::optional<double> current,
                                  std::optional<double> candidate) {
  if (!candidate) return current;
  if (!current) return candidate;
  return is_long(direction) ? std::max(*current, *candidate) : std::min(*current, *candidate);
}

Json LockTrailState::to_dict() const {
  Json d = Json::object();
  d["armed"] = armed;
  d["peakProfit"] = peak_profit;
  d["lockedFloor"] = locked_floor ? Json(*locked_floor) : Json(nullptr);
  return d;
}

// Reads what to_dict wrote and falls back to the unarmed defaults for a non-object or missing
// keys.
LockTrailState LockTrailState::from_dict(const Json& d) {
  LockTrailState s;
  if (!d.is_object()) return s;
  s.armed = json_truthy(d.value("armed", Json(false)));
  s.peak_profit = json_number(d.value("peakProfit", Json(0.0)), 0.0);
  if (auto it = d.find("lockedFloor"); it != d.end() && !it->is_null()) {
    // NaN marks an unreadable value, so a stored floor of 0 is still kept as a real floor.
    const double f = json_number(*it, std::nan(""));
    if (!std::isnan(f)) s.locked_floor = f;
  }
  return s;
}

// Arms at first_lock, then raises the floor by second_profit for each second_lock of further peak.
// With 5000, 2000, 1000 and 500, a peak of 7300 is 2 steps past 5000, so the floor is 3000 and a
// P&L of 3000 or less exits.
LockTrailResult compute_lock_trail(const LockTrailState& prev, double pnl, double first_lock, double first_profit,
                                   double second_lock, double second_profit) {
  LockTrailState s = prev;
  s.peak_profit = std::max(prev.peak_profit, pnl);
  if (!s.armed && first_lock > 0 && s.peak_profit >= first_lock) {
    s.armed = true;
    s.locked_floor = first_profit;
  }
  // A restored state can be armed with a peak below the present first_lock; the last condition
  // keeps the step count from going negative.
  if (s.armed && second_lock > 0 && second_profit > 0 && s.peak_profit >= first_lock) {
    const double steps = std::floor((s.peak_profit - first_lock) / second_lock);
    const double trailed = first_profit + steps * second_profit;
    // The floor only rises, even when changed settings would now work out a lower one.
    s.locked_floor = std::max(s.locked_floor.value_or(first_profit), trailed);
  }
  const bool exit = s.armed && s.locked_floor && pnl <= *s.locked_floor;
  return {s, exit};
}

std::string py_float_repr(double v) {
  if (std::isnan(v)) return "NaN";
  // These spellings, like NaN above, are those of Python's json module; repr itself writes nan and
  // inf.
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits, then laid out the way Python's repr does.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  for (char ch : mant)
    if (ch != '.') digits += ch;
  std::string out;
  // Python writes plain decimals for exponents from -4 to 15. 0.05 has the digits "5" and exponent
  // -2, so one zero is put in after "0."; 1000 has the digit "1" and exponent 3, so three zeros
  // and ".0" follow.
  if (exp >= -4 && exp < 16) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0)
      out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    else if (static_cast<std::size_t>(point) >= digits.size())
      out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    else
      out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else {
    // The exponent gets a sign and at least two digits, so 1.5e-7 becomes 1.5e-07.
    out = digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1, std::string::npos);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

// Compared as text with the signature in the stored state, so a change of key order, spacing or
// number format here would reset every saved trail.
std::string mtm_trail_signature(const GlobalSettings& s) {
  return fmt::format("{{\"profit\": {}, \"loss\": {}, \"x\": {}, \"y\": {}}}", py_float_repr(s.mtm_profit),
                     py_float_repr(s.mtm_loss), py_float_repr(s.mtm_x), py_float_repr(s.mtm_y));
}

std::string lock_trail_signature(const GlobalSettings& s) {
  return fmt::format("{{\"firstLock\": {}, \"firstProfit\": {}, \"secondLock\": {}, \"secondProfit\": {}}}",
                     py_float_repr(s.lock_first_lock), py_float_repr(s.lock_first_profit),
                     py_float_repr(s.lock_second_lock), py_float_repr(s.lock_second_profit));
}

namespace {
// Missing, null and unreadable values all come back as none, so the caller has one case to check.
std::optional<double> opt_number(const Json& st, const char* key) {
  auto it = st.find(key);
  if (it == st.end() || it->is_null()) return std::nullopt;
  const double v = json_number(*it, std::nan(""));
  if (std::isnan(v)) return std::nullopt;
  return v;
}
Json to_json(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// Raises the loss limit as profit grows; it only returns the state and decides no exit. With loss
// 5000, x 1000 and y 500 it starts at -5000, and a P&L of 1200 moves the limit to -4500 and the
// next trigger to 2000.
Json compute_global_mtm_trail(const Json& state, double pnl, const GlobalSettings& s) {
  const std::string sig = mtm_trail_signature(s);
  Json st;
  // The type check comes first because indexing a const object by a key it lacks is undefined in
  // the JSON library.
  if (state.is_object() && state.value("signature", Json()).is_string() &&
      state["signature"].get<std::string>() == sig) {
    st = state;
  } else {
    st = Json::object();
    st["signature"] = sig;
    st["lossThreshold"] = s.mtm_loss > 0 ? Json(-std::fabs(s.mtm_loss)) : Json(nullptr);
    st["nextTrailAt"] = s.mtm_x > 0 ? Json(s.mtm_x) : Json(nullptr);
  }
  const auto next = opt_number(st, "nextTrailAt");
  const auto threshold = opt_number(st, "lossThreshold");
  // One step per call: a P&L several triggers ahead catches up over the following calls.
  if (s.mtm_loss > 0 && s.mtm_x > 0 && s.mtm_y > 0 && next && *next != 0 && threshold && pnl >= *next) {
    st["lossThreshold"] = to_json(*threshold + s.mtm_y);
    st["nextTrailAt"] = to_json(*next + s.mtm_x);
  }
  return st;
}

GlobalLockResult compute_global_lock_trail(const Json& state, double pnl, const GlobalSettings& s) {
  const double reach = s.lock_first_lock, lock_min = s.lock_first_profit;
  const double inc = s.lock_second_lock, trail_min = s.lock_second_profit;
  const std::string sig = lock_trail_signature(s);
  Json st;
  if (state.is_object() && state.value("signature", Json()).is_string() &&
      state["signature"].get<std::string>() == sig) {
    st = state;
  } else {
    st = Json::object();
    st["signature"] = sig;
    st["currPnl"] = reach;
    // Despite its name, the stored firstDone is true while the first lock is still pending. Saved
    // states rely on this sense. With no minimum lock there is no first step to wait for.
    st["firstDone"] = lock_min > 0;
    st["totalExitValue"] = 0.0;
  }
  double ref = json_number(st.value("currPnl", Json(reach)), reach);
  bool first_pending = json_truthy(st.value("firstDone", Json(false)));
  double locked = json_number(st.value("totalExitValue", Json(0.0)), 0.0);
  if (pnl > 0) {
    // Strictly above, so a P&L of exactly the reach locks nothing, unlike compute_lock_trail.
    if (reach > 0 && pnl > reach && first_pending) {
      locked = lock_min;
      first_pending = false;
    }
    // Runs after the first lock so that one large jump can do both. With reach 5000, minimum 2000
    // and steps of 1000 for 500, a P&L of 7300 locks 2000, then adds 2 steps for 3000.
    if (inc > 0 && trail_min > 0 && pnl > ref + inc && !first_pending) {
      const double steps = std::floor((pnl - ref) / inc);
      locked += steps * trail_min;
      // The reference advances by whole steps only, here to 7000, so no profit is counted twice
      // and the remaining 300 counts towards the next step.
      ref += steps * inc;
    }
  }
  st["currPnl"] = ref;
  st["firstDone"] = first_pending;
  st["totalExitValue"] = locked;
  // Tested outside the profit branch, so a fall straight from profit into loss still exits. A
  // locked value of 0 never does.
  return {st, locked > 0 && locked >= pnl};
}

// Halves in whole lots, rounding down but never below one lot: 375 in lots of 75 is 5 lots, so
// 150. The final cap keeps a holding smaller than a lot from being oversold.
std::int64_t half_quantity(std::int64_t open_quantity, std::int64_t lot_size) {
  const std::int64_t lot = std::max<std::int64_t>(lot_size, 1);
  const std::int64_t lots = open_quantity / lot;
  const std::int64_t half = std::max<std::int64_t>(lots / 2, 1);
  return std::min(half * lot, open_quantity);
}

double order_pnl(std::string_view direction, double entry, double last, double quantity) {
  const double v = (last - entry) * quantity;
  return is_long(direction) ? v : -v;
}

}  // namespace velmora::engine
