/*
 * Checks option pricing and the way back from a price to a volatility and its greeks. Prices made
 * by bs_price go into the solvers, so the volatility put in is the answer expected out. Bisection
 * is the reference for the fast solver, on edge quotes and over a large table. Time to expiry is a
 * fraction of a 365 day year with a floor of one day, and a quote that no volatility explains
 * gives an empty optional.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "marketdata/greeks.h"
#include "marketdata/quote_table.h"

using namespace velmora::marketdata;
using namespace std::chrono;

namespace {

Date D(int y, unsigned m, unsigned d) { return Date{year(y), month(m), day(d)}; }

// A wall time in India.
velmora::base::LocalTime ist(int y, unsigned m, unsigned d, int hh, int mm) {
  // local_days gives a time that carries no zone, so it is years_to_expiry that has to read it as
  // India time.
  return local_days(Date{year(y), month(m), day(d)}) + hours(hh) + minutes(mm);
}

}  // namespace

TEST(Greeks, TimeToExpiryRunsTo1530IndiaTimeAndNeverBelowOneDay) {
  const Date exp = D(2026, 12, 24);
  // 15:30 India time is 10:00 UTC.
  EXPECT_EQ(expiry_instant(exp), sys_days(exp) + hours(10));
  EXPECT_DOUBLE_EQ(years_to_expiry(exp, sys_days(exp) + hours(10) - days(30)), 30.0 / 365.0);
  // A wall time is read as India time, whatever the machine's zone.
  EXPECT_DOUBLE_EQ(years_to_expiry(exp, ist(2026, 11, 24, 15, 30)), 30.0 / 365.0);
  // 09:15 to 15:30 leaves 6.25 hours, about 0.0007 years, which is raised to the floor; the two
  // cases below are already past expiry and get the same floor.
  EXPECT_DOUBLE_EQ(years_to_expiry(exp, ist(2026, 12, 24, 9, 15)), MIN_YEARS);
  EXPECT_DOUBLE_EQ(years_to_expiry(exp, ist(2026, 12, 24, 16, 0)), MIN_YEARS);
  EXPECT_DOUBLE_EQ(years_to_expiry(exp, sys_days(exp) + days(40)), MIN_YEARS);
  EXPECT_DOUBLE_EQ(MIN_YEARS, 0.0027397260273972603);
}

TEST(Greeks, WorkedExample) {
  const Date exp = D(2026, 12, 24);
  const SysTime now = sys_days(exp) + hours(10) - days(30);
  const double t = 30.0 / 365.0;
  // Put-call parity ties the two figures: 2.55736 - 2.02454 = 0.53282, which is the spot of 100
  // less the discounted strike.
  EXPECT_NEAR(bs_price(100, 100, t, 0.2, true), 2.55736, 5e-6);
  EXPECT_NEAR(bs_price(100, 100, t, 0.2, false), 2.02454, 5e-6);

  const auto g = greeks(bs_price(100, 100, t, 0.2, true), 100, 100, exp, true, now);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->iv, 0.2, 1e-7);
  EXPECT_NEAR(g->delta, 0.5485, 5e-5);
  EXPECT_NEAR(g->gamma, 0.06906, 5e-6);
  // Vega is per percentage point of volatility: 11.353 for a change of 1.0, divided by 100. Theta
  // is per calendar day: about -17.21 a year, divided by 365.
  EXPECT_NEAR(g->vega, 0.11353, 5e-6);
  EXPECT_NEAR(g->theta, -0.04715, 5e-6);
  // The quoted figure itself, rounded to five decimals, is still within 1e-4 of 20 %.
  const auto quoted = greeks(2.55736, 100, 100, exp, true, now);
  ASSERT_TRUE(quoted);
  // Rounding moves the price by at most 5e-6; over a vega of 11.35 that shifts the volatility by
  // less than 1e-6.
  EXPECT_NEAR(quoted->iv, 0.2, 1e-4);

  const auto put = greeks(bs_price(100, 100, t, 0.2, false), 100, 100, exp, false, now);
  ASSERT_TRUE(put);
  EXPECT_NEAR(put->iv, 0.2, 1e-7);
  // By parity the put's delta is the call's less one, here 0.5485 - 1 = -0.4515, and both share
  // one gamma.
  EXPECT_NEAR(put->delta, g->delta - 1.0, 1e-12);
  EXPECT_NEAR(put->gamma, g->gamma, 1e-12);
}

TEST(Greeks, QuotesNoVolatilityCanProduceHaveNone) {
  const double t = 30.0 / 365.0;
  // The discounted strike, about 99.467: the upper limit of a put's value, and what a call's
  // intrinsic value subtracts from the spot.
  const double kd = 100 * std::exp(-RISK_FREE_RATE * t);
  struct Case {
    const char* name;
    double price, spot, strike;
    bool call;
    bool has;
  };
  const Case cases[] = {
      {"call above the spot", 100.5, 100, 100, true, false},
      {"call at the spot", 100.0, 100, 100, true, false},  // needs more than 500 %
      {"put above the discounted strike", kd + 0.01, 100, 100, false, false},
      {"quote of 0", 0.0, 100, 100, true, false},
      {"negative quote", -1.0, 100, 100, false, false},
      {"call under intrinsic", 120 - kd - 0.01, 120, 100, true, false},
      {"call at intrinsic", 100.5 - kd, 100.5, 100, true, true},
      {"put at intrinsic", kd - 99.0, 99.0, 100, false, true},
      {"deep call at intrinsic", 120 - kd, 120, 100, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = greeks_at(c.price, c.spot, c.strike, t, c.call);
    EXPECT_EQ(fast.has_value(), c.has);
    EXPECT_EQ(implied_vol_bisect(c.price, c.spot, c.strike, t, c.call).has_value(), c.has);
    if (fast) {
      EXPECT_NEAR(fast->iv, IV_LOW, 1e-7);  // at intrinsic: the lower end
    }
  }
  // The model divides by the root of time and takes the logarithm of spot over strike, so a zero
  // in either must give no result.
  EXPECT_FALSE(greeks_at(2.0, 100, 100, 0.0, true));
  EXPECT_FALSE(greeks_at(2.0, 0.0, 100, t, true));
}

TEST(Greeks, ModelPriceFallsBackToIntrinsic) {
  // Intrinsic value here uses the strike undiscounted: 120 - 100 is exactly 20 although 0.1 years
  // remain. A negative volatility is treated like zero.
  EXPECT_DOUBLE_EQ(bs_price(120, 100, 0.1, 0.0, true), 20.0);
  EXPECT_DOUBLE_EQ(bs_price(80, 100, 0.0, 0.2, false), 20.0);
  EXPECT_DOUBLE_EQ(bs_price(80, 100, 0.1, -0.2, true), 0.0);
}

// The fast solver gives the bisection's answer over the whole quote table: within 1e-7, or, where
// vega is too small for 1e-7 to mean anything, both volatilities reprice the quote within 1e-9.
TEST(Greeks, FastSolverAgreesWithBisection) {
  const auto table = test::quote_table();
  ASSERT_GE(table.size(), 10'000u);
  int with_vol = 0, lower_end = 0, by_reprice = 0;
  for (const auto& q : table) {
    const auto fast = implied_vol(q.price, q.spot, q.strike, q.years, q.call);
    const auto ref = implied_vol_bisect(q.price, q.spot, q.strike, q.years, q.call);
    ASSERT_EQ(fast.has_value(), ref.has_value()) << q.describe();
    if (!fast) continue;
    ++with_vol;
    if (*ref < IV_LOW + 1e-7) ++lower_end;
    // Where the price hardly moves with volatility, two distant volatilities can both fit the
    // quote, so the rest are judged by price.
    if (std::abs(*fast - *ref) <= 1e-7) continue;
    ++by_reprice;
    EXPECT_NEAR(bs_price(q.spot, q.strike, q.years, *fast, q.call), q.price, 1e-9) << q.describe() << " " << *fast;
    EXPECT_NEAR(bs_price(q.spot, q.strike, q.years, *ref, q.call), q.price, 1e-9) << q.describe() << " " << *ref;
  }
  // The table reaches every region it is meant to.
  EXPECT_GT(with_vol, 9'000);
  EXPECT_GT(lower_end, 500);
  // Written to the test report only; no limit is set on how many quotes needed repricing.
  RecordProperty("settled_by_repricing", by_reprice);
}
