#pragma once

// Black-Scholes (no dividends) implied volatility and greeks of one option quote, with the desk's
// fixed conventions: 6.5 % rate, expiry at 15:30 India time, at least one day to expiry, theta per
// calendar day and vega per volatility point. Pure functions, callable from any thread.

#include <chrono>
#include <optional>

#include "base/iso_time.h"
#include "marketdata/contract.h"

namespace velmora::marketdata {

inline constexpr double RISK_FREE_RATE = 0.065;
// Expiry instant: the expiry date at 15:30 in UTC+05:30.
inline constexpr std::chrono::minutes EXPIRY_TIME{15 * 60 + 30};
inline constexpr std::chrono::minutes INDIA_OFFSET{5 * 60 + 30};
inline constexpr double MIN_YEARS = 1.0 / 365.0;
inline constexpr double SECONDS_PER_YEAR = 31'536'000.0;
// The volatility search interval.
inline constexpr double IV_LOW = 0.0001;
inline constexpr double IV_HIGH = 5.0;

using SysTime = std::chrono::system_clock::time_point;

// All five together, or none at all (an optional Greeks).
struct Greeks {
  double iv = 0.0;  // fraction: 0.2 is 20 %
  double delta = 0.0;
  double theta = 0.0;  // per calendar day
  double gamma = 0.0;
  double vega = 0.0;  // per volatility point (0.01 of iv)
};

std::chrono::sys_seconds expiry_instant(const Date& expiry);
// Years from `now` (the clock's time when absent) to the expiry instant, at least MIN_YEARS.
double years_to_expiry(const Date& expiry, std::optional<SysTime> now = std::nullopt);
// The same from a wall time without zone, read as India time.
double years_to_expiry(const Date& expiry, base::LocalTime india_wall_time);

// Model price; the undiscounted intrinsic value when any input is 0 or less.
double bs_price(double spot, double strike, double years, double vol, bool is_call, double rate = RISK_FREE_RATE);

// Implied volatility in [IV_LOW, IV_HIGH], or none for a quote outside intrinsic value and the
// option's ceiling. Newton/Halley steps from a closed-form start, kept inside the bisection's bracket.
std::optional<double> implied_vol(double price, double spot, double strike, double years, bool is_call,
                                  double rate = RISK_FREE_RATE);
// The plain bisection the fast solver must agree with; kept for tests and benchmarks.
std::optional<double> implied_vol_bisect(double price, double spot, double strike, double years, bool is_call,
                                         double rate = RISK_FREE_RATE);

// Greeks of a known volatility.
Greeks greeks_from_vol(double spot, double strike, double years, double vol, bool is_call,
                       double rate = RISK_FREE_RATE);
// Implied volatility and greeks of a quote with the time to expiry already known.
std::optional<Greeks> greeks_at(double option_price, double spot, double strike, double years, bool is_call,
                                double rate = RISK_FREE_RATE);
std::optional<Greeks> greeks(double option_price, double spot, double strike, const Date& expiry, bool is_call,
                             std::optional<SysTime> now = std::nullopt, double rate = RISK_FREE_RATE);

}  // namespace velmora::marketdata
