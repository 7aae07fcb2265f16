/*
 * Keeps the legs of a strategy being edited and turns them into the input of the pricing
 * functions. Edits change the leg list in place, and legs are found again by key. For pricing,
 * each leg is joined with a quote from the caller's resolver, an entry price is chosen, and a
 * volatility is solved from that price before the shared offset is added. Nothing priced is
 * stored, so pricing again picks up later edits.
 */
#include "builder/state.h"

#include "builder/templates.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>

namespace velmora::builder {

// Neither clear nor set_underlying resets the counter, so the key of a removed leg does not come
// to name a new one.
std::string BuilderState::next_key() { return "leg-" + std::to_string(++key_counter_); }

void BuilderState::set_underlying(std::string_view name) {
  if (name == underlying) return;
  underlying = std::string(name);
  legs.clear();
  setup_expiry.reset();
  iv_offset = 0.0;
}

BuilderLeg BuilderState::add(Date expiry, double strike, std::string_view right, std::string_view side, double lots) {
  BuilderLeg leg;
  leg.key = next_key();
  leg.expiry = expiry;
  leg.strike = strike;
  leg.right = std::string(right);
  leg.side = std::string(side);
  // Fractions are cut: 2.9 lots become 2, while 0.5, negatives and NaN become 1. The cap comes
  // before the cast because converting an out-of-range double to int is undefined.
  const double whole = std::trunc(lots);
  leg.lots = whole >= 1.0 ? static_cast<int>(std::min(whole, static_cast<double>(INT_MAX))) : 1;
  legs.push_back(leg);
  return leg;
}

void BuilderState::remove(std::string_view key) {
  std::erase_if(legs, [key](const BuilderLeg& l) { return l.key == key; });
}

void BuilderState::clear() {
  legs.clear();
  iv_offset = 0.0;
}

// The pointer refers into the vector, so adding or removing legs can invalidate it.
const BuilderLeg* BuilderState::leg(std::string_view key) const {
  for (const auto& l : legs)
    if (l.key == key) return &l;
  return nullptr;
}

// as_const selects the const overload; without it this would call itself forever.
BuilderLeg* BuilderState::leg(std::string_view key) { return const_cast<BuilderLeg*>(std::as_const(*this).leg(key)); }

std::string BuilderState::structure_name() const {
  if (legs.empty()) return {};
  std::vector<StructureLeg> shape;
  shape.reserve(legs.size());
  for (const auto& l : legs)
    shape.push_back({l.right, l.side, l.strike, static_cast<double>(l.lots), iso_date(l.expiry)});
  const auto name = detect_strategy_name(shape);
  return name ? std::string(*name) : std::string("Custom");
}

std::vector<PricingLeg> BuilderState::pricing_legs(const LegResolver& resolve, double spot, Instant now,
                                                   double rate) const {
  std::vector<PricingLeg> out;
  out.reserve(legs.size());
  for (const auto& l : legs) {
    const LegQuote quote = resolve ? resolve(l) : LegQuote{};
    double entry = 0.0;
    if (l.price_touched) {
      const double typed = read_typed_number(l.price_text);
      if (typed > 0.0) entry = typed;
    }
    // An unreadable, zero or negative typed price ends up here too, since read_typed_number gives
    // 0 for text it rejects.
    if (!(entry > 0.0)) entry = quote.live_price.value_or(0.0);

    std::optional<double> solved;
    if (spot > 0.0 && entry > 0.0)
      solved = implied_volatility(spot, l.strike, years_between(now, l.expiry), rate, entry, l.right);
    // An override wins over the solved value. With neither, iv stays empty and the offset is not
    // applied.
    const std::optional<double> base = l.iv_override ? l.iv_override : solved;

    PricingLeg p;
    p.right = l.right;
    p.side = l.side;
    p.strike = l.strike;
    p.lots = l.lots;
    p.lot_size = quote.lot_size.value_or(0);
    p.price = entry;
    // The floor keeps sigma positive: a base of 0.12 with an offset of -0.15 gives 0.001, not
    // -0.03.
    if (base) p.iv = std::max(0.001, *base + iv_offset);
    p.expiry = l.expiry;
    out.push_back(std::move(p));
  }
  return out;
}

std::string short_expiry(Date expiry) {
  static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const unsigned month = static_cast<unsigned>(expiry.month());
  // Must come before the lookup, as month 0 would index outside the table.
  if (!expiry.ok()) return {};
  return std::to_string(static_cast<unsigned>(expiry.day())) + " " + MONTHS[month - 1];
}

std::string iso_date(Date date) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

// "1,250.50" gives 1250.5 and "12,34" gives 1234, as group sizes are not checked; "1.2,5" gives 0.
double read_typed_number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return 0.0;
  // Commas only between digits of the whole part; anything else makes the text not a number.
  std::string plain;
  plain.reserve(text.size());
  bool in_fraction = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == 'e' || c == 'E') in_fraction = true;
    if (c == ',') {
      const bool between_digits = i > 0 && i + 1 < text.size() &&
                                  std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                                  std::isdigit(static_cast<unsigned char>(text[i + 1]));
      if (!between_digits || in_fraction) return 0.0;
      continue;
    }
    plain.push_back(c);
  }
  const char* first = plain.data();
  const char* last = plain.data() + plain.size();
  if (first != last && *first == '+') {  // from_chars takes no plus sign
    ++first;
    // Otherwise "+-5" would be read as -5.
    if (first != last && *first == '-') return 0.0;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Rejects trailing text such as "12abc", and the "inf" and "nan" that from_chars accepts.
  if (ec != std::errc{} || end != last || !std::isfinite(value)) return 0.0;
  return value;
}

}  // namespace velmora::builder
