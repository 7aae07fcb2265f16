#include "builder/pricing.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace velmora::builder;
using namespace std::chrono;

namespace {

constexpr Date NEAR = 2026y / October / 27;
constexpr Date FAR = 2026y / November / 3;
constexpr double R = DEFAULT_RISK_FREE_RATE;
// 09:30 market time, six days before the near expiry.
const Instant NOW = sys_days{2026y / October / 21} + 4h;

PricingLeg leg(const char* right, const char* side, double strike, double price, std::optional<double> iv = {},
               Date expiry = NEAR, int lots = 1, int lot_size = 75) {
  PricingLeg l;
  l.right = right;
  l.side = side;
  l.strike = strike;
  l.lots = lots;
  l.lot_size = lot_size;
  l.price = price;
  l.iv = iv;
  l.expiry = expiry;
  return l;
}

std::vector<double> page_grid(const std::vector<PricingLeg>& legs, double spot, double interval) {
  std::vector<double> strikes;
  for (const auto& l : legs) strikes.push_back(l.strike);
  return price_grid(spot, interval, strikes, 0.2, 600, strikes);
}

}  // namespace

TEST(BuilderPayoff, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<PricingLeg> legs;
    Bound max_profit, max_loss;
    std::optional<double> reward_risk;
    std::vector<double> breakevens;
    double net_premium, per_unit;
  };
  const Case cases[] = {
      {"long call", {leg("CE", "buy", 24000, 100)}, UNLIMITED, -7500.0, std::nullopt, {24100}, 7500, 100},
      {"long put", {leg("PE", "buy", 24000, 100)}, 1792500.0, -7500.0, 1792500.0 / 7500, {23900}, 7500, 100},
      {"bull call spread",
       {leg("CE", "buy", 24000, 150), leg("CE", "sell", 24100, 100)},
       3750.0,
       -3750.0,
       1.0,
       {24050},
       3750,
       50},
      {"short straddle",
       {leg("CE", "sell", 24000, 120), leg("PE", "sell", 24000, 110)},
       17250.0,
       UNLIMITED,
       std::nullopt,
       {23770, 24230},
       -17250,
       -230},
  };
  for (const auto& k : cases) {
    // Alone and with the page's focused grid: the figures do not depend on the window.
    for (bool focused : {false, true}) {
      const auto grid = focused ? page_grid(k.legs, 24000, 50) : std::vector<double>{};
      const StrategyMetrics m = strategy_metrics(k.legs, 24000, 50, NOW, NOW, R, grid);
      SCOPED_TRACE(std::string(k.name) + (focused ? " focused" : ""));
      EXPECT_EQ(m.max_profit, k.max_profit);
      EXPECT_EQ(m.max_loss, k.max_loss);
      EXPECT_EQ(m.reward_risk.has_value(), k.reward_risk.has_value());
      if (m.reward_risk && k.reward_risk) {
        EXPECT_DOUBLE_EQ(*m.reward_risk, *k.reward_risk);
      }
      EXPECT_EQ(m.breakevens_expiry, k.breakevens);
      EXPECT_EQ(m.breakevens_target, k.breakevens);  // no volatility: the target curve is the expiry curve
      EXPECT_DOUBLE_EQ(m.net_premium, k.net_premium);
      EXPECT_DOUBLE_EQ(m.net_price_per_unit, k.per_unit);
      EXPECT_FALSE(m.probability_of_profit);  // no leg has a volatility
    }
  }
  const auto call = strategy_metrics(cases[0].legs, 24000, 50, NOW, NOW);
  EXPECT_DOUBLE_EQ(call.intrinsic_value, 0.0);
  EXPECT_DOUBLE_EQ(call.time_value, 7500.0);
  // A short in-the-money leg counts negatively in both.
  const auto short_put = intrinsic_and_time_value(std::vector{leg("PE", "sell", 24100, 180)}, 24000);
  EXPECT_DOUBLE_EQ(short_put.intrinsic, -7500.0);
  EXPECT_DOUBLE_EQ(short_put.time_value, -6000.0);
}

TEST(BuilderPayoff, LegsWithoutQuantityGiveTheEmptyRecord) {
  for (const auto& legs : {std::vector<PricingLeg>{}, std::vector{leg("CE", "buy", 24000, 100, 0.15, NEAR, 0)},
                           std::vector{leg("PE", "sell", 24000, 100, 0.15, NEAR, -2, 75),
                                       leg("CE", "buy", 24000, 100, 0.15, NEAR, 3, 0)}}) {
    const StrategyMetrics m = strategy_metrics(legs, 24000, 50, NOW, NOW);
    EXPECT_EQ(m.max_profit, Bound{0.0});
    EXPECT_EQ(m.max_loss, Bound{0.0});
    EXPECT_FALSE(m.reward_risk);
    EXPECT_FALSE(m.probability_of_profit);
    EXPECT_TRUE(m.breakevens_expiry.empty());
    EXPECT_TRUE(m.breakevens_target.empty());
    EXPECT_EQ(m.net_premium, 0.0);
    EXPECT_EQ(m.net_price_per_unit, 0.0);
    EXPECT_EQ(m.intrinsic_value, 0.0);
  }
  EXPECT_EQ(leg("PE", "sell", 24000, 1, {}, NEAR, -2, 75).quantity(), 0);
  EXPECT_EQ(leg("PE", "short", 24000, 1, {}, NEAR, 2, 75).quantity(), -150);
}

TEST(BuilderPayoff, PriceGrid) {
  const std::vector<double> strikes{24000, 24100};
  const auto grid = price_grid(24000, 50, strikes, 0.2, 600, strikes);
  // The sweep from 23,280 in steps of 12.5, the window's high end, spot and the 24,100 strike.
  ASSERT_EQ(grid.size(), 119u);
  EXPECT_EQ(grid.front(), 23280.0);
  EXPECT_EQ(grid[1], 23292.5);
  EXPECT_EQ(grid.back(), 24720.0);
  EXPECT_TRUE(std::binary_search(grid.begin(), grid.end(), 24000.0));
  EXPECT_TRUE(std::binary_search(grid.begin(), grid.end(), 24100.0));
  EXPECT_TRUE(std::is_sorted(grid.begin(), grid.end()));

  // Without a focus the window is spot +-20 %, never finer than a quarter interval.
  const auto plain = price_grid(24000, 50);
  EXPECT_EQ(plain.front(), 19200.0);
  EXPECT_EQ(plain.back(), 28800.0);
  EXPECT_EQ(plain[1] - plain[0], 16.0);
  EXPECT_LE(plain.size(), 602u);
  const auto fine = price_grid(100, 2);
  EXPECT_EQ(fine[1] - fine[0], 0.5);
  // Focus values that are not usable leave the default window; must-include values must be above 0.
  const std::vector<double> junk{0.0, -5.0, std::nan("")};
  EXPECT_EQ(price_grid(24000, 50, junk, 0.2, 600, junk), plain);
  EXPECT_TRUE(price_grid(0, 50).empty());
  EXPECT_TRUE(price_grid(-1, 50).empty());
  EXPECT_TRUE(price_grid(INFINITY, 50).empty());
}

TEST(BuilderPayoff, ZeroCrossings) {
  using P = std::vector<CurvePoint>;
  // A zero at a grid point is reported once, whether the curve crosses or only touches there.
  EXPECT_EQ(zero_crossings(P{{1, -1}, {2, 0}, {3, 1}}), std::vector<double>{2});
  EXPECT_EQ(zero_crossings(P{{1, 1}, {2, 0}, {3, 1}}), std::vector<double>{2});
  EXPECT_EQ(zero_crossings(P{{1, -1}, {2, 0}, {3, -1}}), std::vector<double>{2});
  // A straight-line estimate between grid points.
  EXPECT_EQ(zero_crossings(P{{100, -1}, {110, 3}}), std::vector<double>{102.5});
  // Two crossings closer than five paise are one breakeven.
  EXPECT_EQ(zero_crossings(P{{100, -1}, {100.02, 1}, {100.04, -1}}), std::vector<double>{100.01});
  EXPECT_EQ(zero_crossings(P{{100, -1}, {100.2, 1}, {100.4, -1}}), (std::vector<double>{100.1, 100.3}));
  EXPECT_TRUE(zero_crossings(P{}).empty());
  EXPECT_TRUE(zero_crossings(P{{1, 5}, {2, 3}}).empty());

  // The refinement bisects the true curve, not the chord.
  const std::vector<PricingLeg> call{leg("CE", "buy", 24000, 100)};
  const auto evaluate = expiry_evaluator(call);
  const std::vector<double> coarse{23950, 24130};
  const auto refined = zero_crossings(curve(coarse, evaluate), &evaluate);
  const auto chord = zero_crossings(curve(coarse, evaluate));
  ASSERT_EQ(refined.size(), 1u);
  ASSERT_EQ(chord.size(), 1u);
  EXPECT_NEAR(refined[0], 24100, 0.03);
  EXPECT_NEAR(chord[0], 24088.46, 0.005);
}

TEST(BuilderPayoff, CalendarPricesTheFarLegAtTheNearExpiry) {
  const std::vector<PricingLeg> legs{leg("CE", "sell", 24000, 120, 0.15, NEAR),
                                     leg("CE", "buy", 24000, 180, 0.14, FAR)};
  EXPECT_EQ(terminal_slopes(legs).calls, 0);
  const auto at_near = expiry_moment(NEAR);
  const auto evaluate = expiry_evaluator(legs);
  for (double p : {0.0, 20000.0, 23950.5, 24000.0, 24100.0, 30000.0}) {
    EXPECT_NEAR(evaluate(p), target_pnl(legs, p, at_near), 1e-6) << p;
    // The near leg is at its intrinsic value, the far one has a week left.
    const double far = bs_price(p, 24000, 7.0 / 365, R, 0.14, "CE");
    EXPECT_NEAR(evaluate(p), -75 * (std::max(0.0, p - 24000) - 120) + 75 * (far - 180), 1e-6) << p;
  }
  const StrategyMetrics m = strategy_metrics(legs, 24000, 50, NOW, NOW);
  ASSERT_FALSE(is_unlimited(m.max_profit));
  ASSERT_FALSE(is_unlimited(m.max_loss));
  EXPECT_GT(*bound_value(m.max_profit), 0.0);
  EXPECT_LT(*bound_value(m.max_loss), 0.0);
  EXPECT_EQ(m.breakevens_expiry.size(), 2u);
  EXPECT_TRUE(m.probability_of_profit);
}

TEST(BuilderPayoff, PutsAtAPriceOfZeroKeepTheirStrike) {
  // A put calendar loses most at a price of 0: the near put pays its strike, the far one is worth its
  // discounted strike. Valuing both at 0 there would hide that loss.
  const std::vector<PricingLeg> legs{leg("PE", "sell", 24000, 120, 0.15, NEAR),
                                     leg("PE", "buy", 24000, 180, 0.14, FAR)};
  const double far_years = 7.0 / 365;
  const double at_zero = -75 * (24000 - 120) + 75 * (24000 * std::exp(-R * far_years) - 180);
  EXPECT_NEAR(expiry_evaluator(legs)(0.0), at_zero, 1e-6);
  EXPECT_NEAR(target_pnl(legs, 0.0, expiry_moment(NEAR)), at_zero, 1e-6);
  EXPECT_EQ(expiry_extremes(legs, R, 24000, 50).max_loss, Bound{round2(at_zero)});
}

TEST(BuilderPayoff, ProbabilityOfProfit) {
  // In profit at every price: probability 1.
  const std::vector<PricingLeg> locked{leg("PE", "buy", 24000, 50, 0.15), leg("PE", "sell", 24000, 100, 0.15)};
  EXPECT_EQ(probability_of_profit(locked, 24000, NOW), 1.0);

  // A long call is in profit above its breakeven: the lognormal tail there, to within one grid step.
  const std::vector<PricingLeg> call{leg("CE", "buy", 24000, 100, 0.15)};
  const double years = years_between(NOW, NEAR);
  const double vol = 0.15 * std::sqrt(years), drift = (R - 0.15 * 0.15 / 2) * years;
  const double expected = 1.0 - 0.5 * std::erfc(-(std::log(24100.0 / 24000) - drift) / vol / std::sqrt(2.0));
  const auto pop = probability_of_profit(call, 24000, NOW);
  ASSERT_TRUE(pop);
  EXPECT_NEAR(*pop, expected, 0.03);
  EXPECT_LT(*pop, 0.5);

  // No value without a spot, without any leg carrying a volatility, or once the nearest expiry passed.
  EXPECT_FALSE(probability_of_profit(call, 0, NOW));
  EXPECT_FALSE(probability_of_profit(std::vector{leg("CE", "buy", 24000, 100)}, 24000, NOW));
  const Instant close = sys_days{NEAR} + 10h;
  EXPECT_TRUE(probability_of_profit(call, 24000, close - 1min));
  EXPECT_FALSE(probability_of_profit(call, 24000, close));
  EXPECT_FALSE(probability_of_profit(call, 24000, close + 1min));
  // Greeks and implied volatility still see one day then.
  EXPECT_NE(bs_greeks(24000, 24000, years_between(close + 1min, NEAR), R, 0.15, "CE").gamma, 0.0);
}

TEST(BuilderPayoff, TargetCurveAndBreakevens) {
  // Bought at its own model value, a call breaks even at today's spot on the target curve.
  const double price = bs_price(24000, 24000, years_between(NOW, NEAR), R, 0.15, "CE");
  const std::vector<PricingLeg> call{leg("CE", "buy", 24000, price, 0.15)};
  const StrategyMetrics m = strategy_metrics(call, 24000, 50, NOW, NOW);
  EXPECT_EQ(m.breakevens_target, std::vector<double>{24000});
  EXPECT_EQ(m.breakevens_expiry, std::vector<double>{round2(24000 + price)});
  EXPECT_NEAR(target_pnl(call, 24500, NOW),
              75 * (bs_price(24500, 24000, years_between(NOW, NEAR), R, 0.15, "CE") - price), 1e-6);
  // A leg whose expiry passed by the target moment is at its intrinsic value.
  EXPECT_NEAR(target_pnl(call, 24500, sys_days{FAR}), 75 * (500 - price), 1e-9);
  EXPECT_EQ(nearest_expiry(std::vector{leg("CE", "buy", 1, 1, {}, FAR), leg("CE", "buy", 1, 1, {}, NEAR)}), NEAR);
  EXPECT_FALSE(nearest_expiry(std::vector<PricingLeg>{}));
}

TEST(BuilderPayoff, RewardRisk) {
  EXPECT_FALSE(reward_risk(UNLIMITED, -10.0));
  EXPECT_FALSE(reward_risk(10.0, UNLIMITED));
  EXPECT_FALSE(reward_risk(10.0, 0.0));
  EXPECT_FALSE(reward_risk(0.0, -10.0));
  EXPECT_EQ(reward_risk(30.0, -10.0), 3.0);
}

// The evaluators' hoisted terms against the plain sum over legs, on generated positions of one to
// eight legs over one or two expiries, some legs without a volatility.
TEST(BuilderPayoff, EvaluatorsMatchThePlainSum) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int n = 0; n < 400; ++n) {
    std::vector<PricingLeg> legs;
    const int count = 1 + n % 8;
    for (int i = 0; i < count; ++i) {
      const auto iv = unit(rng) < 0.2 ? std::optional<double>{} : std::optional<double>{0.05 + 1.0 * unit(rng)};
      legs.push_back(leg(unit(rng) < 0.5 ? "CE" : "PE", unit(rng) < 0.5 ? "buy" : "sell",
                         std::round(24000 * (0.8 + 0.4 * unit(rng)) / 50) * 50, 300 * unit(rng), iv,
                         (n % 3 == 0 && unit(rng) < 0.5) ? FAR : NEAR, 1 + static_cast<int>(4 * unit(rng))));
    }
    const Instant at = NOW + hours(static_cast<int>(200 * unit(rng)));
    const bool two =
        std::any_of(legs.begin(), legs.end(), [&](const PricingLeg& l) { return l.expiry != legs.front().expiry; });
    const Instant expiry_at = expiry_moment(*nearest_expiry(legs));
    const auto plain = [&](double p, Instant when, bool model) {
      double sum = 0;
      for (const auto& l : legs) {
        const double years = years_between(when, l.expiry);
        const double value = model && l.iv ? reference::bs_price(p, l.strike, years, R, *l.iv, l.right)
                                           : reference::intrinsic(p, l.strike, l.right);
        sum += static_cast<double>(l.quantity()) * (value - l.price);
      }
      return sum;
    };
    const auto at_expiry = expiry_evaluator(legs);
    const auto at_target = target_evaluator(legs, at);
    for (double p = 18000; p <= 30000; p += 250 + 10 * unit(rng)) {
      ASSERT_NEAR(at_expiry(p), plain(p, expiry_at, two), 1e-6) << n << " " << p;
      ASSERT_NEAR(at_target(p), plain(p, at, true), 1e-6) << n << " " << p;
      ASSERT_NEAR(at_target(p), target_pnl(legs, p, at), 1e-6) << n << " " << p;
    }
  }
}
