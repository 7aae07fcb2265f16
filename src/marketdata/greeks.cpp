#include "marketdata/greeks.h"

#include <algorithm>
#include <cmath>

namespace velmora::marketdata {

namespace {

constexpr double INV_SQRT_2PI = 0.3989422804014327;
constexpr double INV_SQRT2 = 0.7071067811865476;
constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double PI = 3.141592653589793;
// Quotes within this of intrinsic value or the ceiling still count.
constexpr double QUOTE_SLACK = 1e-9;
// The bisection stops once its interval is narrower than this.
constexpr double BISECT_WIDTH = 1e-7;
constexpr int BISECT_MAX = 80;
// The fast solver stops after a step smaller than these: a Halley step converges cubically and a
// Newton step quadratically, so the error left after either is far below 1e-9.
constexpr double HALLEY_STEP_TOL = 1e-4;
constexpr double NEWTON_STEP_TOL = 1e-6;
constexpr double BRACKET_TOL = 1e-10;
constexpr int SOLVER_MAX = 64;

// erfc keeps its precision in the tails, where 1 + erf(x) would round to 0.
inline double ncdf(double x) { return 0.5 * std::erfc(-x * INV_SQRT2); }
inline double npdf(double x) { return INV_SQRT_2PI * std::exp(-0.5 * x * x); }

// What stays fixed while the volatility varies.
struct Setup {
  double spot, strike, years, rate;
  double sqrt_t, disc_strike, log_moneyness;
  bool call;

  Setup(double s, double k, double t, double r, bool c)
      : spot(s),
        strike(k),
        years(t),
        rate(r),
        sqrt_t(std::sqrt(t)),
        disc_strike(k * std::exp(-r * t)),
        log_moneyness(std::log(s / k)),
        call(c) {}

  // d1 and d2; the model price uses exactly these expressions, so every caller agrees bit for bit.
  void d(double vol, double& d1, double& d2) const {
    const double vs = vol * sqrt_t;
    d1 = (log_moneyness + (rate + 0.5 * vol * vol) * years) / vs;
    d2 = d1 - vs;
  }
  double price(double d1, double d2) const {
    return call ? spot * ncdf(d1) - disc_strike * ncdf(d2) : disc_strike * ncdf(-d2) - spot * ncdf(-d1);
  }
  double price(double vol) const {
    double d1, d2;
    d(vol, d1, d2);
    return price(d1, d2);
  }
};

// Shared first checks of both solvers: inputs above 0, and a quote between intrinsic value and the
// ceiling (the spot for a call, the discounted strike for a put).
bool positive_inputs(double price, double spot, double strike, double years) {
  return price > 0 && spot > 0 && strike > 0 && years > 0 && std::isfinite(price);
}
bool within_bounds(double price, const Setup& q) {
  const double intrinsic = std::max(0.0, q.call ? q.spot - q.disc_strike : q.disc_strike - q.spot);
  const double ceiling = q.call ? q.spot : q.disc_strike;
  return price >= intrinsic - QUOTE_SLACK && price <= ceiling + QUOTE_SLACK;
}

std::optional<double> bisect(double price, const Setup& q) {
  double lo = IV_LOW, hi = IV_HIGH;
  if (q.price(hi) < price) return std::nullopt;
  for (int i = 0; i < BISECT_MAX; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (q.price(mid) < price)
      lo = mid;
    else
      hi = mid;
    if (hi - lo < BISECT_WIDTH) break;
  }
  return 0.5 * (lo + hi);
}

// Corrado-Miller's closed form on the call of the same strike (put-call parity for a put): good near
// the money, rough in the wings, where the Newton steps take over.
double first_guess(double price, const Setup& q) {
  const double c = q.call ? price : price + q.spot - q.disc_strike;
  const double diff = q.spot - q.disc_strike;
  const double a = c - 0.5 * diff;
  const double disc = std::max(0.0, a * a - diff * diff / PI);
  double v = SQRT_2PI / (q.spot + q.disc_strike) * (a + std::sqrt(disc)) / q.sqrt_t;
  if (!(v > 0) || !std::isfinite(v)) v = std::sqrt(2.0 * std::abs(q.log_moneyness + q.rate * q.years) / q.years);
  return std::clamp(v, IV_LOW, IV_HIGH);
}

}  // namespace

std::chrono::sys_seconds expiry_instant(const Date& expiry) {
  return std::chrono::sys_seconds(std::chrono::sys_days(expiry)) + EXPIRY_TIME - INDIA_OFFSET;
}

double years_to_expiry(const Date& expiry, std::optional<SysTime> now) {
  const SysTime at = now ? *now : std::chrono::system_clock::now();
  const double s = std::chrono::duration<double>(expiry_instant(expiry) - at).count();
  return std::max(MIN_YEARS, s / SECONDS_PER_YEAR);
}

double years_to_expiry(const Date& expiry, base::LocalTime india_wall_time) {
  const auto utc = std::chrono::sys_time<base::Micros>(india_wall_time.time_since_epoch()) - INDIA_OFFSET;
  return years_to_expiry(expiry, std::chrono::time_point_cast<SysTime::duration>(utc));
}

double bs_price(double spot, double strike, double years, double vol, bool is_call, double rate) {
  if (!(spot > 0) || !(strike > 0) || !(years > 0) || !(vol > 0))
    return std::max(0.0, is_call ? spot - strike : strike - spot);
  return Setup(spot, strike, years, rate, is_call).price(vol);
}

std::optional<double> implied_vol_bisect(double price, double spot, double strike, double years, bool is_call,
                                         double rate) {
  if (!positive_inputs(price, spot, strike, years)) return std::nullopt;
  const Setup q(spot, strike, years, rate, is_call);
  if (!within_bounds(price, q)) return std::nullopt;
  return bisect(price, q);
}

std::optional<double> implied_vol(double price, double spot, double strike, double years, bool is_call, double rate) {
  if (!positive_inputs(price, spot, strike, years)) return std::nullopt;
  const Setup q(spot, strike, years, rate, is_call);
  if (!within_bounds(price, q)) return std::nullopt;
  const double kd = q.disc_strike;
  // Solve on the out-of-the-money side (put-call parity: its price is the quote less intrinsic
  // value) and in log price, where Newton's method stays well behaved down to the tiniest quotes.
  const double target = price - std::max(0.0, is_call ? spot - kd : kd - spot);
  if (!(target > 0)) {
    // At intrinsic value: the lower end, unless rounding put the lowest volatility's price under it.
    if (q.price(IV_LOW) >= price) return IV_LOW;
    return bisect(price, q);
  }
  Setup o = q;
  o.call = spot <= kd;
  const double log_target = std::log(target);
  // The bracket shrinks with every model price; its ends are priced only when a step leaves it, and
  // then with the quote's own side, exactly as the bisection decides.
  double lo = IV_LOW, hi = IV_HIGH;
  bool lo_priced = false, hi_priced = false;
  double v = first_guess(price, q);
  for (int i = 0; i < SOLVER_MAX; ++i) {
    double d1, d2;
    o.d(v, d1, d2);
    const double model = o.price(d1, d2);
    const double g = std::log(model) - log_target;  // -inf when the model price underflows
    if (g < 0) {
      lo = v;
      lo_priced = true;
    } else {
      if (g == 0) return v;
      hi = v;
      hi_priced = true;
    }
    // Halley's step on g = ln(model) - ln(target): g' = vega / model, and vega' = vega d1 d2 / vol.
    const double vega = o.spot * npdf(d1) * o.sqrt_t;
    const double g1 = vega / model;
    double dv = g / g1;
    const double g2 = g1 * (d1 * d2 / v - g1);
    const double corr = 1.0 - 0.5 * dv * g2 / g1;
    const bool halley = corr > 0.5 && corr < 2.0;
    if (halley) dv /= corr;
    double next = v - dv;
    if (!(next > lo && next < hi)) {
      // Leaving the bracket: settle the end it points at, then bisect.
      if (!(next > lo) && !lo_priced) {
        if (q.price(IV_LOW) >= price) return IV_LOW;
        lo_priced = true;
      } else if (!(next < hi) && !hi_priced) {
        if (q.price(IV_HIGH) < price) return std::nullopt;
        hi_priced = true;
      }
      next = 0.5 * (lo + hi);
    } else if (std::abs(dv) < (halley ? HALLEY_STEP_TOL : NEWTON_STEP_TOL)) {
      return next;
    }
    if (hi - lo < BRACKET_TOL) return 0.5 * (lo + hi);
    v = next;
  }
  return v;
}

Greeks greeks_from_vol(double spot, double strike, double years, double vol, bool is_call, double rate) {
  const Setup q(spot, strike, years, rate, is_call);
  double d1, d2;
  q.d(vol, d1, d2);
  const double n = npdf(d1);
  const double nd1 = ncdf(d1);
  Greeks g;
  g.iv = vol;
  g.delta = is_call ? nd1 : nd1 - 1.0;
  g.gamma = n / (spot * vol * q.sqrt_t);
  g.vega = spot * n * q.sqrt_t / 100.0;
  const double decay = -(spot * n * vol) / (2.0 * q.sqrt_t);
  const double carry = rate * q.disc_strike;
  const double theta_year = is_call ? decay - carry * ncdf(d2) : decay + carry * ncdf(-d2);
  g.theta = theta_year / 365.0;
  return g;
}

std::optional<Greeks> greeks_at(double option_price, double spot, double strike, double years, bool is_call,
                                double rate) {
  const auto vol = implied_vol(option_price, spot, strike, years, is_call, rate);
  if (!vol) return std::nullopt;
  return greeks_from_vol(spot, strike, years, *vol, is_call, rate);
}

std::optional<Greeks> greeks(double option_price, double spot, double strike, const Date& expiry, bool is_call,
                             std::optional<SysTime> now, double rate) {
  return greeks_at(option_price, spot, strike, years_to_expiry(expiry, now), is_call, rate);
}

}  // namespace velmora::marketdata
