#include "builder/pricing.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

using namespace velmora::builder;
using namespace std::chrono;

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double R = DEFAULT_RISK_FREE_RATE;
}  // namespace

TEST(BuilderNormal, HandbookApproximation) {
  // The approximation's own value at 0, not one half.
  EXPECT_NEAR(norm_cdf(0.0), 0.5000000005, 1e-15);
  EXPECT_NEAR(norm_cdf(-0.0), 0.5000000005, 1e-15);
  // Within the handbook's error bound of the exact distribution everywhere: a wrong coefficient shows.
  for (double x = -8.0; x <= 8.0; x += 0.125) EXPECT_NEAR(norm_cdf(x), 0.5 * std::erfc(-x / std::sqrt(2.0)), 1e-7) << x;
  EXPECT_NEAR(norm_pdf(0.0), 0.3989422804014327, 1e-16);
  EXPECT_NEAR(norm_pdf(1.5), std::exp(-1.125) / std::sqrt(2 * std::numbers::pi), 1e-16);
}

TEST(BuilderPricing, TextbookValues) {
  // S = K = 100, one year, r 5 %, sigma 20 %: the classic figures, to the approximation's accuracy.
  EXPECT_NEAR(bs_price(100, 100, 1, 0.05, 0.2, "CE"), 10.4506, 1e-4);
  EXPECT_NEAR(bs_price(100, 100, 1, 0.05, 0.2, "PE"), 5.5735, 1e-4);
  const Greeks c = bs_greeks(100, 100, 1, 0.05, 0.2, "CE");
  EXPECT_NEAR(c.delta, 0.63683, 1e-5);
  EXPECT_NEAR(c.gamma, 0.018762, 1e-6);
  EXPECT_NEAR(c.vega, 0.37524, 1e-5);
  EXPECT_NEAR(c.theta, -6.41403 / 365, 1e-6);
  const Greeks p = bs_greeks(100, 100, 1, 0.05, 0.2, "XX");  // any other right is a put
  EXPECT_NEAR(p.delta, -0.36317, 1e-5);
  EXPECT_NEAR(p.theta, -1.65788 / 365, 1e-6);
  EXPECT_DOUBLE_EQ(p.gamma, c.gamma);
}

TEST(BuilderPricing, DegenerateInputs) {
  struct Case {
    double spot, strike, years, sigma;
    const char* right;
    double price;
  };
  const Case cases[] = {
      {0, 100, 0.1, 0.2, "PE", 0},                                    // no spot: 0, not the strike
      {100, 0, 0.1, 0.2, "CE", 0},                                    // no strike
      {NaN, 100, 0.1, 0.2, "PE", 0},                                  // not a number
      {-5, 100, 0.1, 0.2, "PE", 0},    {120, 100, 0, 0.2, "CE", 20},  // expired: intrinsic value
      {120, 100, -0.5, 0.2, "CE", 20}, {90, 100, 0, 0.2, "PE", 10},   {90, 100, 0.3, 0, "PE", 10},  // no volatility
      {90, 100, 0.3, 0, "CE", 0},      {90, 100, NaN, 0.2, "PE", 10},
  };
  for (const auto& k : cases)
    EXPECT_DOUBLE_EQ(bs_price(k.spot, k.strike, k.years, R, k.sigma, k.right), k.price)
        << k.spot << " " << k.strike << " " << k.years << " " << k.sigma << " " << k.right;

  // Greeks floor the time at one day and are zero without spot, strike or volatility.
  for (const char* right : {"CE", "PE"}) {
    const Greeks at_expiry = bs_greeks(24000, 24100, 0, R, 0.15, right);
    const Greeks one_day = bs_greeks(24000, 24100, MIN_TIME_YEARS, R, 0.15, right);
    EXPECT_DOUBLE_EQ(at_expiry.delta, one_day.delta);
    EXPECT_DOUBLE_EQ(at_expiry.theta, one_day.theta);
    EXPECT_NE(at_expiry.gamma, 0.0);
    for (const Greeks& g : {bs_greeks(24000, 24100, 0.1, R, 0, right), bs_greeks(0, 24100, 0.1, R, 0.2, right),
                            bs_greeks(24000, 0, 0.1, R, 0.2, right)}) {
      EXPECT_EQ(g.delta, 0.0);
      EXPECT_EQ(g.gamma, 0.0);
      EXPECT_EQ(g.theta, 0.0);
      EXPECT_EQ(g.vega, 0.0);
    }
  }
}

TEST(BuilderPricing, YearsToExpiryInTheMarketZone) {
  const Date expiry = 2026y / October / 27;
  // 15:30 at +05:30 is 10:00 UTC.
  const Instant close = sys_days{expiry} + 10h;
  EXPECT_EQ(expiry_moment(expiry), close);
  EXPECT_EQ(years_between(close, expiry), 0.0);
  EXPECT_EQ(years_between(close + 1s, expiry), 0.0);
  EXPECT_EQ(years_between(close + 72h, expiry), 0.0);
  EXPECT_EQ(years_between(close - 24h, expiry), 1.0 / 365.0);
  EXPECT_DOUBLE_EQ(years_between(close - 365 * 24h, expiry), 1.0);
  // A wall time without a zone is read as market time, whatever zone this machine is in.
  const WallTime wall_close = local_days{expiry} + 15h + 30min;
  EXPECT_EQ(years_between(wall_close, expiry), 0.0);
  EXPECT_EQ(years_between(wall_close - 24h, expiry), 1.0 / 365.0);
  EXPECT_DOUBLE_EQ(years_between(wall_close - 6h, expiry), 6.0 / (365 * 24));
}

TEST(BuilderImpliedVolatility, BandEdgesAndLimits) {
  const double S = 24000, K = 23500, T = 7.0 / 365;
  const double D = K * std::exp(-R * T);
  // A call at or below its discounted intrinsic value (plus 1e-9), or at or above the spot: no value.
  EXPECT_FALSE(implied_volatility(S, K, T, R, S - D, "CE"));
  EXPECT_FALSE(implied_volatility(S, K, T, R, S - D + 1e-9, "CE"));
  EXPECT_FALSE(implied_volatility(S, K, T, R, S, "CE"));
  EXPECT_FALSE(implied_volatility(S, K, T, R, S + 1, "CE"));
  // A put at or above its discounted strike: no value; an out-of-the-money put's lower edge is 0.
  const double Dp = 24500 * std::exp(-R * T);
  EXPECT_FALSE(implied_volatility(S, 24500, T, R, Dp, "PE"));
  EXPECT_FALSE(implied_volatility(S, K, T, R, 1e-9, "PE"));
  // Non-positive inputs.
  EXPECT_FALSE(implied_volatility(0, K, T, R, 100, "CE"));
  EXPECT_FALSE(implied_volatility(S, 0, T, R, 100, "CE"));
  EXPECT_FALSE(implied_volatility(S, K, T, R, 0, "CE"));
  EXPECT_FALSE(implied_volatility(S, K, T, R, NaN, "CE"));
  // A quote that needs more than 500 %: the bisection runs into the top of the band.
  EXPECT_GT(bs_price(100, 100, 30.0 / 365, R, 5.0, "CE"), 50.0);
  EXPECT_LT(bs_price(100, 100, 30.0 / 365, R, 5.0, "CE"), 60.0);
  EXPECT_FALSE(implied_volatility(100, 100, 30.0 / 365, R, 60.0, "CE"));
  EXPECT_FALSE(implied_volatility(100, 100, 30.0 / 365, R, 60.0, "PE"));
}

TEST(BuilderImpliedVolatility, RoundTrips) {
  struct Case {
    double spot, strike, years, sigma;
    const char* right;
  };
  const Case cases[] = {
      {24000, 24000, 30.0 / 365, 0.15, "CE"},
      {24000, 24500, 7.0 / 365, 0.12, "CE"},
      {24000, 23000, 60.0 / 365, 0.25, "PE"},
      {51000, 52000, 2.0 / 365, 0.30, "PE"},
      {100, 100, 1.0, 0.05, "CE"},
      {100, 140, 90.0 / 365, 1.5, "CE"},
      {100, 60, 90.0 / 365, 4.5, "PE"},
      {80000, 80000, 10.0 / 365, 0.02, "CE"},
  };
  for (const auto& k : cases) {
    const double quote = bs_price(k.spot, k.strike, k.years, R, k.sigma, k.right);
    const auto iv = implied_volatility(k.spot, k.strike, k.years, R, quote, k.right);
    ASSERT_TRUE(iv) << k.strike << k.right << " " << k.sigma;
    EXPECT_LT(std::fabs(bs_price(k.spot, k.strike, k.years, R, *iv, k.right) - quote), 0.001)
        << k.strike << k.right << " " << k.sigma;
  }
  // On expiry day, before and after 15:30, the solver still sees one day.
  const double one_day_quote = bs_price(24000, 24000, MIN_TIME_YEARS, R, 0.18, "CE");
  for (double years : {0.0, -1.0, 0.5 / 365}) {
    const auto iv = implied_volatility(24000, 24000, years, R, one_day_quote, "CE");
    ASSERT_TRUE(iv) << years;
    if (years <= 0) {
      EXPECT_NEAR(*iv, 0.18, 1e-4);
    }
  }
}

// The fast code against the plain transcription on generated quotes: strikes within 20 % of spot,
// 0 to 90 days, sigma 5 % to 150 %, both rights, and quotes at and around the band's edges.
TEST(BuilderImpliedVolatility, MatchesReferenceOnGeneratedQuotes) {
  std::mt19937_64 rng(20261027);
  std::uniform_real_distribution<double> moneyness(0.8, 1.2), days(0.0, 90.0), vol(0.05, 1.5), unit(0.0, 1.0);
  const double spots[] = {100.0, 24000.0, 51000.0, 80000.0};
  int solved = 0, none = 0;
  for (int i = 0; i < 20000; ++i) {
    const double S = spots[i % 4];
    const double K = std::round(S * moneyness(rng));
    const double years = (i % 50 == 0) ? 0.0 : days(rng) / 365.0;
    const double sigma = vol(rng);
    const char* right = (i & 1) ? "CE" : "PE";

    const Greeks g = bs_greeks(S, K, years, R, sigma, right), rg = reference::bs_greeks(S, K, years, R, sigma, right);
    ASSERT_NEAR(g.delta, rg.delta, 1e-9);
    ASSERT_NEAR(g.gamma, rg.gamma, 1e-9);
    ASSERT_NEAR(g.theta, rg.theta, 1e-9);
    ASSERT_NEAR(g.vega, rg.vega, 1e-9);
    ASSERT_NEAR(bs_price(S, K, years, R, sigma, right), reference::bs_price(S, K, years, R, sigma, right), 1e-9);

    const double T = reference::floor_years(years);
    const double D = K * std::exp(-R * T);
    const double lower = right[0] == 'C' ? std::max(0.0, S - D) : std::max(0.0, D - S);
    const double upper = right[0] == 'C' ? S : D;
    const double model = reference::bs_price(S, K, T, R, sigma, right);
    const double quotes[] = {model,
                             lower + 1e-9,
                             std::nextafter(lower + 1e-9, 1e300),
                             lower + 1e-6,
                             lower + 0.01 * unit(rng),
                             upper,
                             std::nextafter(upper, 0.0),
                             upper - 0.01 * unit(rng),
                             lower + (upper - lower) * unit(rng)};
    for (double q : quotes) {
      const auto fast = implied_volatility(S, K, years, R, q, right);
      const auto ref = reference::implied_volatility(S, K, years, R, q, right);
      ASSERT_EQ(fast.has_value(), ref.has_value()) << S << " " << K << " " << years << " " << q << " " << right;
      if (fast) {
        ASSERT_NEAR(*fast, *ref, 1e-9) << S << " " << K << " " << years << " " << q << " " << right;
        ++solved;
      } else {
        ++none;
      }
    }
  }
  // Both outcomes are well represented, so the comparison covers the band's inside and its edges.
  EXPECT_GT(solved, 50000);
  EXPECT_GT(none, 40000);
}
