// The payoff analysis of a multi-leg position: curves, the grid they are sampled on, breakevens,
// extremes, probability of profit and premiums.
#include "builder/normal.h"
#include "builder/pricing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::builder {

// nearbyint follows the current rounding mode, by default ties to even: 0.125 gives 12.5, then 12,
// then 0.12.
double round2(double x) { return std::nearbyint(x * 100.0) / 100.0; }

// Signed units: 2 lots of 75 are 150 bought or -150 sold. Negative lots or lot sizes count as 0,
// and the product is taken in 64 bits so that it cannot overflow an int.
std::int64_t PricingLeg::quantity() const {
  const std::int64_t units = static_cast<std::int64_t>(std::max(0, lots)) * std::max(0, lot_size);
  return side == "buy" ? units : -units;
}

namespace {

bool has_iv(const PricingLeg& leg) { return leg.iv && *leg.iv > 0.0; }

// An empty span is fine: the loop does not run, so front() is not touched.
bool several_expiries(std::span<const PricingLeg> legs) {
  for (const auto& leg : legs)
    if (leg.expiry != legs.front().expiry) return true;
  return false;
}

// A leg's worth at `at`. At a price of 0 a put is worth its strike (discounted over the time it still
// has), the limit of its model value: the extremes look at a price of 0, and a put valued at 0 there
// would turn a short far put into a phantom profit.
double leg_value(const PricingLeg& leg, double spot, Instant at, double rate) {
  // Without a volatility there is nothing to model, so the leg counts at intrinsic value even
  // before its expiry.
  if (!has_iv(leg)) return intrinsic(spot, leg.strike, leg.right);
  const double years = years_between(at, leg.expiry);
  if (leg.strike > 0.0 && !(spot > 0.0) && !is_call(leg.right))
    return years > 0.0 ? leg.strike * std::exp(-rate * years) : leg.strike;
  return bs_price(spot, leg.strike, years, rate, *leg.iv, leg.right);
}

std::vector<double> distinct_strikes(std::span<const PricingLeg> legs) {
  std::vector<double> strikes;
  strikes.reserve(legs.size());
  for (const auto& leg : legs)
    if (!std::isnan(leg.strike)) strikes.push_back(leg.strike);
  std::sort(strikes.begin(), strikes.end());
  strikes.erase(std::unique(strikes.begin(), strikes.end()), strikes.end());
  return strikes;
}

}  // namespace

double expiry_pnl(std::span<const PricingLeg> legs, double spot) {
  double total = 0.0;
  for (const auto& leg : legs) {
    const auto q = leg.quantity();
    // Skipping a zero quantity also keeps a NaN price on such a leg out of the total, since 0
    // times NaN is NaN. A call at strike 100 bought for 5, 50 units, gives 50 * (10 - 5) = 250 at
    // a spot of 110.
    if (q != 0) total += static_cast<double>(q) * (intrinsic(spot, leg.strike, leg.right) - leg.price);
  }
  return total;
}

double target_pnl(std::span<const PricingLeg> legs, double spot, Instant at, double rate) {
  double total = 0.0;
  for (const auto& leg : legs) {
    const auto q = leg.quantity();
    if (q != 0) total += static_cast<double>(q) * (leg_value(leg, spot, at, rate) - leg.price);
  }
  return total;
}

std::optional<Date> nearest_expiry(std::span<const PricingLeg> legs) {
  if (legs.empty()) return std::nullopt;
  Date best = legs.front().expiry;
  for (const auto& leg : legs) best = std::min(best, leg.expiry);
  return best;
}

// Sums the legs from terms prepared beforehand, so a price costs little more than a logarithm and
// the normal tails. The cases run in order: intrinsic value, a strike not above 0, a price not
// above 0, then Black-Scholes; the earlier ones keep zero and negative values out of the
// logarithm.
double PayoffEvaluator::operator()(double price) const {
  double total = 0.0;
  for (const Term& t : terms_) {
    double value;
    if (!t.model) {
      value = t.call ? std::max(0.0, price - t.strike) : std::max(0.0, t.strike - price);
    } else if (!(t.strike > 0.0)) {
      value = 0.0;
    } else if (!(price > 0.0)) {
      value = t.call ? 0.0 : t.discounted;
    } else {
      const double d1 = (std::log(price / t.strike) + t.drift) * t.inv_vol;
      const double d2 = d1 - t.vol;
      // The last argument is spot over discounted strike, which lets tails() derive the second
      // exponential from the first.
      const auto [t1, t2] = detail::tails(d1, d2, price / t.discounted);
      // The put reuses the call's tails: cdf takes only the sign from its second argument, and the
      // tail itself depends on |x|.
      value = t.call ? price * detail::cdf(t1, d1) - t.discounted * detail::cdf(t2, d2)
                     : t.discounted * detail::cdf(t2, -d2) - price * detail::cdf(t1, -d1);
    }
    total += t.quantity * (value - t.entry);
  }
  return total;
}

// Works out once per leg what does not depend on the price, so that a whole grid can be valued
// cheaply. It must treat a leg as leg_value does, or the curve and target_pnl would disagree.
PayoffEvaluator target_evaluator(std::span<const PricingLeg> legs, Instant at, double rate) {
  PayoffEvaluator e;
  e.terms_.reserve(legs.size());
  for (const auto& leg : legs) {
    const auto q = leg.quantity();
    if (q == 0) continue;
    PayoffEvaluator::Term t;
    t.quantity = static_cast<double>(q);
    t.strike = leg.strike;
    t.entry = leg.price;
    t.call = is_call(leg.right);
    if (has_iv(leg)) {
      // A modelled leg on a strike that is not above 0 is worth 0, as bs_price has it, expired or not.
      const double years = years_between(at, leg.expiry);
      if (!(leg.strike > 0.0)) {
        t.model = true;
      } else if (years > 0.0) {
        const double sigma = *leg.iv;
        t.model = true;
        // With sigma 0.2, a quarter of a year and rate 0, vol is 0.1, inv_vol 10 and drift 0.02 *
        // 0.25 = 0.005. An expired leg skips this, which also avoids dividing by a vol of 0.
        t.vol = sigma * std::sqrt(years);
        t.inv_vol = 1.0 / t.vol;
        t.drift = (rate + sigma * sigma / 2.0) * years;
        t.discounted = leg.strike * std::exp(-rate * years);
      }
    }
    e.terms_.push_back(t);
  }
  return e;
}

PayoffEvaluator expiry_evaluator(std::span<const PricingLeg> legs, double rate) {
  // With mixed expiries the position is valued when the first leg expires, and later legs keep
  // their time value. Having several expiries means there is a leg, so nearest_expiry is not empty
  // here. With a single expiry the rate plays no part.
  if (several_expiries(legs)) return target_evaluator(legs, expiry_moment(*nearest_expiry(legs)), rate);
  PayoffEvaluator e;
  e.terms_.reserve(legs.size());
  for (const auto& leg : legs) {
    const auto q = leg.quantity();
    if (q == 0) continue;
    PayoffEvaluator::Term t;
    t.quantity = static_cast<double>(q);
    t.strike = leg.strike;
    t.entry = leg.price;
    t.call = is_call(leg.right);
    e.terms_.push_back(t);
  }
  return e;
}

// Gives ascending prices without repeats, rounded to 0.01, or nothing for a spot that is not
// finite and above 0. Usable focus prices set the window; otherwise it is range_pct to either side
// of the spot.
std::vector<double> price_grid(double spot, double interval, std::span<const double> must_include, double range_pct,
                               int max_points, std::span<const double> focus) {
  if (!(spot > 0.0) || !std::isfinite(spot)) return {};
  const auto usable = [](double v) { return std::isfinite(v) && v > 0.0; };

  double low, high;
  if (std::any_of(focus.begin(), focus.end(), usable)) {
    const double unit = interval > 0.0 ? interval : 0.005 * spot;
    double lowest = spot, highest = spot;
    for (double f : focus)
      if (usable(f)) lowest = std::min(lowest, f), highest = std::max(highest, f);
    // Spot 100, focus 90 and 120, interval 5: the margin is the largest of 18, 30 and 2, so the
    // grid runs from 60 to 150. The 0.97 and 1.03 limits below keep at least 3% on either side of
    // the spot.
    const double margin = std::max({0.6 * (highest - lowest), 6.0 * unit, 0.02 * spot});
    low = std::max(0.0, std::min(lowest - margin, 0.97 * spot));
    high = std::max(highest + margin, 1.03 * spot);
  } else {
    low = std::max(0.0, spot * (1.0 - range_pct));
    high = spot * (1.0 + range_pct);
  }
  const double unit = interval > 0.0 ? interval : 0.01 * spot;
  // Never finer than a quarter of the interval: from 60 to 150 with 900 points, 0.1 gives way to 5
  // / 4 = 1.25.
  const double step = std::max((high - low) / max_points, unit / 4.0);

  std::vector<double> out;
  if (step > 0.0 && high >= low)
    out.reserve(static_cast<std::size_t>(std::min((high - low) / step, 1e6)) + 3 + must_include.size());
  for (double p = low; p <= high;) {
    out.push_back(round2(p));
    const double next = p + step;
    if (!(next > p)) break;  // a step lost in rounding would never reach the end
    p = next;
  }
  // Regular steps can miss the upper end, the spot and the required prices, so these are added by
  // hand. Strikes matter most, as the expiry payoff bends there.
  out.push_back(round2(high));
  out.push_back(round2(spot));
  for (double m : must_include)
    if (usable(m)) out.push_back(round2(m));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<CurvePoint> curve(std::span<const double> grid, const PayoffEvaluator& evaluator) {
  std::vector<CurvePoint> out;
  out.reserve(grid.size());
  for (double p : grid) out.push_back({p, evaluator(p)});
  return out;
}

std::vector<double> zero_crossings(std::span<const CurvePoint> points, const PayoffEvaluator* refine) {
  std::vector<double> found;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const auto [p0, y0] = points[i];
    const auto [p1, y1] = points[i + 1];
    if (y0 == 0.0) {
      found.push_back(round2(p0));
      continue;
    }
    // Needs a strict change of sign. A NaN on either side fails both tests, so that interval is
    // skipped.
    if (!((y0 < 0.0 && 0.0 < y1) || (y1 < 0.0 && 0.0 < y0))) continue;
    double estimate;
    if (refine) {
      double low = p0, low_value = y0, high = p1;
      // Twelve halvings shrink the bracket 4096 times, so a gap of 10 ends near 0.0024, below the
      // rounding to 0.01. `low` stays on the side whose sign it began with.
      for (int step = 0; step < 12; ++step) {
        const double mid = (low + high) / 2.0;
        const double v = (*refine)(mid);
        if ((v < 0.0 && low_value < 0.0) || (v > 0.0 && low_value > 0.0)) {
          low = mid;
          low_value = v;
        } else {
          high = mid;
        }
      }
      estimate = (low + high) / 2.0;
    } else {
      // Straight line between the points: -50 at 100 and 150 at 110 cross at 100 + 50 * 10 / 200 =
      // 102.5.
      estimate = p0 - y0 * (p1 - p0) / (y1 - y0);
    }
    found.push_back(round2(estimate));
  }
  // Crossings within 5 paise of one already kept are the same breakeven; compared in whole paise so
  // that binary fractions do not decide it.
  std::vector<double> kept;
  // The first one found wins: after 100.00, a crossing at 100.05 is dropped and one at 100.06 is
  // kept.
  for (double v : found) {
    const bool near =
        std::any_of(kept.begin(), kept.end(), [v](double k) { return std::llround(std::fabs(v - k) * 100.0) <= 5; });
    if (!near) kept.push_back(v);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

TerminalSlopes terminal_slopes(std::span<const PricingLeg> legs) {
  TerminalSlopes s;
  // Net signed units of each kind. Above the highest strike the puts are worthless at expiry, so
  // profit moves by the net calls for each point of price; below the lowest strike only the puts
  // move it.
  for (const auto& leg : legs) (is_call(leg.right) ? s.calls : s.puts) += leg.quantity();
  return s;
}

Extremes expiry_extremes(std::span<const PricingLeg> legs, double rate, double spot, double interval) {
  if (legs.empty()) return {};
  const std::int64_t up = terminal_slopes(legs).calls;
  const std::vector<double> strikes = distinct_strikes(legs);

  // With one expiry the payoff is a chain of straight lines, so its extremes lie at 0, at a strike
  // or on the stretch beyond the last one, which twice the highest strike samples.
  std::vector<double> candidates{0.0};
  candidates.insert(candidates.end(), strikes.begin(), strikes.end());
  if (!strikes.empty()) candidates.push_back(2.0 * strikes.back());
  // A leg with time left bends the curve, so a peak can fall between strikes and a fine sweep is
  // added. Without a usable spot the middle strike serves as its centre.
  if (several_expiries(legs) && !strikes.empty()) {
    const double anchor = spot > 0.0 ? spot : strikes[strikes.size() / 2];
    const auto sweep = price_grid(anchor, interval > 0.0 ? interval : 0.005 * anchor, strikes, 0.6, 900);
    candidates.insert(candidates.end(), sweep.begin(), sweep.end());
  }

  const PayoffEvaluator evaluate = expiry_evaluator(legs, rate);
  double highest = -std::numeric_limits<double>::infinity(), lowest = std::numeric_limits<double>::infinity();
  for (double p : candidates) {
    const double v = evaluate(p);
    if (std::isnan(v)) continue;
    highest = std::max(highest, v);
    lowest = std::min(lowest, v);
  }
  if (highest < lowest) highest = lowest = 0.0;  // nothing could be valued
  Extremes e;
  // Net long calls gain without limit as the price rises, and net short calls lose without limit.
  // Downwards both stay finite, since the price stops at 0.
  e.max_profit = up > 0 ? Bound{UNLIMITED} : Bound{round2(highest)};
  e.max_loss = up < 0 ? Bound{UNLIMITED} : Bound{round2(lowest)};
  return e;
}

// A profit of 3000 against a loss of -1500 gives 2. There is no ratio when either bound has no
// number, the loss is 0 or the profit is not above 0.
std::optional<double> reward_risk(const Bound& max_profit, const Bound& max_loss) {
  const auto profit = bound_value(max_profit), loss = bound_value(max_loss);
  if (!profit || !loss || *loss == 0.0 || !(*profit > 0.0)) return std::nullopt;
  return *profit / std::fabs(*loss);
}

std::optional<double> probability_of_profit(std::span<const PricingLeg> legs, double spot, Instant now, double rate,
                                            double interval) {
  if (!(spot > 0.0)) return std::nullopt;
  std::vector<PricingLeg> counted;
  for (const auto& leg : legs)
    if (leg.quantity() != 0 && has_iv(leg)) counted.push_back(leg);
  if (counted.empty()) return std::nullopt;

  double years = std::numeric_limits<double>::infinity(), weighted = 0.0, weight = 0.0;
  std::vector<double> strikes;
  strikes.reserve(counted.size());
  for (const auto& leg : counted) {
    years = std::min(years, years_between(now, leg.expiry));
    const double size = std::fabs(static_cast<double>(leg.quantity()));
    weighted += size * *leg.iv;
    weight += size;
    strikes.push_back(leg.strike);
  }
  if (!(years > 0.0)) return std::nullopt;
  // An average weighted by units: 50 at 0.20 and 150 at 0.12 give (10 + 18) / 200 = 0.14.
  const double sigma = weighted / weight;
  if (!(sigma > 0.0)) return std::nullopt;

  const auto grid = price_grid(spot, interval > 0.0 ? interval : 0.005 * spot, strikes, 0.6, 900);
  const PayoffEvaluator evaluate = expiry_evaluator(counted, rate);
  // The log price drifts by the rate less half the variance, over the time to the nearest expiry.
  // F is then the chance that the price ends at or below x.
  const double drift = (rate - sigma * sigma / 2.0) * years;
  const double vol = sigma * std::sqrt(years);
  const auto F = [&](double x) { return x <= 0.0 ? 0.0 : norm_cdf((std::log(x / spot) - drift) / vol); };

  double probability = 0.0;
  bool in_band = false;
  double band_from = 0.0;
  // Walks the grid and adds the chance of each profitable band, taking its edges at grid points: a
  // band from 95 to 105 adds F(105) - F(95).
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const double p = grid[i];
    const double pnl = evaluate(p);
    if (!in_band && pnl > 0.0) {
      in_band = true;
      band_from = p;
      if (i == 0) probability += F(p);  // the mass below the grid
    } else if (in_band && !(pnl > 0.0)) {
      probability += F(p) - F(band_from);
      in_band = false;
    }
  }
  // A band still open at the top of the grid is taken to run on upwards, so the whole upper tail
  // counts.
  if (in_band) probability += 1.0 - F(band_from);
  return std::clamp(probability, 0.0, 1.0);
}

IntrinsicAndTime intrinsic_and_time_value(std::span<const PricingLeg> legs, double spot) {
  double worth = 0.0, paid = 0.0;
  for (const auto& leg : legs) {
    const double q = static_cast<double>(leg.quantity());
    worth += q * intrinsic(spot, leg.strike, leg.right);
    paid += q * leg.price;
  }
  // Time value is what was paid beyond intrinsic value: 8 paid for 5 of worth leaves 3. Sold legs
  // enter both sums with a minus sign.
  return {round2(worth), round2(paid - worth)};
}

// The per-unit figure counts a leg once whatever its size; the total weighs it by units. Buying at
// 10 and selling at 4, 50 units each, gives 6 per unit and 300 in total, and a credit is negative.
NetPremium net_premium(std::span<const PricingLeg> legs) {
  double per_unit = 0.0, total = 0.0;
  for (const auto& leg : legs) {
    per_unit += leg.side == "buy" ? leg.price : -leg.price;
    total += static_cast<double>(leg.quantity()) * leg.price;
  }
  return {round2(per_unit), round2(total)};
}

StrategyMetrics strategy_metrics(std::span<const PricingLeg> legs, double spot, double interval, Instant target_at,
                                 std::optional<Instant> now, double rate, std::span<const double> grid) {
  std::vector<PricingLeg> counted;
  for (const auto& leg : legs)
    if (leg.quantity() != 0) counted.push_back(leg);
  if (counted.empty()) return {};

  // Declared outside the branch because `grid` only views it and is still read for both breakeven
  // curves below.
  std::vector<double> own_grid;
  if (grid.empty()) {
    own_grid = price_grid(spot, interval, distinct_strikes(counted));
    grid = own_grid;
  }

  StrategyMetrics m;
  const Extremes extremes = expiry_extremes(counted, rate, spot, interval);
  m.max_profit = extremes.max_profit;
  m.max_loss = extremes.max_loss;
  m.reward_risk = reward_risk(m.max_profit, m.max_loss);
  m.probability_of_profit =
      probability_of_profit(counted, spot, now.value_or(std::chrono::system_clock::now()), rate, interval);
  const IntrinsicAndTime values = intrinsic_and_time_value(counted, spot);
  m.intrinsic_value = values.intrinsic;
  m.time_value = values.time_value;
  const NetPremium premium = net_premium(counted);
  m.net_price_per_unit = premium.per_unit;
  m.net_premium = premium.total;

  const PayoffEvaluator at_expiry = expiry_evaluator(counted, rate);
  // The same evaluator samples the curve and refines the crossings, so the halving works on the
  // function that showed the change of sign.
  m.breakevens_expiry = zero_crossings(curve(grid, at_expiry), &at_expiry);
  const PayoffEvaluator at_target = target_evaluator(counted, target_at, rate);
  m.breakevens_target = zero_crossings(curve(grid, at_target), &at_target);
  return m;
}

}  // namespace velmora::builder
