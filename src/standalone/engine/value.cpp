#include "standalone/engine/value.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace velmora::standalone {

bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::nan:
      return true;
    case Kind::number:
      return number == o.number;
    case Kind::text:
      return text == o.text;
    case Kind::flag:
      return flag == o.flag;
  }
  return false;
}

std::string as_held(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  // Shortest form; a whole number still shows that it is a decimal ("100.0").
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string as_held(const Value& value) {
  switch (value.kind) {
    case Value::Kind::number:
      return as_held(value.number);
    case Value::Kind::text:
      return value.text;
    case Value::Kind::flag:
      return value.flag ? "True" : "False";
    case Value::Kind::nan:
      break;
  }
  return "nan";
}

std::string strike_label(const Value& strike) {
  if (!strike.is_number() || !std::isfinite(strike.number) || std::floor(strike.number) != strike.number)
    return as_held(strike);
  return std::to_string(std::llround(strike.number));
}

double hd_round(double value, Rounding how) {
  if (!std::isfinite(value)) return value;
  const double tenths = value * 10;
  switch (how) {
    case Rounding::up:
      return std::ceil(tenths) / 10;
    case Rounding::down:
      return std::floor(tenths) / 10;
    case Rounding::round:
      break;
  }
  // nearbyint rounds halves to even in the default rounding mode; std::round would not.
  return std::nearbyint(tenths) / 10;
}

Value hd_round(const Value& value, Rounding how) {
  if (!value.is_number()) return value;
  return Value::of(hd_round(value.number, how));
}

double round_to_step(double price, double step) { return std::nearbyint(price / step) * step; }

double round2(double value) { return std::nearbyint(value * 100) / 100; }

std::string paisa_text(double value) {
  if (!std::isfinite(value)) return as_held(value);
  const double paise = round2(value);
  char buf[64];
  // A loss rounded to nothing reads 0.00, not -0.00.
  auto res = std::to_chars(buf, buf + sizeof buf, paise == 0 ? 0.0 : paise, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr);
}

namespace {
double lot_of(const LotTable& lotsize, const std::string& symbol) {
  auto it = lotsize.find(symbol);
  return it == lotsize.end() ? 1.0 : it->second;
}
}  // namespace

std::int64_t qty_calc(const LotTable& lotsize, const std::string& symbol, double lots) {
  return static_cast<std::int64_t>(lots * lot_of(lotsize, symbol));
}

double lot_calc(const LotTable& lotsize, const std::string& symbol, double quantity) {
  return quantity / lot_of(lotsize, symbol);
}

std::int64_t lot_multiplier(const LotTable& lotsize, const std::string& symbol) {
  return static_cast<std::int64_t>(lot_of(lotsize, symbol));
}

std::int64_t half_exit_lots(const Value& lots) {
  if (!lots.is_number() || !std::isfinite(lots.number)) return 1;
  const auto whole = static_cast<std::int64_t>(lots.number);
  return std::max<std::int64_t>(whole / 2, 1);
}

std::optional<std::string> slices_refusal(std::int64_t quantity, std::int64_t largest) {
  if (quantity <= 0 || largest < 1) return std::nullopt;
  const std::int64_t orders = quantity / largest + (quantity % largest != 0 ? 1 : 0);
  if (orders <= MAX_SLICES) return std::nullopt;
  return "Quantity " + std::to_string(quantity) + " needs " + std::to_string(orders) + " orders of " +
         std::to_string(largest) + ": at most " + std::to_string(MAX_SLICES) + " are placed at once.";
}

std::vector<std::int64_t> qty_list_giver(std::int64_t quantity, std::int64_t largest) {
  if (quantity < 0) throw std::invalid_argument("quantity " + std::to_string(quantity) + " is negative");
  if (largest < 1) throw std::invalid_argument("largest order quantity " + std::to_string(largest) + " is below 1");
  if (auto refusal = slices_refusal(quantity, largest)) throw std::invalid_argument(*refusal);
  std::vector<std::int64_t> slices(static_cast<std::size_t>(quantity / largest), largest);
  if (quantity % largest != 0) slices.push_back(quantity % largest);
  return slices;
}

}  // namespace velmora::standalone
