/*
 * Computes Black-Scholes prices, greeks and implied volatility for one option at a time, keeping
 * no state between calls. bs_price and bs_greeks each work out d1, d2 and the discounted strike
 * afresh. implied_volatility runs the other way: it checks the market price against its bounds,
 * takes Newton steps through those two functions, and falls back to bisection on bs_price. Any
 * right other than "CE" is treated as a put.
 */
#pragma once

// A deliberately plain transcription of the option maths, step by step and without any shared work,
// kept as the yardstick for the hoisted code in src/builder.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>

#include "builder/pricing.h"

namespace reference {

// The polynomial is evaluated at |y| and the sign put back, since erf is odd. At y = 0, t is 1 and
// the coefficients add up to 0.999999999, so the result is about 1e-9, not exactly zero.
inline double erf_approx(double y) {
  const double a1 = 0.254829592, a2 = -0.284496736, a3 = 1.421413741, a4 = -1.453152027, a5 = 1.061405429;
  const double p = 0.3275911;
  const double sign = y >= 0 ? 1.0 : -1.0;
  const double x = std::fabs(y);
  const double t = 1.0 / (1.0 + p * x);
  const double e =
      1.0 - (a1 * t + a2 * t * t + a3 * t * t * t + a4 * t * t * t * t + a5 * t * t * t * t * t) * std::exp(-x * x);
  return sign * e;
}

inline double norm_cdf(double x) { return 0.5 * (1.0 + erf_approx(x / std::sqrt(2.0))); }
inline double norm_pdf(double x) { return std::exp(-x * x / 2.0) / std::sqrt(2.0 * std::numbers::pi); }

inline double intrinsic(double spot, double strike, std::string_view right) {
  return right == "CE" ? std::max(0.0, spot - strike) : std::max(0.0, strike - spot);
}

inline double bs_price(double S, double K, double T, double r, double sigma, std::string_view right) {
  // Negated tests send a NaN spot or strike here too.
  if (!(S > 0) || !(K > 0)) return 0.0;
  if (!(T > 0) || !(sigma > 0)) return intrinsic(S, K, right);
  const double d1 = (std::log(S / K) + (r + sigma * sigma / 2.0) * T) / (sigma * std::sqrt(T));
  const double d2 = d1 - sigma * std::sqrt(T);
  const double D = K * std::exp(-r * T);
  if (right == "CE") return S * norm_cdf(d1) - D * norm_cdf(d2);
  return D * norm_cdf(-d2) - S * norm_cdf(-d1);
}

inline double floor_years(double years) {
  return years > velmora::builder::MIN_TIME_YEARS ? years : velmora::builder::MIN_TIME_YEARS;
}

inline velmora::builder::Greeks bs_greeks(double S, double K, double years, double r, double sigma,
                                          std::string_view right) {
  // Time is floored first, so an expired option still gets greeks, whereas bs_price drops to
  // intrinsic value.
  const double T = floor_years(years);
  if (!(S > 0) || !(K > 0) || !(sigma > 0)) return {};
  const double d1 = (std::log(S / K) + (r + sigma * sigma / 2.0) * T) / (sigma * std::sqrt(T));
  const double d2 = d1 - sigma * std::sqrt(T);
  const double D = K * std::exp(-r * T);
  const double phi = norm_pdf(d1);
  double annual_theta, delta;
  if (right == "CE") {
    annual_theta = -S * phi * sigma / (2.0 * std::sqrt(T)) - r * D * norm_cdf(d2);
    delta = norm_cdf(d1);
  } else {
    annual_theta = -S * phi * sigma / (2.0 * std::sqrt(T)) + r * D * norm_cdf(-d2);
    delta = norm_cdf(d1) - 1.0;
  }
  // Theta is per calendar day and vega per 0.01 of volatility.
  return {delta, phi / (S * sigma * std::sqrt(T)), annual_theta / 365.0, S * phi * std::sqrt(T) / 100.0};
}

inline std::optional<double> implied_volatility(double S, double K, double years, double r, double market,
                                                std::string_view right) {
  if (!(S > 0) || !(K > 0) || !(market > 0)) return std::nullopt;
  const double T = floor_years(years);
  const double D = K * std::exp(-r * T);
  double lower, upper;
  if (right == "CE") {
    lower = std::max(0.0, S - D);
    upper = S;
  } else {
    lower = std::max(0.0, D - S);
    upper = D;
  }
  // At or beyond the no-arbitrage limits no volatility can reproduce the price.
  if (market <= lower + 1e-9 || market >= upper) return std::nullopt;
  // At-the-money estimate: T = 0.25, market 4 and S = 100 give about 5.01 * 0.04 = 0.20.
  double sigma = std::sqrt(2.0 * std::numbers::pi / T) * (market / S);
  if (!std::isfinite(sigma)) sigma = 0.3;
  sigma = std::clamp(sigma, 0.01, 5.0);
  for (int i = 0; i < 50; ++i) {
    const double diff = bs_price(S, K, T, r, sigma, right) - market;
    if (std::fabs(diff) < 0.001) return sigma;
    // Times 100 restores the price change per whole unit of sigma that the Newton step divides by.
    const double slope = bs_greeks(S, K, T, r, sigma, right).vega * 100.0;
    if (!(slope > 1e-8)) break;
    const double next = sigma - diff / slope;
    // A step that leaves the range is dropped, not clamped; bisection then starts over from the
    // full range.
    if (!std::isfinite(next) || next <= 0.01 || next >= 5.0) break;
    sigma = next;
  }
  double low = 0.01, high = 5.0;
  for (int i = 0; i < 80; ++i) {
    const double mid = (low + high) / 2.0;
    const double price = bs_price(S, K, T, r, mid, right);
    if (std::fabs(price - market) < 0.0001) return mid;
    // Price rises with sigma, so too high a price brings the upper end down.
    if (price > market)
      high = mid;
    else
      low = mid;
  }
  const double mid = (low + high) / 2.0;
  if (mid > 0.01 && mid < 5.0) return mid;
  return std::nullopt;
}

}  // namespace reference
