#pragma once

// Internal to the builder: the standard normal distribution by the handbook's erf approximation
// 7.1.26, split so that one exponential serves N(x), N(-x) and the density at x.

#include <cmath>

namespace velmora::builder::detail {

inline constexpr double ERF_A1 = 0.254829592;
inline constexpr double ERF_A2 = -0.284496736;
inline constexpr double ERF_A3 = 1.421413741;
inline constexpr double ERF_A4 = -1.453152027;
inline constexpr double ERF_A5 = 1.061405429;
inline constexpr double ERF_P = 0.3275911;
inline constexpr double SQRT2 = 1.4142135623730951;
inline constexpr double INV_SQRT2 = 0.7071067811865476;
inline constexpr double INV_SQRT_2PI = 0.3989422804014327;

struct Tail {
  double erf_abs;  // erf(|x| / sqrt 2)
  double gauss;    // e^(-x^2 / 2)
};

// a1 t + a2 t^2 + a3 t^3 + a4 t^4 + a5 t^5, in Estrin's order: fewer steps wait on each other than in
// Horner's, which matters in the solver's serial loop.
inline double poly(double t) {
  const double t2 = t * t;
  const double t4 = t2 * t2;
  return t * ((ERF_A1 + ERF_A2 * t) + t2 * (ERF_A3 + ERF_A4 * t) + t4 * ERF_A5);
}

inline Tail tail(double x) {
  const double a = std::fabs(x / SQRT2);
  const double t = 1.0 / (1.0 + ERF_P * a);
  const double gauss = std::exp(-a * a);
  return {1.0 - poly(t) * gauss, gauss};
}

// N at x or at -x from the tail of x; a zero counts as positive, as the approximation has it.
inline double cdf(const Tail& t, double x) { return x >= 0.0 ? 0.5 * (1.0 + t.erf_abs) : 0.5 * (1.0 - t.erf_abs); }

// The tails at d1 and d2 of one Black-Scholes evaluation, for the price of one exponential and one
// division: e^(-d2^2/2) = e^(-d1^2/2) * S/D, since d1^2 - d2^2 = 2 ln(S/D); and both 1/(1 + p|x|)
// come from one reciprocal. `spot_over_discounted` is S / (K e^(-rT)).
struct TailPair {
  Tail t1;
  Tail t2;
};

inline TailPair tails(double d1, double d2, double spot_over_discounted) {
  const double a1 = std::fabs(d1) * INV_SQRT2, a2 = std::fabs(d2) * INV_SQRT2;
  const double u1 = 1.0 + ERF_P * a1, u2 = 1.0 + ERF_P * a2;
  const double inv = 1.0 / (u1 * u2);
  const double t1 = u2 * inv, t2 = u1 * inv;
  const double g1 = std::exp(-a1 * a1);
  // Far in a tail the first exponential is lost to underflow; the second is then taken on its own.
  const double g2 = g1 > 1e-300 ? g1 * spot_over_discounted : std::exp(-a2 * a2);
  const double p1 = poly(t1), p2 = poly(t2);
  return {{1.0 - p1 * g1, g1}, {1.0 - p2 * g2, g2}};
}

}  // namespace velmora::builder::detail
