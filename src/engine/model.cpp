/*
 * Carries the engine's records between memory and stored JSON, and turns their states into the
 * words a user sees. Orders and trades are read back through strict converters that throw
 * RecordError naming the bad field, while runtime controls and global settings are read leniently
 * and keep defaults for what is absent. Unit spellings are folded to one form on both reading and
 * writing, so the two sides agree. The display path looks at the trade first, then at the order's
 * purpose, and falls back to the order's plain status last. The only state that changes between
 * calls is the per-thread generator behind new ids.
 */
#include "engine/model.h"
#include "base/india_day.h"
#include "base/text.h"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <random>
#include <unordered_map>

namespace velmora::engine {

namespace {

using base::upper;

// Works on bytes, so only what the C locale functions know is folded. The casts to unsigned char
// matter: passing a negative char to isspace or tolower is undefined behaviour. Text of nothing
// but blanks comes back empty.
std::string lower_trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The position of a name in the array is the value of its enumerator, so each enum must count from
// 0 in the order of its name table. Reordering either one alone changes what stored names mean.
// The match is exact: "Open" does not find "open".
template <class E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

// The order here must follow the enumerators of Direction and Mode, as to_string and parse_in both
// go by index.
constexpr std::array<std::string_view, 2> DIRECTIONS = {"buy", "sell"};
constexpr std::array<std::string_view, 2> MODES = {"live", "paper"};

// ---- strict readers for stored documents ----

[[noreturn]] void bad(const char* key, const char* what) {
  // Never returns, which lets the readers below end on a call to it without a return value.
  throw RecordError(fmt::format("stored record field '{}' {}", key, what));
}

// Gives a pointer into `d`, or null when the key is absent. A key that holds JSON null still gives
// a pointer, so the converter decides what null means. The pointer is good only while `d` lives
// unchanged.
const Json* member(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

// Asks only that the key be there. A null value passes here and is then taken or refused by the
// converter it is handed to.
const Json& required(const Json& d, const char* key) {
  const Json* v = member(d, key);
  if (!v) bad(key, "is missing");
  return *v;
}

// Null reads as empty text; a number or flag is refused, not converted.
std::string as_text(const Json& v, const char* key) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  bad(key, "is not a text");
}

// Keeps null apart from empty text, where as_text folds them together. An order with no broker id
// and one with an empty id therefore stay distinct after a reload.
std::optional<std::string> as_opt_text(const Json& v, const char* key) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  bad(key, "is not a text");
}

// Takes a float only if it is a whole number: 75.0 gives 75, 75.5 throws. Null throws too.
std::int64_t as_int(const Json& v, const char* key) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2^53 (about 9.007e15), below which a double holds each whole
    // number exactly and the cast to 64 bits cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
  }
  bad(key, "is not a whole number");
}

// Refuses null and non-finite values, so a price or P&L read through here can be used in
// arithmetic and comparisons without a NaN check.
double as_num(const Json& v, const char* key) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
  }
  bad(key, "is not a number");
}

std::optional<double> as_opt_num(const Json& v, const char* key) {
  if (v.is_null()) return std::nullopt;
  return as_num(v, key);
}

// An integer counts as a flag, with 0 false and others true. Texts such as "true" are refused.
bool as_flag(const Json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  bad(key, "is not a flag");
}

// Null becomes an empty object, so later lookups in fields such as `raw` find a map.
Json as_map(const Json& v, const char* key) {
  if (v.is_null()) return Json::object();
  if (v.is_object()) return v;
  bad(key, "is not a map");
}

// An absent key leaves the field at the value its struct starts with. A key that is present gets
// no such leniency: a wrong type still throws from `conv`, and so does a null given to as_int,
// as_num or as_flag.
template <class T, class F>
void read_opt(const Json& d, const char* key, T& field, F conv) {
  if (const Json* v = member(d, key)) field = conv(*v, key);
}

// An empty optional is written as null, not left out, which as_opt_num and as_opt_text read back
// as empty.
Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// ---- vocabularies ----

std::string_view to_string(TradeStatus v) { return TRADE_STATUSES[static_cast<std::size_t>(v)]; }
// These lookups index the name tables with no range check, so a value cast from an outside integer
// must be checked before it gets here.
std::string_view to_string(OrderState v) { return ORDER_STATUSES[static_cast<std::size_t>(v)]; }
std::string_view to_string(Purpose v) { return PURPOSES[static_cast<std::size_t>(v)]; }
std::string_view to_string(OrderType v) { return ORDER_TYPES[static_cast<std::size_t>(v)]; }
std::string_view to_string(ProductType v) { return PRODUCT_TYPES[static_cast<std::size_t>(v)]; }
std::string_view to_string(Direction v) { return DIRECTIONS[static_cast<std::size_t>(v)]; }
std::string_view to_string(Mode v) { return MODES[static_cast<std::size_t>(v)]; }

// Each gives nullopt for a name outside its table, leaving the caller to choose between a default
// and an error.
std::optional<TradeStatus> parse_trade_status(std::string_view s) { return parse_in<TradeStatus>(TRADE_STATUSES, s); }
std::optional<OrderState> parse_order_status(std::string_view s) { return parse_in<OrderState>(ORDER_STATUSES, s); }
std::optional<Purpose> parse_purpose(std::string_view s) { return parse_in<Purpose>(PURPOSES, s); }
std::optional<OrderType> parse_order_type(std::string_view s) { return parse_in<OrderType>(ORDER_TYPES, s); }
std::optional<ProductType> parse_product_type(std::string_view s) { return parse_in<ProductType>(PRODUCT_TYPES, s); }
std::optional<Direction> parse_direction(std::string_view s) { return parse_in<Direction>(DIRECTIONS, s); }
std::optional<Mode> parse_mode(std::string_view s) { return parse_in<Mode>(MODES, s); }

// Takes the stored text directly, so an unknown status simply counts as not live.
bool is_live_trade_status(std::string_view status) {
  return std::find(LIVE_TRADE_STATUSES.begin(), LIVE_TRADE_STATUSES.end(), status) != LIVE_TRADE_STATUSES.end();
}

// Wider than is_exit_order in leg_orders.h: parked stops and targets count here as well. Swapping
// one test for the other would change which orders are taken for exits.
bool is_exit_purpose(std::string_view purpose) {
  return purpose == "exit" || purpose == "partial_exit" || purpose == "flip" || purpose == "stop_loss" ||
         purpose == "target";
}

// ---- exit reasons ----

const std::array<ExitReasonLabel, 21> EXIT_REASON_LABELS = {{
    {"SL_HIT", "SL HIT"},
    {"TARGET_HIT", "TARGET HIT"},
    {"TSL_HIT", "TSL HIT"},
    {"T2C_HIT", "T2C HIT"},
    {"LOCK_TRAIL_HIT", "LOCK TRAIL HIT"},
    {"TERMINAL_SL_HIT", "SL HIT"},
    {"TERMINAL_TARGET_HIT", "TARGET HIT"},
    {"GLOBAL_PROFIT_HIT", "GLOBAL PROFIT HIT"},
    {"GLOBAL_LOSS_HIT", "GLOBAL LOSS HIT"},
    {"GLOBAL_LOCK_TRAIL_HIT", "LOCK TRAIL HIT"},
    {"GLOBAL_UNDERLYING_HIGH_HIT", "UNDERLYING HIGH HIT"},
    {"GLOBAL_UNDERLYING_LOW_HIT", "UNDERLYING LOW HIT"},
    {"EXIT_ALL", "EXIT ALL CLICKED"},
    {"MANUAL_EXIT", "EXIT CLICKED"},
    {"MANUAL_TERMINAL_EXIT", "Manual Exit"},
    {"HALF_EXIT", "HALF EXIT CLICKED"},
    {"PARTIAL_EXIT", "PARTIAL EXIT CLICKED"},
    {"FLIP_SIDE", "FLIP B/S CLICKED"},
    {"FLIP_OPTION", "FLIP CE/PE CLICKED"},
    {"ROLL", "ROLLED"},
    {"AUTO_EXIT_TIME", "AUTO EXIT TIME"},
}};

// The codes that make an order latch in TradeOrder::latches_risk_exit. Clicked exits, the timed
// exit and the TERMINAL_ codes are absent, so orders with those reasons do not latch. Entries must
// be upper case, as the lookup raises only its input.
const std::array<std::string_view, 10> RUNTIME_RISK_EXIT_REASONS = {"SL_HIT",
                                                                    "T2C_HIT",
                                                                    "TSL_HIT",
                                                                    "TARGET_HIT",
                                                                    "LOCK_TRAIL_HIT",
                                                                    "GLOBAL_LOSS_HIT",
                                                                    "GLOBAL_PROFIT_HIT",
                                                                    "GLOBAL_LOCK_TRAIL_HIT",
                                                                    "GLOBAL_UNDERLYING_LOW_HIT",
                                                                    "GLOBAL_UNDERLYING_HIGH_HIT"};
// All three are also in the list above; a target or a lock trail is a risk exit but not of this
// family.
const std::array<std::string_view, 3> STOP_FAMILY = {"SL_HIT", "T2C_HIT", "TSL_HIT"};

// Codes match in any case: "sl_hit" gives "SL HIT". An unlisted code still reads well, as
// "MY_CODE" gives "MY CODE". Empty stays empty, which display_status relies on to tell that no
// reason was recorded.
std::string format_exit_reason(std::string_view code) {
  if (code.empty()) return {};
  const std::string up = upper(code);
  for (const auto& row : EXIT_REASON_LABELS)
    if (row.code == up) return std::string(row.label);
  std::string out = up;
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// Upper-cases first, so a reason stored in lower case is still recognised. An empty code is not in
// the list and gives false.
bool is_runtime_risk_exit_reason(std::string_view code) {
  const std::string up = upper(code);
  return std::find(RUNTIME_RISK_EXIT_REASONS.begin(), RUNTIME_RISK_EXIT_REASONS.end(), up) !=
         RUNTIME_RISK_EXIT_REASONS.end();
}

bool is_stop_family(std::string_view code) {
  const std::string up = upper(code);
  return std::find(STOP_FAMILY.begin(), STOP_FAMILY.end(), up) != STOP_FAMILY.end();
}

// Only "created" changes its word, to PENDING. A status outside the six is passed on in upper
// case, so a broker's own "modified" shows as MODIFIED.
std::string to_bridge_status(std::string_view s) {
  if (s == "created") return "PENDING";
  if (s == "sent") return "SENT";
  if (s == "open") return "OPEN";
  if (s == "complete") return "COMPLETE";
  if (s == "rejected") return "REJECTED";
  if (s == "cancelled") return "CANCELLED";
  return upper(s);
}

// An id shorter than a prefix cannot match it, since substr stops at the end of the id and the
// comparison then fails on length.
bool is_synthetic_order_id(std::string_view id) {
  for (auto p : SYNTHETIC_ORDER_ID_PREFIXES)
    if (id.substr(0, p.size()) == p) return true;
  return false;
}

// ---- RuntimeControls ----

std::string normalise_risk_unit(std::string_view unit) {
  // Case and outer blanks are dropped before matching, so " PTS " gives "points". Empty or unknown
  // text also ends as "points", which means a misspelt "percent" turns the same number into a
  // distance in points.
  const std::string u = lower_trim(unit);
  if (u == "pts" || u == "point" || u == "points") return "points";
  if (u == "%" || u == "percent" || u == "percentage") return "percent";
  if (u == "absolute" || u == "absolute_value" || u == "absolute value" || u == "abs") return "absolute";
  if (u == "underlying" || u == "mtm") return u;
  return "points";
}

// Narrower than the risk units: "absolute" and "underlying" are not kept for trailing and become
// "points".
std::string normalise_trail_unit(std::string_view unit) {
  const std::string u = lower_trim(unit);
  if (u == "%" || u == "percent" || u == "percentage") return "percent";
  if (u == "mtm") return u;
  return "points";
}

// Falls back to "percent", the opposite of the two functions above. An empty gap unit thus means
// percent, while an empty stop unit means points.
std::string normalise_gap_unit(std::string_view unit) {
  const std::string u = lower_trim(unit);
  return (u == "pts" || u == "point" || u == "points") ? "points" : "percent";
}

// Running it twice changes nothing more, as each normalised unit maps to itself. Whatever is not
// an object in `lock_trail` becomes null, so later code has two cases to handle, an object or
// null.
void RuntimeControls::normalise() {
  sl_unit = normalise_risk_unit(sl_unit);
  target_unit = normalise_risk_unit(target_unit);
  tsl_unit = normalise_trail_unit(tsl_unit);
  t2c_unit = normalise_trail_unit(t2c_unit);
  sl_l_diff_unit = normalise_gap_unit(sl_l_diff_unit);
  if (!lock_trail.is_object()) lock_trail = nullptr;
}

// A missing "enabled" counts as on; only a falsy one switches the lock off. So {"firstLock": 500}
// is enabled, while the same map with "enabled" false, or with a "firstLock" of 0, is not.
bool RuntimeControls::lock_trail_enabled() const {
  if (!lock_trail.is_object() || lock_trail.empty()) return false;
  if (auto it = lock_trail.find("enabled"); it != lock_trail.end() && !json_truthy(*it)) return false;
  auto fl = lock_trail.find("firstLock");
  return fl != lock_trail.end() && json_number(*fl) > 0;
}

// Zero and negative levels count as unset. A recorded `t2c_now_at` is enough by itself, even with
// every level at 0. `tsl_step` and `exit_delay_sec` only shape other rules, so they do not count.
bool RuntimeControls::has_risk() const {
  return sl > 0 || target > 0 || tsl > 0 || t2c > 0 || !t2c_now_at.empty() || lock_trail_enabled();
}

// Writes the keys that from_dict ranks first, never the camel-case ones, so a map loaded with
// older keys is stored again under the current names.
Json RuntimeControls::to_dict() const {
  // Units are written normalised even when code set a field directly.
  Json d = Json::object();
  d["sl"] = sl;
  d["sl_unit"] = normalise_risk_unit(sl_unit);
  d["target"] = target;
  d["target_unit"] = normalise_risk_unit(target_unit);
  d["tsl"] = tsl;
  d["tsl_step"] = tsl_step;
  d["tsl_unit"] = normalise_trail_unit(tsl_unit);
  d["t2c"] = t2c;
  d["t2c_unit"] = normalise_trail_unit(t2c_unit);
  d["exit_delay_sec"] = exit_delay_sec;
  // Applies the same object-or-null rule as normalise(), again without touching the field.
  d["lock_trail"] = lock_trail.is_object() ? lock_trail : Json(nullptr);
  d["lock_trail_mode"] = lock_trail_mode;
  d["t2c_now_at"] = t2c_now_at;
  d["t2c_now_price"] = t2c_now_price;
  d["sl_l_diff"] = sl_l_diff;
  d["sl_l_diff_unit"] = normalise_gap_unit(sl_l_diff_unit);
  return d;
}

// Does not throw on a non-object: defaults come back, still normalised. Keys not in the table are
// ignored and are lost when the result is written again.
RuntimeControls RuntimeControls::from_dict(const Json& in) {
  RuntimeControls c;
  if (!in.is_object()) {
    c.normalise();
    return c;
  }
  // One pass over the stored map. Older camel-case keys stand in for a field only when the field's
  // own key is absent; where two stand for one field the first listed wins (slLDiff over slLimitDiff).
  enum Field {
    // The enumerators double as indexes into `value` and `rank` below.
    SL,
    SL_UNIT,
    TARGET,
    TARGET_UNIT,
    TSL,
    TSL_STEP,
    TSL_UNIT,
    T2C,
    T2C_UNIT,
    EXIT_DELAY,
    LOCK_TRAIL,
    LOCK_TRAIL_MODE,
    T2C_NOW_AT,
    T2C_NOW_PRICE,
    SL_L_DIFF,
    SL_L_DIFF_UNIT,
    // Sizes both arrays, so it must stay last; a field listed after it would index past their
    // ends.
    FIELD_COUNT
  };
  // Ties a stored key to its field; among keys for the same field, the lowest rank wins.
  struct Slot {
    Field field;
    int rank;  // 0 the field's own key, then the camel-case keys in their order
  };
  // Built once, on first use. The string_view keys point at literals, which last as long as the
  // program, so nothing here dangles.
  static const std::unordered_map<std::string_view, Slot> KEYS = {
      {"sl", {SL, 0}},
      {"sl_unit", {SL_UNIT, 0}},
      {"slUnit", {SL_UNIT, 1}},
      {"target", {TARGET, 0}},
      {"target_unit", {TARGET_UNIT, 0}},
      {"targetUnit", {TARGET_UNIT, 1}},
      {"tsl", {TSL, 0}},
      {"tsl_step", {TSL_STEP, 0}},
      {"tslStep", {TSL_STEP, 1}},
      {"tsl_unit", {TSL_UNIT, 0}},
      {"tslUnit", {TSL_UNIT, 1}},
      {"t2c", {T2C, 0}},
      {"t2c_unit", {T2C_UNIT, 0}},
      {"t2cUnit", {T2C_UNIT, 1}},
      {"exit_delay_sec", {EXIT_DELAY, 0}},
      {"exitDelaySec", {EXIT_DELAY, 1}},
      {"lock_trail", {LOCK_TRAIL, 0}},
      {"lockTrail", {LOCK_TRAIL, 1}},
      {"lock_trail_mode", {LOCK_TRAIL_MODE, 0}},
      {"lockTrailMode", {LOCK_TRAIL_MODE, 1}},
      {"t2c_now_at", {T2C_NOW_AT, 0}},
      {"t2cNowAt", {T2C_NOW_AT, 1}},
      {"t2c_now_price", {T2C_NOW_PRICE, 0}},
      {"t2cNowPrice", {T2C_NOW_PRICE, 1}},
      {"sl_l_diff", {SL_L_DIFF, 0}},
      {"slLDiff", {SL_L_DIFF, 1}},
      {"slLimitDiff", {SL_L_DIFF, 2}},
      {"sl_l_diff_unit", {SL_L_DIFF_UNIT, 0}},
      {"slLDiffUnit", {SL_L_DIFF_UNIT, 1}},
      {"slLimitDiffUnit", {SL_L_DIFF_UNIT, 2}},
  };
  // Holds pointers into `in`, null where no key was seen. They are read before the function
  // returns, so nothing needs copying until a field is set.
  std::array<const Json*, FIELD_COUNT> value{};
  std::array<int, FIELD_COUNT> rank;
  // Any number above the highest rank in the table will do; it lets the first key met for a field
  // be accepted.
  rank.fill(99);
  for (auto it = in.begin(); it != in.end(); ++it) {
    auto k = KEYS.find(std::string_view(it.key()));
    // Makes the result independent of the map's key order. With "slLDiff" (rank 1) and
    // "slLimitDiff" (rank 2) both present, the second is skipped if it comes later and replaced if
    // it comes first. Rank looks at presence and not at content, so a null "sl_unit" still beats a
    // filled "slUnit".
    if (k == KEYS.end() || k->second.rank >= rank[k->second.field]) continue;
    rank[k->second.field] = k->second.rank;
    value[k->second.field] = &it.value();
  }
  // An absent field keeps the struct's default; 0.0 is handed to json_number as its fallback.
  auto num = [&](Field f, double& out) {
    if (value[f]) out = json_number(*value[f], 0.0);
  };
  // Null becomes empty text here and does not keep the default. For a unit, normalise() then turns
  // that into "points", or "percent" for the gap.
  auto txt = [&](Field f, std::string& out) {
    if (value[f]) out = value[f]->is_null() ? std::string() : json_text(*value[f]);
  };
  num(SL, c.sl);
  txt(SL_UNIT, c.sl_unit);
  num(TARGET, c.target);
  txt(TARGET_UNIT, c.target_unit);
  num(TSL, c.tsl);
  num(TSL_STEP, c.tsl_step);
  txt(TSL_UNIT, c.tsl_unit);
  num(T2C, c.t2c);
  txt(T2C_UNIT, c.t2c_unit);
  num(EXIT_DELAY, c.exit_delay_sec);
  // Anything but an object is dropped, leaving the default in place.
  if (value[LOCK_TRAIL] && value[LOCK_TRAIL]->is_object()) c.lock_trail = *value[LOCK_TRAIL];
  txt(LOCK_TRAIL_MODE, c.lock_trail_mode);
  txt(T2C_NOW_AT, c.t2c_now_at);
  num(T2C_NOW_PRICE, c.t2c_now_price);
  num(SL_L_DIFF, c.sl_l_diff);
  txt(SL_L_DIFF_UNIT, c.sl_l_diff_unit);
  // Has to come after the unit texts are filled in, or raw spellings such as "pts" would reach
  // code that compares with "points".
  c.normalise();
  return c;
}

// ---- GlobalSettings ----

void GlobalSettings::validate() const {
  // Zero or negative counts as not set throughout. X of 10 with Y of 0 throws; both at 0 passes.
  // The on/off flags are not consulted, so a bad pair is refused even while its feature is off.
  if ((mtm_x > 0) != (mtm_y > 0)) throw SettingsError("Global trailing stop loss requires both X and Y values.");
  // The trail moves the loss exit, so without a loss level it would have nothing to start from.
  if (mtm_x > 0 && mtm_y > 0 && !(mtm_loss > 0))
    throw SettingsError("Trailing SL needs a Loss value - it trails the Loss exit (For Trail Need L).");
  // The local names give the roles: `lock_first_lock` is the profit to reach and
  // `lock_first_profit` the profit then kept. Reach 1000 with minimum 500 passes, as do equal
  // values; 500 with 1000 throws, since it would lock in more than was reached.
  const double reach = lock_first_lock, lock_min = lock_first_profit;
  if (reach > 0 && !(lock_min > 0)) throw SettingsError("Lock Min cannot be 0.");
  if (lock_min > 0 && !(reach > 0)) throw SettingsError("Profit Reach cannot be 0");
  if (reach > 0 && lock_min > 0 && reach < lock_min) throw SettingsError("Profit Reach >= Lock Min Profit.");
  // The same three rules for the second step: for each `inc` of further profit the kept amount
  // rises by `trail_min`. An increase of 200 with a trail of 100 passes, 100 with 200 throws.
  const double inc = lock_second_lock, trail_min = lock_second_profit;
  if (inc > 0 && !(trail_min > 0)) throw SettingsError("Trail Min cannot 0.");
  if (trail_min > 0 && !(inc > 0)) throw SettingsError("Inc. Profit cannot be 0.");
  if (inc > 0 && trail_min > 0 && inc < trail_min) throw SettingsError("Inc. Profit >= Trail Min Profit.");
}

// Writes the values as they are, without calling validate(), so a caller that must store only
// consistent settings has to run it first.
Json GlobalSettings::to_dict() const {
  Json d = Json::object();
  d["mtm_enabled"] = mtm_enabled;
  d["mtm_profit"] = mtm_profit;
  d["mtm_loss"] = mtm_loss;
  d["mtm_x"] = mtm_x;
  d["mtm_y"] = mtm_y;
  d["underlying_enabled"] = underlying_enabled;
  d["underlying_high"] = underlying_high;
  d["underlying_low"] = underlying_low;
  d["underlying_symbol"] = underlying_symbol;
  d["lock_enabled"] = lock_enabled;
  d["lock_first_lock"] = lock_first_lock;
  d["lock_first_profit"] = lock_first_profit;
  d["lock_second_lock"] = lock_second_lock;
  d["lock_second_profit"] = lock_second_profit;
  d["auto_exit_time"] = auto_exit_time;
  return d;
}

// Lenient like RuntimeControls::from_dict, and it does not validate either. Absent keys keep their
// defaults.
GlobalSettings GlobalSettings::from_dict(const Json& d) {
  GlobalSettings g;
  if (!d.is_object()) return g;
  auto num = [&](const char* k, double& f) {
    if (auto it = d.find(k); it != d.end()) f = json_number(*it, 0.0);
  };
  // Null keeps the default for flags and texts, whereas a null number is passed on to json_number.
  auto flag = [&](const char* k, bool& f) {
    if (auto it = d.find(k); it != d.end() && !it->is_null()) f = json_truthy(*it);
  };
  auto txt = [&](const char* k, std::string& f) {
    if (auto it = d.find(k); it != d.end() && !it->is_null()) f = json_text(*it);
  };
  flag("mtm_enabled", g.mtm_enabled);
  num("mtm_profit", g.mtm_profit);
  num("mtm_loss", g.mtm_loss);
  num("mtm_x", g.mtm_x);
  num("mtm_y", g.mtm_y);
  flag("underlying_enabled", g.underlying_enabled);
  num("underlying_high", g.underlying_high);
  num("underlying_low", g.underlying_low);
  txt("underlying_symbol", g.underlying_symbol);
  flag("lock_enabled", g.lock_enabled);
  num("lock_first_lock", g.lock_first_lock);
  num("lock_first_profit", g.lock_first_profit);
  num("lock_second_lock", g.lock_second_lock);
  num("lock_second_profit", g.lock_second_profit);
  txt("auto_exit_time", g.auto_exit_time);
  return g;
}

// ---- TradeOrder ----

bool TradeOrder::is_live_working() const { return status == "created" || status == "sent" || status == "open"; }

// No broker id means not synthetic. at_a_broker in leg_orders.h tests for an id separately for
// this reason, and lets paper ids through even when they are synthetic.
bool TradeOrder::is_synthetic() const { return broker_order_id && is_synthetic_order_id(*broker_order_id); }

// Tells whether this order shows that a risk rule has already acted. A rejected exit still
// latches, so a "SL_HIT" exit counts when sent and when refused, but not while only created or
// once cancelled. Parked stops and targets do not latch.
bool TradeOrder::latches_risk_exit() const {
  if (purpose != "exit" && purpose != "partial_exit" && purpose != "flip") return false;
  if (status != "sent" && status != "open" && status != "complete" && status != "rejected") return false;
  auto it = raw.find("reason");
  // The is_string test must come first, because get_ref throws on any other type.
  return it != raw.end() && it->is_string() && is_runtime_risk_exit_reason(it->get_ref<const std::string&>());
}

// The key names are a contract with from_dict. document() spells the same fields out by hand, so a
// new field belongs in all three.
Json TradeOrder::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["trade_id"] = trade_id;
  d["account_key"] = account_key;
  d["broker_order_id"] = opt_json(broker_order_id);
  d["user_order_id"] = user_order_id;
  d["symbol"] = symbol;
  d["exchange"] = exchange;
  d["token"] = token;
  d["direction"] = direction;
  d["quantity"] = quantity;
  d["order_type"] = order_type;
  d["product_type"] = product_type;
  d["price"] = price;
  d["trigger_price"] = trigger_price;
  d["purpose"] = purpose;
  d["status"] = status;
  d["filled_qty"] = filled_qty;
  d["avg_price"] = avg_price;
  d["message"] = message;
  d["placed_at"] = placed_at;
  d["executed_at"] = executed_at;
  d["linked_entry_order_id"] = opt_json(linked_entry_order_id);
  d["raw"] = raw;
  return d;
}

namespace {

// The JSON text of `v` as the ledger writes it.
std::string json_text_of(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends `"name":` and `s` as a JSON string. Text that needs no escaping (the usual ids, names and
// times) is copied as it is; anything else is written by the JSON library.
void put_text(std::string& out, std::string_view name, std::string_view s) {
  // `name` brings its own quotes, colon and any leading comma or brace; nothing is added around
  // it.
  out += name;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Quotes, backslashes and control bytes need escaping. Bytes from 0x7f up go to the library as
    // well, which replaces broken UTF-8 instead of throwing.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      // Writes the whole of `s` again, not just the rest. Nothing of it is in `out` yet, since the
      // plain copy happens only after the loop has passed every byte.
      out += json_text_of(Json(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

// An unset value becomes null and an empty one becomes "", the distinction as_opt_text reads back.
void put_opt_text(std::string& out, std::string_view name, const std::optional<std::string>& s) {
  if (s) {
    put_text(out, name, *s);
  } else {
    out += name;
    out += "null";
  }
}

// Takes Json so that whole numbers and doubles share the library's formatting: a quantity of 100
// is written 100, a price of 100 is written 100.0.
void put_number(std::string& out, std::string_view name, const Json& v) {
  out += name;
  out += json_text_of(v);
}

}  // namespace

// Builds the text directly, without a Json tree for the whole order. The opening brace travels
// with "id" and each later name carries its comma, so "id" must stay first and a moved or added
// line needs its own comma.
std::string TradeOrder::document() const {
  std::string out;
  // A starting size that spares regrowth for ordinary orders; longer ones still fit, as the string
  // grows.
  out.reserve(640);
  put_text(out, "{\"id\":", id);
  put_text(out, ",\"trade_id\":", trade_id);
  put_text(out, ",\"account_key\":", account_key);
  put_opt_text(out, ",\"broker_order_id\":", broker_order_id);
  put_text(out, ",\"user_order_id\":", user_order_id);
  put_text(out, ",\"symbol\":", symbol);
  put_text(out, ",\"exchange\":", exchange);
  put_text(out, ",\"token\":", token);
  put_text(out, ",\"direction\":", direction);
  put_number(out, ",\"quantity\":", quantity);
  put_text(out, ",\"order_type\":", order_type);
  put_text(out, ",\"product_type\":", product_type);
  put_number(out, ",\"price\":", price);
  put_number(out, ",\"trigger_price\":", trigger_price);
  put_text(out, ",\"purpose\":", purpose);
  put_text(out, ",\"status\":", status);
  put_number(out, ",\"filled_qty\":", filled_qty);
  put_number(out, ",\"avg_price\":", avg_price);
  put_text(out, ",\"message\":", message);
  put_text(out, ",\"placed_at\":", placed_at);
  put_text(out, ",\"executed_at\":", executed_at);
  put_opt_text(out, ",\"linked_entry_order_id\":", linked_entry_order_id);
  // `raw` can nest to any depth, so the library writes it whole.
  out += ",\"raw\":";
  out += json_text_of(raw);
  out += '}';
  return out;
}

// Keys up to "status" must be present, and the first one missing or of a wrong type ends the read
// with RecordError, so no half-read order is returned. Status, purpose and direction are taken as
// plain text and are not checked against the vocabularies.
TradeOrder TradeOrder::from_dict(const Json& d) {
  if (!d.is_object()) throw RecordError("stored order is not a JSON object");
  TradeOrder o;
  o.id = as_text(required(d, "id"), "id");
  o.trade_id = as_text(required(d, "trade_id"), "trade_id");
  o.account_key = as_text(required(d, "account_key"), "account_key");
  o.broker_order_id = as_opt_text(required(d, "broker_order_id"), "broker_order_id");
  o.user_order_id = as_text(required(d, "user_order_id"), "user_order_id");
  o.symbol = as_text(required(d, "symbol"), "symbol");
  o.exchange = as_text(required(d, "exchange"), "exchange");
  o.token = as_text(required(d, "token"), "token");
  o.direction = as_text(required(d, "direction"), "direction");
  o.quantity = as_int(required(d, "quantity"), "quantity");
  o.order_type = as_text(required(d, "order_type"), "order_type");
  o.product_type = as_text(required(d, "product_type"), "product_type");
  o.price = as_num(required(d, "price"), "price");
  o.trigger_price = as_num(required(d, "trigger_price"), "trigger_price");
  o.purpose = as_text(required(d, "purpose"), "purpose");
  o.status = as_text(required(d, "status"), "status");
  // From here on an absent key keeps its default, so records without these fields still load.
  read_opt(d, "filled_qty", o.filled_qty, as_int);
  read_opt(d, "avg_price", o.avg_price, as_num);
  read_opt(d, "message", o.message, as_text);
  read_opt(d, "placed_at", o.placed_at, as_text);
  read_opt(d, "executed_at", o.executed_at, as_text);
  read_opt(d, "linked_entry_order_id", o.linked_entry_order_id, as_opt_text);
  read_opt(d, "raw", o.raw, as_map);
  return o;
}

// ---- Trade ----

bool Trade::verification_pending() const {
  // Applies only to live trades with status "open"; a mark left in `raw` has no effect on a paper
  // trade or after the status moves on.
  if (mode != "live" || status != "open") return false;
  auto it = raw.find("position_verification");
  return it != raw.end() && json_truthy(*it);
}

// Stricter than the status text: a trade marked "open" with nothing left open, or with its
// position still unverified, is not open here.
bool Trade::is_open() const { return status == "open" && open_quantity > 0 && !verification_pending(); }

// The result is at least 1, so it can be used as a divisor. Fractions are cut before the test:
// 75.9 gives 75, while 0.4 becomes 0 and then 1.
std::int64_t Trade::lot_size() const {
  auto it = raw.find("lot_size");
  if (it == raw.end()) return 1;
  const double v = json_number(*it, 0.0);
  const auto n = static_cast<std::int64_t>(v);
  return n > 0 ? n : 1;
}

// An absent, zero or negative value gives 0.05, so rounding to a tick never divides by zero.
double Trade::tick_size() const {
  auto it = raw.find("tick_size");
  if (it == raw.end()) return 0.05;
  const double v = json_number(*it, 0.0);
  return v > 0 ? v : 0.05;
}

// A segment stored in `raw` wins; the exchange decides only when there is none, or it is empty.
std::string Trade::segment() const {
  if (auto it = raw.find("segment"); it != raw.end() && json_truthy(*it)) return json_text(*it);
  return exchange == "MCX" ? "mcx_options" : "options";
}

// Prices not known yet are written as null, so a trade without an exit price is not mistaken for
// one closed at 0.
Json Trade::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["app_type"] = app_type;
  d["account_key"] = account_key;
  d["broker"] = broker;
  d["client_id"] = client_id;
  d["mode"] = mode;
  d["symbol"] = symbol;
  d["exchange"] = exchange;
  d["token"] = token;
  d["direction"] = direction;
  d["quantity"] = quantity;
  d["product_type"] = product_type;
  d["status"] = status;
  d["open_quantity"] = open_quantity;
  d["entry_price"] = opt_json(entry_price);
  d["exit_price"] = opt_json(exit_price);
  d["realized_pnl"] = realized_pnl;
  d["unrealized_pnl"] = unrealized_pnl;
  d["peak_profit"] = peak_profit;
  d["sl_price"] = opt_json(sl_price);
  d["target_price"] = opt_json(target_price);
  d["sl_at_cost"] = sl_at_cost;
  d["runtime_controls"] = runtime_controls;
  d["global_state"] = global_state;
  d["opened_at"] = opened_at;
  d["closed_at"] = closed_at;
  d["last_exit_reason"] = last_exit_reason;
  d["last_status_error"] = last_status_error;
  d["raw"] = raw;
  return d;
}

// Keys through "product_type" are required, the rest optional, with the same all-or-nothing result
// as for orders.
Trade Trade::from_dict(const Json& d) {
  if (!d.is_object()) throw RecordError("stored trade is not a JSON object");
  Trade t;
  t.id = as_text(required(d, "id"), "id");
  t.app_type = as_text(required(d, "app_type"), "app_type");
  t.account_key = as_text(required(d, "account_key"), "account_key");
  t.broker = as_text(required(d, "broker"), "broker");
  t.client_id = as_text(required(d, "client_id"), "client_id");
  t.mode = as_text(required(d, "mode"), "mode");
  t.symbol = as_text(required(d, "symbol"), "symbol");
  t.exchange = as_text(required(d, "exchange"), "exchange");
  t.token = as_text(required(d, "token"), "token");
  t.direction = as_text(required(d, "direction"), "direction");
  t.quantity = as_int(required(d, "quantity"), "quantity");
  t.product_type = as_text(required(d, "product_type"), "product_type");
  read_opt(d, "status", t.status, as_text);
  // as_text turns a null status into empty text, so null and "" both end as "opening" and the
  // trade always has a status.
  if (t.status.empty()) t.status = "opening";
  read_opt(d, "open_quantity", t.open_quantity, as_int);
  read_opt(d, "entry_price", t.entry_price, as_opt_num);
  read_opt(d, "exit_price", t.exit_price, as_opt_num);
  read_opt(d, "realized_pnl", t.realized_pnl, as_num);
  read_opt(d, "unrealized_pnl", t.unrealized_pnl, as_num);
  read_opt(d, "peak_profit", t.peak_profit, as_num);
  read_opt(d, "sl_price", t.sl_price, as_opt_num);
  read_opt(d, "target_price", t.target_price, as_opt_num);
  read_opt(d, "sl_at_cost", t.sl_at_cost, as_flag);
  // Kept as a plain map; alias keys and units are sorted out only when RuntimeControls::from_dict
  // is run on it.
  read_opt(d, "runtime_controls", t.runtime_controls, as_map);
  read_opt(d, "global_state", t.global_state, as_map);
  read_opt(d, "opened_at", t.opened_at, as_text);
  read_opt(d, "closed_at", t.closed_at, as_text);
  read_opt(d, "last_exit_reason", t.last_exit_reason, as_text);
  read_opt(d, "last_status_error", t.last_status_error, as_text);
  read_opt(d, "raw", t.raw, as_map);
  return t;
}

// ---- display_status ----

std::string display_status(const Trade& trade, const TradeOrder& order) {
  // Has to come first: such a trade still has status "open", so the entry branch below would show
  // it as RUNNING. This applies to every order of the trade, not just its entry.
  if (trade.verification_pending()) {
    const std::string pv = json_text(trade.raw.value("position_verification", Json()));
    if (pv == "missing") return "POSITION MISSING - REVIEW";
    if (pv == "mismatch") return "POSITION MISMATCH - REVIEW";
    return "VERIFICATION PENDING";
  }
  // Empty when the trade has no exit reason; the tests below then fall through to the order's own
  // state.
  const std::string exit_label = format_exit_reason(trade.last_exit_reason);
  if (order.purpose == "entry") {
    if (trade.status == "open") return "RUNNING";
    // A filled entry shows as running even while its trade is still "opening", or already
    // "closing". One that is complete with nothing filled does not.
    if (order.status == "complete" && order.filled_qty > 0 &&
        (trade.status == "opening" || trade.status == "open" || trade.status == "closing"))
      return "RUNNING";
    // The entry is still waiting, and its order type decides the word shown.
    if (trade.status == "opening" && order.status != "rejected" && order.status != "cancelled" &&
        order.status != "complete") {
      const std::string b = to_bridge_status(order.status);
      // The two types lean opposite ways: a market order shows SENT until it is reported open,
      // while a limit order shows OPEN unless it is just sent. A "created" order thus reads SENT
      // as MARKET and OPEN as LIMIT.
      if (order.order_type == "MARKET") return b == "OPEN" ? "OPEN" : "SENT";
      if (order.order_type == "LIMIT") return b == "SENT" ? "SENT" : "OPEN";
      // These wait for a trigger, so they show PENDING whatever the order's own working status is.
      if (order.order_type == "SL" || order.order_type == "SL-M" || order.order_type == "UNDERLYING") return "PENDING";
      if (b == "OPEN" || b == "PENDING" || b == "SENT" || b == "MODIFIED" || b == "TRIGGER PENDING") return b;
      return "SENT";
    }
    // Once closed, the entry row shows why the trade ended: a last reason of "TARGET_HIT" gives
    // "TARGET HIT".
    if (trade.status == "closed" && !exit_label.empty()) return exit_label;
  }
  // A parked stop waits for its trigger and a target rests as a limit, hence the two words;
  // created, sent and open are not told apart.
  if (order.purpose == "stop_loss" && order.is_live_working()) return "PENDING";
  if (order.purpose == "target" && order.is_live_working()) return "OPEN";
  // Uses the trade's reason and not the order's purpose, so a stop filled after trailing can show
  // "TSL HIT".
  if ((order.purpose == "stop_loss" || order.purpose == "target") && order.status == "complete" && !exit_label.empty())
    return exit_label;
  // A reason on the order itself is shown ahead of its status, so an exit with one reads as that
  // reason even when rejected.
  if (auto it = order.raw.find("reason"); it != order.raw.end() && json_truthy(*it))
    return format_exit_reason(json_text(*it));
  return to_bridge_status(order.status);
}

// ---- identifiers and times ----

std::string new_id() {
  // One generator per thread, so ids are made without a lock and threads do not share a sequence.
  // Seeding from random_device happens once, on a thread's first call.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uint64_t hi = gen(), lo = gen();
  // Clears the 13th hex digit and sets it to 4.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  // Fixes the top two bits to 10, so the 17th hex digit is 8, 9, a or b.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // Each half is padded to 16 digits, so an id is always 32 lower-case hex characters, with no
  // dashes.
  return fmt::format("{:016x}{:016x}", hi, lo);
}

// Fixed-width, zero-padded fields are what make the text sort by time. No zone offset is written,
// so a reader must know the stamp is India's time.
std::string iso_local(TimePoint t) {
  // India's wall time, whatever the machine's zone: stored stamps then compare as text by India's day.
  using namespace std::chrono;
  const auto wall = base::to_india(floor<base::Micros>(t));
  // Cuts and does not round: a time ending in 30.9996 seconds gives 30.999, so a stamp never runs
  // ahead into the next second or day.
  const auto ms = floor<milliseconds>(wall);
  // Taken from the shifted time, so the date changes at India's midnight: 20:00 UTC is stamped
  // 01:30 on the following day.
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// India's day on any machine clock: the trading day, not the machine's date.
std::string iso_local_date(TimePoint t) { return base::india_day(std::chrono::floor<base::Micros>(t)); }

// Reads the system clock, which can be set back, so later calls are not certain to give later
// stamps.
std::string now_iso() { return iso_local(std::chrono::system_clock::now()); }

}  // namespace velmora::engine
