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
inline constexpr double INV_SQRT_2PI = 0.3989422804014327;

struct Tail {
  double erf_abs;  // erf(|x| / sqrt 2)
  double gauss;    // e^(-x^2 / 2)
};

inline Tail tail(double x) {
  const double a = std::fabs(x / SQRT2);
  const double t = 1.0 / (1.0 + ERF_P * a);
  const double poly = ((((ERF_A5 * t + ERF_A4) * t + ERF_A3) * t + ERF_A2) * t + ERF_A1) * t;
  const double gauss = std::exp(-a * a);
  return {1.0 - poly * gauss, gauss};
}

// N at x or at -x from the tail of x; a zero counts as positive, as the approximation has it.
inline double cdf(const Tail& t, double x) { return x >= 0.0 ? 0.5 * (1.0 + t.erf_abs) : 0.5 * (1.0 - t.erf_abs); }

}  // namespace velmora::builder::detail
