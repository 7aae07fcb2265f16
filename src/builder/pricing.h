#pragma once

// The strategy builder's option maths: Black-Scholes prices, greeks and implied volatility of one
// European option without dividends, and the payoff analysis of a multi-leg position built on them.
// Pure functions: no clock is read (callers pass "now"), nothing is kept between calls. The option
// chain has greeks of its own; nothing here shares code with it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::builder {

using Instant = std::chrono::system_clock::time_point;
// A wall-clock time without a zone; the builder reads it in the market zone.
using WallTime = std::chrono::local_time<std::chrono::system_clock::duration>;
using Date = std::chrono::year_month_day;

inline constexpr double DEFAULT_RISK_FREE_RATE = 0.065;
// One calendar day: the floor of time to expiry for greeks and implied volatility, not for prices.
inline constexpr double MIN_TIME_YEARS = 1.0 / 365.0;
inline constexpr double IV_BAND_LOW = 0.01;
inline constexpr double IV_BAND_HIGH = 5.0;
inline constexpr std::chrono::minutes MARKET_UTC_OFFSET{5 * 60 + 30};
inline constexpr std::chrono::minutes EXPIRY_TIME_OF_DAY{15 * 60 + 30};
inline constexpr double SECONDS_PER_YEAR = 31'536'000.0;

// Per long option on one unit: theta per calendar day, vega per volatility point (0.01 of sigma).
struct Greeks {
  double delta = 0.0;
  double gamma = 0.0;
  double theta = 0.0;
  double vega = 0.0;
};

// "CE" is a call; every other right is priced as a put.
inline bool is_call(std::string_view right) { return right == "CE"; }

// The expiry date at 15:30 market time.
Instant expiry_moment(Date expiry);
// Years of 365 days from now to the expiry moment, never below 0.
double years_between(Instant now, Date expiry);
double years_between(WallTime now, Date expiry);

double norm_pdf(double x);
// The handbook's approximation 7.1.26 of erf, not the exact function: norm_cdf(0) is 0.5000000005.
double norm_cdf(double x);
double intrinsic(double spot, double strike, std::string_view right);

double bs_price(double spot, double strike, double years, double rate, double sigma, std::string_view right);
Greeks bs_greeks(double spot, double strike, double years, double rate, double sigma, std::string_view right);
// Newton from the Brenner-Subrahmanyam seed, then bisection over 1 % .. 500 %. No value for a
// non-positive input, a quote outside the no-arbitrage band, or a search that ends at the band's edge.
std::optional<double> implied_volatility(double spot, double strike, double years, double rate, double market_price,
                                         std::string_view right);

// ---- Payoff analysis --------------------------------------------------------------------------

struct PricingLeg {
  std::string right = "CE";
  std::string side = "buy";
  double strike = 0.0;
  int lots = 0;
  int lot_size = 0;
  double price = 0.0;        // entry price per unit; 0 when none is known
  std::optional<double> iv;  // fraction, the sheet's IV change already added
  Date expiry{};

  // Units, positive for a buy and negative for any other side.
  std::int64_t quantity() const;
};

// A maximum profit or loss without bound.
struct Unlimited {
  friend constexpr bool operator==(Unlimited, Unlimited) { return true; }
};
inline constexpr Unlimited UNLIMITED{};
inline constexpr std::string_view UNLIMITED_TEXT = "unlimited";
using Bound = std::variant<double, Unlimited>;
inline bool is_unlimited(const Bound& b) { return std::holds_alternative<Unlimited>(b); }
// The amount, or nothing for UNLIMITED.
inline std::optional<double> bound_value(const Bound& b) {
  if (const double* v = std::get_if<double>(&b)) return *v;
  return std::nullopt;
}

struct StrategyMetrics {
  Bound max_profit = 0.0;
  Bound max_loss = 0.0;
  std::optional<double> reward_risk;
  std::optional<double> probability_of_profit;
  double intrinsic_value = 0.0;
  double time_value = 0.0;
  std::vector<double> breakevens_expiry;
  std::vector<double> breakevens_target;
  double net_price_per_unit = 0.0;
  double net_premium = 0.0;
};

struct CurvePoint {
  double price = 0.0;
  double pnl = 0.0;
  bool operator==(const CurvePoint&) const = default;
};

// The position's P&L at one price of the underlying, at one fixed moment. Each leg's remaining time,
// discounted strike and volatility terms are worked out once when the evaluator is made, so sampling
// a curve costs one intrinsic value or one Black-Scholes price per leg and point, and allocates nothing.
class PayoffEvaluator {
 public:
  double operator()(double price) const;

 private:
  struct Term {
    double quantity = 0.0;
    double strike = 0.0;
    double entry = 0.0;
    bool call = true;
    bool model = false;  // Black-Scholes value; else intrinsic value
    double vol = 0.0;    // sigma * sqrt(T)
    double inv_vol = 0.0;
    double drift = 0.0;       // (r + sigma^2 / 2) * T
    double discounted = 0.0;  // K * e^(-rT)
  };
  std::vector<Term> terms_;

  friend PayoffEvaluator expiry_evaluator(std::span<const PricingLeg> legs, double rate);
  friend PayoffEvaluator target_evaluator(std::span<const PricingLeg> legs, Instant at, double rate);
};

double expiry_pnl(std::span<const PricingLeg> legs, double spot);
double target_pnl(std::span<const PricingLeg> legs, double spot, Instant at, double rate = DEFAULT_RISK_FREE_RATE);
std::optional<Date> nearest_expiry(std::span<const PricingLeg> legs);
// The evaluator of target_pnl(legs, price, at, rate).
PayoffEvaluator target_evaluator(std::span<const PricingLeg> legs, Instant at, double rate = DEFAULT_RISK_FREE_RATE);
// P&L at expiry; over several expiries, at the nearest one with later legs still carrying time value.
PayoffEvaluator expiry_evaluator(std::span<const PricingLeg> legs, double rate = DEFAULT_RISK_FREE_RATE);

// Ascending distinct prices, each rounded to 2 decimals. An empty focus means none.
std::vector<double> price_grid(double spot, double interval, std::span<const double> must_include = {},
                               double range_pct = 0.2, int max_points = 600, std::span<const double> focus = {});
std::vector<CurvePoint> curve(std::span<const double> grid, const PayoffEvaluator& evaluator);
// Breakevens, ascending; with a refining evaluator each crossing is bisected 12 times.
std::vector<double> zero_crossings(std::span<const CurvePoint> points, const PayoffEvaluator* refine = nullptr);

struct TerminalSlopes {
  std::int64_t calls = 0;  // net call quantity
  std::int64_t puts = 0;   // net put quantity
};
TerminalSlopes terminal_slopes(std::span<const PricingLeg> legs);

struct Extremes {
  Bound max_profit = 0.0;
  Bound max_loss = 0.0;
};
Extremes expiry_extremes(std::span<const PricingLeg> legs, double rate = DEFAULT_RISK_FREE_RATE, double spot = 0.0,
                         double interval = 0.0);
std::optional<double> reward_risk(const Bound& max_profit, const Bound& max_loss);
std::optional<double> probability_of_profit(std::span<const PricingLeg> legs, double spot, Instant now,
                                            double rate = DEFAULT_RISK_FREE_RATE, double interval = 0.0);

struct IntrinsicAndTime {
  double intrinsic = 0.0;
  double time_value = 0.0;
};
IntrinsicAndTime intrinsic_and_time_value(std::span<const PricingLeg> legs, double spot);

struct NetPremium {
  double per_unit = 0.0;
  double total = 0.0;  // positive for a net debit
};
NetPremium net_premium(std::span<const PricingLeg> legs);

// Without `now` the current instant is used. An empty grid means: build the default one.
StrategyMetrics strategy_metrics(std::span<const PricingLeg> legs, double spot, double interval, Instant target_at,
                                 std::optional<Instant> now = std::nullopt, double rate = DEFAULT_RISK_FREE_RATE,
                                 std::span<const double> grid = {});

// x * 100 to the nearest whole number, halves to even, / 100.
double round2(double x);

}  // namespace velmora::builder
