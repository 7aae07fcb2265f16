#include "builder/pricing.h"

#include "builder/normal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::builder {

using detail::cdf;
using detail::tail;

Instant expiry_moment(Date expiry) {
  const auto at = std::chrono::sys_days{expiry} + EXPIRY_TIME_OF_DAY - MARKET_UTC_OFFSET;
  return std::chrono::time_point_cast<Instant::duration>(at);
}

double years_between(Instant now, Date expiry) {
  const double seconds = std::chrono::duration<double>(expiry_moment(expiry) - now).count();
  const double years = seconds / SECONDS_PER_YEAR;
  return years > 0.0 ? years : 0.0;
}

double years_between(WallTime now, Date expiry) {
  return years_between(Instant{now.time_since_epoch() - MARKET_UTC_OFFSET}, expiry);
}

double norm_pdf(double x) { return std::exp(-x * x / 2.0) / std::sqrt(2.0 * std::numbers::pi); }

double norm_cdf(double x) { return cdf(tail(x), x); }

double intrinsic(double spot, double strike, std::string_view right) {
  return is_call(right) ? std::max(0.0, spot - strike) : std::max(0.0, strike - spot);
}

namespace {

// What one option's solve or valuation keeps fixed while sigma moves: ln(S/K), sqrt(T) and the
// discounted strike are worked out once.
struct Fixed {
  double spot;
  double log_moneyness;
  double years;
  double sqrt_years;
  double rate;
  double discounted;
  double spot_over_discounted;
  bool call;
};

Fixed fix(double spot, double strike, double years, double rate, bool call) {
  const double discounted = strike * std::exp(-rate * years);
  return {spot, std::log(spot / strike), years, std::sqrt(years), rate, discounted, spot / discounted, call};
}

struct Evaluation {
  double price;
  double gauss;  // e^(-d1^2/2), for the density at d1
};

// One Black-Scholes price at sigma. The reciprocal of sigma*sqrt(T) is taken while the numerator of
// d1 is still being formed, which keeps the solver's serial chain of steps short.
inline Evaluation evaluate(const Fixed& f, double sigma) {
  const double vol = sigma * f.sqrt_years;
  const double inv_vol = 1.0 / vol;
  const double d1 = (f.log_moneyness + (f.rate + sigma * sigma / 2.0) * f.years) * inv_vol;
  const double d2 = d1 - vol;
  const auto [t1, t2] = detail::tails(d1, d2, f.spot_over_discounted);
  const double price =
      f.call ? f.spot * cdf(t1, d1) - f.discounted * cdf(t2, d2) : f.discounted * cdf(t2, -d2) - f.spot * cdf(t1, -d1);
  return {price, t1.gauss};
}

double model_price(const Fixed& f, double sigma) { return evaluate(f, sigma).price; }

// A NaN time reads as "not above the floor", like every other not-above test here.
double floored_years(double years) { return years > MIN_TIME_YEARS ? years : MIN_TIME_YEARS; }

}  // namespace

double bs_price(double spot, double strike, double years, double rate, double sigma, std::string_view right) {
  if (!(spot > 0.0) || !(strike > 0.0)) return 0.0;
  const bool call = is_call(right);
  if (!(years > 0.0) || !(sigma > 0.0)) return call ? std::max(0.0, spot - strike) : std::max(0.0, strike - spot);
  return model_price(fix(spot, strike, years, rate, call), sigma);
}

Greeks bs_greeks(double spot, double strike, double years, double rate, double sigma, std::string_view right) {
  const double t = floored_years(years);
  if (!(spot > 0.0) || !(strike > 0.0) || !(sigma > 0.0)) return {};
  const Fixed f = fix(spot, strike, t, rate, is_call(right));
  const double vol = sigma * f.sqrt_years;
  const double d1 = (f.log_moneyness + (rate + sigma * sigma / 2.0) * t) / vol;
  const double d2 = d1 - vol;
  const auto [t1, t2] = detail::tails(d1, d2, f.spot_over_discounted);
  const double phi = t1.gauss * detail::INV_SQRT_2PI;
  const double decay = -spot * phi * sigma / (2.0 * f.sqrt_years);
  Greeks g;
  double annual_theta;
  if (f.call) {
    annual_theta = decay - rate * f.discounted * cdf(t2, d2);
    g.delta = cdf(t1, d1);
  } else {
    annual_theta = decay + rate * f.discounted * cdf(t2, -d2);
    g.delta = cdf(t1, d1) - 1.0;
  }
  g.gamma = phi / (spot * sigma * f.sqrt_years);
  g.theta = annual_theta / 365.0;
  g.vega = spot * phi * f.sqrt_years / 100.0;
  return g;
}

std::optional<double> implied_volatility(double spot, double strike, double years, double rate, double market_price,
                                         std::string_view right) {
  if (!(spot > 0.0) || !(strike > 0.0) || !(market_price > 0.0)) return std::nullopt;
  const Fixed f = fix(spot, strike, floored_years(years), rate, is_call(right));
  const double lower = f.call ? std::max(0.0, spot - f.discounted) : std::max(0.0, f.discounted - spot);
  const double upper = f.call ? spot : f.discounted;
  if (market_price <= lower + 1e-9 || market_price >= upper) return std::nullopt;

  double sigma = std::sqrt(2.0 * std::numbers::pi / f.years) * (market_price / spot);
  if (!std::isfinite(sigma)) sigma = 0.3;
  sigma = std::clamp(sigma, IV_BAND_LOW, IV_BAND_HIGH);
  for (int step = 0; step < 50; ++step) {
    // Price and slope from one evaluation: the density at d1 reuses N(d1)'s exponential.
    const Evaluation e = evaluate(f, sigma);
    const double diff = e.price - market_price;
    if (std::fabs(diff) < 0.001) return sigma;
    const double vega = spot * (e.gauss * detail::INV_SQRT_2PI) * f.sqrt_years / 100.0;
    const double slope = vega * 100.0;
    if (!(slope > 1e-8)) break;
    const double next = sigma - diff / slope;
    if (!std::isfinite(next) || next <= IV_BAND_LOW || next >= IV_BAND_HIGH) break;
    sigma = next;
  }

  // Newton did not settle: bisect the whole band.
  double low = IV_BAND_LOW, high = IV_BAND_HIGH;
  for (int step = 0; step < 80; ++step) {
    const double mid = (low + high) / 2.0;
    const double price = model_price(f, mid);
    if (std::fabs(price - market_price) < 0.0001) return mid;
    // A select rather than a branch: the direction is a coin toss the predictor cannot learn.
    const bool above = price > market_price;
    high = above ? mid : high;
    low = above ? low : mid;
  }
  const double mid = (low + high) / 2.0;
  if (mid > IV_BAND_LOW && mid < IV_BAND_HIGH) return mid;
  return std::nullopt;
}

}  // namespace velmora::builder
