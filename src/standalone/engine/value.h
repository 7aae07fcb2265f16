#pragma once

// Small value helpers of the standalone scalper: the mixed-kind value some record keys hold, the
// price rounding and the lot and slice arithmetic.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::standalone {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One value of a key that holds more than one kind (a number or empty text; false or a word).
struct Value {
  enum class Kind { nan, number, text, flag };
  Kind kind = Kind::nan;
  double number = NaN;
  std::string text;
  bool flag = false;

  static Value none() { return {}; }
  static Value of(double d) {
    Value v;
    if (std::isnan(d)) return v;
    v.kind = Kind::number;
    v.number = d;
    return v;
  }
  static Value of(std::string s) {
    Value v;
    v.kind = Kind::text;
    v.text = std::move(s);
    return v;
  }
  static Value of(const char* s) { return of(std::string(s)); }
  static Value of_flag(bool b) {
    Value v;
    v.kind = Kind::flag;
    v.flag = b;
    return v;
  }

  bool is_number() const { return kind == Kind::number; }
  bool is_text() const { return kind == Kind::text; }
  bool is_flag() const { return kind == Kind::flag; }
  bool is_nan() const { return kind == Kind::nan; }
  // The number, or NaN for any other kind.
  double num() const { return kind == Kind::number ? number : NaN; }
  bool operator==(const Value& o) const;
};

// A number written as it is held: "100.0", "262.5", "nan", "inf".
std::string as_held(double value);
// A value written as it is held: numbers as above, texts as they are, "True"/"False", "nan".
std::string as_held(const Value& value);
// A trade's strike as every screen and banner names it: a whole strike as the instrument map keys
// it ("24250", not "24250.0"), a fractional one as held ("245.5"), a text (a script) as it is.
std::string strike_label(const Value& strike);

enum class Rounding { round, up, down };
// One decimal: nearest tenth with exact halves to the even tenth (100.25 -> 100.2), or up or down.
double hd_round(double value, Rounding how = Rounding::round);
// As above for a value of any kind: what is not a number comes back unchanged.
Value hd_round(const Value& value, Rounding how = Rounding::round);
// Nearest multiple of `step`, an exact half going to the even multiple (22525 by 50 -> 22500).
double round_to_step(double price, double step);
// Two decimals for the P&L sums.
double round2(double value);
// An amount of money to the paisa, as a message shows it: "86.30", "-900.00".
std::string paisa_text(double value);

using LotTable = std::map<std::string, double>;
// lots x lot size (1 when the symbol has none).
std::int64_t qty_calc(const LotTable& lotsize, const std::string& symbol, double lots);
// quantity / lot size, not rounded.
double lot_calc(const LotTable& lotsize, const std::string& symbol, double quantity);
std::int64_t lot_multiplier(const LotTable& lotsize, const std::string& symbol);
// Lots closed by a half exit: the whole lots halved and rounded down, at least 1 (1 for no number).
std::int64_t half_exit_lots(const Value& lots);
// The most order slices one entry sends: each is an order, a record and a monitor.
inline constexpr std::int64_t MAX_SLICES = 100;
// The sentence refusing `quantity` when it needs more than MAX_SLICES orders of `largest`; none
// when it is within them.
std::optional<std::string> slices_refusal(std::int64_t quantity, std::int64_t largest);
// Order slices: whole slices of `largest`, then the rest. Throws std::invalid_argument for a
// negative quantity, a largest slice below 1 or more than MAX_SLICES slices (the refusal's text).
std::vector<std::int64_t> qty_list_giver(std::int64_t quantity, std::int64_t largest);

}  // namespace velmora::standalone
