/*
 * Holds the table of option structures, written as lots, strike steps and expiry steps from the
 * at-the-money strike, and works it in both directions. apply_template turns a row into legs on
 * listed strikes. detect_strategy_name goes the other way: it reduces real legs and the table rows
 * to the same canonical shape and looks for an equal one. The lookups by shelf hand out pointers
 * into the table, which lives as long as the program. The one thing built at run time is the list
 * of row shapes, filled at the first detection and kept.
 */
#include "builder/templates.h"

#include "builder/pricing.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <tuple>

namespace velmora::builder {

namespace {

// These texts must equal the entries of BIASES and CATEGORIES, because rows are picked and grouped
// by comparing the text itself.
constexpr std::string_view BULLISH = "Bullish", BEARISH = "Bearish", NEUTRAL = "Neutral";
constexpr std::string_view HIGH_VOL = "High Volatility", LOW_VOL = "Low Volatility";

// A leg written as in the table: signed lots (+ buy, - sell), right, offset, expiry offset.
constexpr TemplateLeg L(int signed_lots, std::string_view right, int offset, int expiry_offset = 0) {
  // The sign becomes the side and the count is stored without it: L(-2, CE, 2) is a sell of 2 lots
  // two steps above the money. A count of 0 would come out as a sell of 0 lots, so rows use
  // non-zero counts.
  return {right, signed_lots > 0 ? std::string_view("buy") : std::string_view("sell"), offset,
          signed_lots > 0 ? signed_lots : -signed_lots, expiry_offset};
}

// Copies the lists into the fixed slots, which lets a whole row be a compile-time constant. A
// third shelf or a ninth leg would index past the slots, and in a constant expression that stops
// the build.
constexpr StrategyTemplate T(std::string_view id, std::string_view name,
                             std::initializer_list<std::string_view> shelves, std::string_view bias,
                             std::initializer_list<TemplateLeg> legs) {
  StrategyTemplate t{};
  t.id = id;
  t.name = name;
  for (auto s : shelves) t.category_slots[t.category_count++] = s;
  t.bias = bias;
  for (const auto& l : legs) t.leg_slots[t.leg_count++] = l;
  return t;
}

constexpr std::string_view CE = "CE", PE = "PE";

}  // namespace

// The header declares the table extern, which is what makes this constexpr definition visible to
// other sources. Row order counts: the shelf lists keep it, and detection returns the first row
// whose shape matches. The size 37 is repeated in the header and in template_shapes, so a new row
// changes all of them.
constexpr std::array<StrategyTemplate, 37> STRATEGY_TEMPLATES{{
    T("buy-call", "Buy Call", {BULLISH, HIGH_VOL}, BULLISH, {L(1, CE, 0)}),
    T("sell-put", "Sell Put", {BULLISH, LOW_VOL}, BULLISH, {L(-1, PE, 0)}),
    T("bull-call-spread", "Bull Call Spread", {BULLISH}, BULLISH, {L(1, CE, 0), L(-1, CE, 2)}),
    T("bull-put-spread", "Bull Put Spread", {BULLISH, LOW_VOL}, BULLISH, {L(-1, PE, 0), L(1, PE, -2)}),
    T("call-ratio-back-spread", "Call Ratio Back Spread", {BULLISH, HIGH_VOL}, BULLISH, {L(-1, CE, 0), L(2, CE, 2)}),
    T("bull-condor", "Bull Condor", {BULLISH}, BULLISH, {L(1, CE, 1), L(-1, CE, 2), L(-1, CE, 3), L(1, CE, 4)}),
    T("bull-butterfly", "Bull Butterfly", {BULLISH}, BULLISH, {L(1, CE, 0), L(-2, CE, 2), L(1, CE, 4)}),
    T("long-synthetic-future", "Long Synthetic Future", {BULLISH}, BULLISH, {L(1, CE, 0), L(-1, PE, 0)}),
    T("buy-put", "Buy Put", {BEARISH, HIGH_VOL}, BEARISH, {L(1, PE, 0)}),
    T("sell-call", "Sell Call", {BEARISH, LOW_VOL}, BEARISH, {L(-1, CE, 0)}),
    T("bear-call-spread", "Bear Call Spread", {BEARISH, LOW_VOL}, BEARISH, {L(-1, CE, 0), L(1, CE, 2)}),
    T("bear-put-spread", "Bear Put Spread", {BEARISH}, BEARISH, {L(1, PE, 0), L(-1, PE, -2)}),
    T("put-ratio-back-spread", "Put Ratio Back Spread", {BEARISH, HIGH_VOL}, BEARISH, {L(-1, PE, 0), L(2, PE, -2)}),
    T("bear-condor", "Bear Condor", {BEARISH}, BEARISH, {L(1, PE, -1), L(-1, PE, -2), L(-1, PE, -3), L(1, PE, -4)}),
    T("bear-butterfly", "Bear Butterfly", {BEARISH}, BEARISH, {L(1, PE, 0), L(-2, PE, -2), L(1, PE, -4)}),
    T("short-synthetic-future", "Short Synthetic Future", {BEARISH}, BEARISH, {L(1, PE, 0), L(-1, CE, 0)}),
    T("short-straddle", "Short Straddle", {NEUTRAL, LOW_VOL}, NEUTRAL, {L(-1, CE, 0), L(-1, PE, 0)}),
    T("short-strangle", "Short Strangle", {NEUTRAL, LOW_VOL}, NEUTRAL, {L(-1, CE, 2), L(-1, PE, -2)}),
    T("iron-butterfly", "Iron Butterfly", {NEUTRAL, LOW_VOL}, NEUTRAL,
      {L(-1, CE, 0), L(-1, PE, 0), L(1, CE, 2), L(1, PE, -2)}),
    T("short-iron-condor", "Short Iron Condor", {NEUTRAL, LOW_VOL}, NEUTRAL,
      {L(1, PE, -4), L(-1, PE, -2), L(-1, CE, 2), L(1, CE, 4)}),
    T("batman", "Batman", {NEUTRAL}, NEUTRAL, {L(1, CE, 0), L(-2, CE, 2), L(1, PE, 0), L(-2, PE, -2)}),
    T("double-plateau", "Double Plateau", {NEUTRAL}, NEUTRAL,
      {L(1, CE, 1), L(-1, CE, 2), L(-1, CE, 3), L(1, CE, 4), L(1, PE, -1), L(-1, PE, -2), L(-1, PE, -3), L(1, PE, -4)}),
    T("jade-lizard", "Jade Lizard", {NEUTRAL, LOW_VOL}, NEUTRAL, {L(-1, PE, -2), L(-1, CE, 2), L(1, CE, 4)}),
    T("reverse-jade-lizard", "Reverse Jade Lizard", {NEUTRAL, LOW_VOL}, NEUTRAL,
      {L(-1, CE, 2), L(-1, PE, -2), L(1, PE, -4)}),
    T("call-ratio-spread", "Call Ratio Spread", {LOW_VOL}, BULLISH, {L(1, CE, 0), L(-2, CE, 2)}),
    T("put-ratio-spread", "Put Ratio Spread", {LOW_VOL}, BEARISH, {L(1, PE, 0), L(-2, PE, -2)}),
    T("long-straddle", "Long Straddle", {HIGH_VOL}, NEUTRAL, {L(1, CE, 0), L(1, PE, 0)}),
    T("long-strangle", "Long Strangle", {HIGH_VOL}, NEUTRAL, {L(1, CE, 2), L(1, PE, -2)}),
    T("long-iron-butterfly", "Long Iron Butterfly", {HIGH_VOL}, NEUTRAL,
      {L(1, CE, 0), L(1, PE, 0), L(-1, CE, 2), L(-1, PE, -2)}),
    T("long-iron-condor", "Long Iron Condor", {HIGH_VOL}, NEUTRAL,
      {L(-1, PE, -4), L(1, PE, -2), L(1, CE, 2), L(-1, CE, 4)}),
    T("strip", "Strip", {HIGH_VOL}, BEARISH, {L(2, PE, 0), L(1, CE, 0)}),
    T("strap", "Strap", {HIGH_VOL}, BULLISH, {L(2, CE, 0), L(1, PE, 0)}),
    T("calendar-call", "Calendar with Calls", {NEUTRAL, LOW_VOL}, NEUTRAL, {L(-1, CE, 0), L(1, CE, 0, 1)}),
    T("calendar-put", "Calendar with Puts", {NEUTRAL, LOW_VOL}, NEUTRAL, {L(-1, PE, 0), L(1, PE, 0, 1)}),
    T("diagonal-call", "Diagonal with Calls", {BULLISH, LOW_VOL}, BULLISH, {L(-1, CE, 0), L(1, CE, 2, 1)}),
    T("diagonal-put", "Diagonal with Puts", {BEARISH, LOW_VOL}, BEARISH, {L(-1, PE, 0), L(1, PE, -2, 1)}),
    T("double-diagonal", "Double Diagonal", {NEUTRAL, LOW_VOL}, NEUTRAL,
      {L(-1, CE, 2), L(-1, PE, -2), L(1, CE, 4, 1), L(1, PE, -4, 1)}),
}};

bool is_volatility_category(std::string_view shelf) { return shelf == HIGH_VOL || shelf == LOW_VOL; }

// The match is on the exact text, so an unknown shelf gives an empty list.
std::vector<const StrategyTemplate*> templates_for_category(std::string_view shelf) {
  std::vector<const StrategyTemplate*> out;
  for (const auto& t : STRATEGY_TEMPLATES) {
    const auto shelves = t.categories();
    if (std::find(shelves.begin(), shelves.end(), shelf) != shelves.end()) out.push_back(&t);
  }
  return out;
}

// A directional shelf yields a single group, while High Volatility yields all three, as its rows
// carry different biases. A row whose bias is not in BIASES would drop out here.
std::vector<TemplateGroup> template_groups_for_category(std::string_view shelf) {
  const auto all = templates_for_category(shelf);
  std::vector<TemplateGroup> groups;
  for (auto bias : BIASES) {
    TemplateGroup g{bias, {}};
    for (const auto* t : all)
      if (t->bias == bias) g.second.push_back(t);
    if (!g.second.empty()) groups.push_back(std::move(g));
  }
  return groups;
}

// Such a setup needs a second ladder in apply_template; without one its later leg ends up among
// the missing strikes.
bool template_needs_next_expiry(const StrategyTemplate& setup) {
  const auto legs = setup.legs();
  return std::any_of(legs.begin(), legs.end(), [](const TemplateLeg& l) { return l.expiry_offset > 0; });
}

std::string describe_template(const StrategyTemplate& setup) {
  std::string out;
  for (const auto& l : setup.legs()) {
    if (!out.empty()) out += ", ";
    out += l.side == "buy" ? "+" : "-";
    out += std::to_string(l.lots);
    out += ' ';
    out += l.right;
    out += " ATM";
    // Only the plus is written by hand, since to_string brings the minus itself: offset 2 gives
    // ATM+2, -2 gives ATM-2, and 0 stays plain ATM.
    if (l.offset_steps > 0) out += '+';
    if (l.offset_steps != 0) out += std::to_string(l.offset_steps);
    if (l.expiry_offset > 0) out += " next exp";
  }
  return out;
}

// With the money at 25000 and an interval of 50, offset 2 wants 25100. A ladder holding 25100
// gives the leg; if the nearest listed strike is 25150, it lies 50 away, more than the allowed 25,
// and 25100 is reported missing. The other legs are still placed, so a result can be partial and
// the caller has to look at missing before using legs.
AppliedTemplate apply_template(const StrategyTemplate& setup, double atm_strike, double interval,
                               std::span<const std::vector<double>> ladders, double lots) {
  AppliedTemplate out;
  // A fraction is cut, so 2.7 gives 2. Anything below 1, and a value that is not a number, fails
  // the test and gives 1. The cap keeps the cast and the later product with the row's lots inside
  // an int.
  const double whole = std::trunc(lots);
  const int multiplier = whole >= 1.0 ? static_cast<int>(std::min(whole, 1e6)) : 1;
  // Written as negated comparisons so that a value that is not a number is refused too. Both lists
  // are then empty, so empty missing alone does not mean the setup was placed.
  if (!(atm_strike > 0.0) || !(interval > 0.0) || ladders.empty() || ladders.front().empty()) return out;

  for (const auto& l : setup.legs()) {
    // The expiry offset doubles as the index into ladders; a negative one would fall back to the
    // chosen expiry.
    const int index = std::max(0, l.expiry_offset);
    const double wanted = atm_strike + l.offset_steps * interval;
    // A leg of an unlisted expiry is reported and not moved to another one, which would change the
    // structure.
    if (static_cast<std::size_t>(index) >= ladders.size() || ladders[index].empty()) {
      out.missing.push_back(wanted);
      continue;
    }
    // The nearest listed strike; on a tie the one listed first.
    const auto& ladder = ladders[index];
    double best = ladder.front();
    for (double s : ladder)
      if (std::fabs(s - wanted) < std::fabs(best - wanted)) best = s;
    // A strike exactly half an interval away still counts. The negated form sends a distance that
    // is not a number to missing.
    if (!(std::fabs(best - wanted) <= interval / 2.0)) {
      out.missing.push_back(wanted);
      continue;
    }
    // The multiplier scales each leg alike, so the ratio of the row is kept: 1 and 2 lots at
    // multiplier 3 become 3 and 6.
    out.legs.push_back({std::string(l.right), std::string(l.side), best, l.lots * multiplier, index});
  }
  return out;
}

namespace {

// One leg of a shape: (expiry index, strike rank, right, side, reduced lots).
using ShapeTuple = std::tuple<int, int, std::string_view, std::string_view, long long>;
using Shape = std::vector<ShapeTuple>;

// The common form of a table row's leg and a real one. The strike may be a price or a step count,
// because only its order among the others is used. The views borrow their text from the caller's
// legs.
struct ShapeInput {
  int expiry_rank;
  double strike;
  std::string_view right;
  std::string_view side;
  double lots;
};

// The value must be in the list, otherwise the result is only the place where it would go. Callers
// build the list from the same legs they then rank.
template <class T>
int rank_of(const std::vector<T>& sorted_distinct, const T& value) {
  return static_cast<int>(std::lower_bound(sorted_distinct.begin(), sorted_distinct.end(), value) -
                          sorted_distinct.begin());
}

template <class T>
std::vector<T> sorted_distinct(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Keeps the order of expiries and strikes, the right, the side and the lot ratio, and drops the
// distances. Buying 2 calls at 25000 and selling 4 at 25100 gives ranks 0 and 1 and, divided by 2,
// lots 1 and 2: the same shape as the Call Ratio Spread row, whatever the strike gap.
Shape shape_of(const std::vector<ShapeInput>& legs) {
  std::vector<double> strikes;
  std::vector<int> ranks;
  std::vector<long long> counts;
  for (const auto& l : legs) {
    strikes.push_back(l.strike);
    ranks.push_back(l.expiry_rank);
    const double whole = std::nearbyint(l.lots);  // halves to even
    // Each count is at least 1, so the divisor below cannot be 0; the cap keeps the cast in range.
    counts.push_back(whole >= 1.0 ? static_cast<long long>(std::min(whole, 1e15)) : 1);
  }
  strikes = sorted_distinct(std::move(strikes));
  ranks = sorted_distinct(std::move(ranks));
  // Starting at 0 works because gcd(0, c) is c.
  long long divisor = 0;
  for (long long c : counts) divisor = std::gcd(divisor, c);

  Shape shape;
  shape.reserve(legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i)
    shape.emplace_back(rank_of(ranks, legs[i].expiry_rank), rank_of(strikes, legs[i].strike), legs[i].right,
                       legs[i].side, counts[i] / divisor);
  // Sorting takes out the order in which the legs were entered, so two shapes can be compared
  // element by element.
  std::stable_sort(shape.begin(), shape.end(), [](const ShapeTuple& a, const ShapeTuple& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b));
  });
  return shape;
}

// Built once at the first call. Entry i belongs to row i of STRATEGY_TEMPLATES, and
// detect_strategy_name relies on that to get back to the name.
const std::array<Shape, 37>& template_shapes() {
  static const std::array<Shape, 37> shapes = [] {
    std::array<Shape, 37> out;
    for (std::size_t i = 0; i < STRATEGY_TEMPLATES.size(); ++i) {
      std::vector<ShapeInput> legs;
      for (const auto& l : STRATEGY_TEMPLATES[i].legs())
        legs.push_back(
            {l.expiry_offset, static_cast<double>(l.offset_steps), l.right, l.side, static_cast<double>(l.lots)});
      out[i] = shape_of(legs);
    }
    return out;
  }();
  return shapes;
}

}  // namespace

// Expiries are ranked by text order, so they must be written in a form that sorts by date, such as
// year-month-day. Selling a call and buying the same strike one expiry later gives expiry ranks 0
// and 1 and one strike rank, which is Calendar with Calls.
std::optional<std::string_view> detect_strategy_name(std::span<const StructureLeg> legs) {
  // A strike that is not a number has no rank (and would upset the sort).
  if (legs.empty() ||
      std::any_of(legs.begin(), legs.end(), [](const StructureLeg& l) { return !std::isfinite(l.strike); }))
    return std::nullopt;
  std::vector<std::string_view> expiries;
  for (const auto& l : legs) expiries.push_back(l.expiry);
  expiries = sorted_distinct(std::move(expiries));
  std::vector<ShapeInput> input;
  input.reserve(legs.size());
  for (const auto& l : legs)
    input.push_back({rank_of(expiries, std::string_view(l.expiry)), l.strike, l.right, l.side, l.lots});
  const Shape shape = shape_of(input);
  const auto& shapes = template_shapes();
  for (std::size_t i = 0; i < shapes.size(); ++i)
    if (shapes[i] == shape) return STRATEGY_TEMPLATES[i].name;
  return std::nullopt;
}

// Values the setup at the near expiry across a price range, less the premium paid or received at
// the start, then scales both axes to 0..1. A Bull Call Spread has strikes 100 and 104 and is
// drawn from 94 to 110.
std::vector<ShapePoint> template_shape_points(const StrategyTemplate& setup, int samples) {
  if (samples < 2) return {};  // a picture needs both ends
  constexpr double SPOT = 100.0, STEP = 2.0, SIGMA = 0.25, RATE = 0.0;
  constexpr double NEAR = 30.0 / 365.0, FAR = 60.0 / 365.0;

  struct Leg {
    double strike, time, size, premium;
    std::string_view right;
  };
  std::vector<Leg> legs;
  double low = SPOT, high = SPOT;
  for (const auto& l : setup.legs()) {
    const double strike = SPOT + l.offset_steps * STEP;
    const double time = l.expiry_offset > 0 ? FAR : NEAR;
    // A sold leg has a negative size, so one sum handles both sides.
    const double size = l.side == "buy" ? l.lots : -l.lots;
    legs.push_back({strike, time, size, bs_price(SPOT, strike, time, RATE, SIGMA, l.right), l.right});
    low = std::min(low, strike);
    high = std::max(high, strike);
  }
  // The margin also keeps the range above zero when all strikes sit at the spot, which the scaling
  // divides by.
  low -= 3 * STEP;
  high += 3 * STEP;

  std::vector<double> prices(samples), values(samples);
  for (int i = 0; i < samples; ++i) {
    const double x = low + (high - low) * i / (samples - 1);
    double v = 0.0;
    for (const auto& l : legs) {
      // A near leg has no time left and is worth its intrinsic value; a far leg still has 30 days
      // and keeps time value, which gives calendars their curve.
      const double left = l.time - NEAR;
      const double worth =
          left > 0.0 ? bs_price(x, l.strike, left, RATE, SIGMA, l.right) : intrinsic(x, l.strike, l.right);
      v += l.size * (worth - l.premium);
    }
    prices[i] = x;
    values[i] = v;
  }
  const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
  // A flat result would divide by zero; with a span of 1 it becomes a straight line at y 1.
  const double lo = *lo_it, span = (*hi_it - *lo_it) != 0.0 ? *hi_it - *lo_it : 1.0;
  std::vector<ShapePoint> out(samples);
  for (int i = 0; i < samples; ++i) out[i] = {(prices[i] - low) / (high - low), 1.0 - (values[i] - lo) / span};
  return out;
}

}  // namespace velmora::builder
