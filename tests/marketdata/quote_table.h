#pragma once

// Generated option quotes for the implied-volatility tests and benchmark: moneyness within 30 %,
// 1 day to 1 year, volatility 1 % to 300 %, calls and puts, plus quotes at intrinsic value, just
// under the ceiling and between intrinsic and the price at the lowest volatility.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "marketdata/greeks.h"

namespace velmora::marketdata::test {

struct TableQuote {
  double price, spot, strike, years;
  bool call;
  double vol;  // the volatility it was priced at; 0 for the special quotes

  std::string describe() const {
    return "price " + std::to_string(price) + " spot " + std::to_string(spot) + " strike " + std::to_string(strike) +
           " years " + std::to_string(years) + (call ? " call" : " put") + " vol " + std::to_string(vol);
  }
};

inline std::vector<TableQuote> quote_table() {
  std::vector<TableQuote> out;
  const double strike = 25'000;
  const double r = RISK_FREE_RATE;
  constexpr int N_M = 21, N_T = 12, N_V = 21;
  for (int im = 0; im < N_M; ++im) {
    const double spot = strike * (0.7 + 0.6 * im / (N_M - 1));
    for (int it = 0; it < N_T; ++it) {
      // 1/365 to 1 year, spaced evenly in log time.
      const double years = MIN_YEARS * std::pow(365.0, double(it) / (N_T - 1));
      const double kd = strike * std::exp(-r * years);
      for (int call = 0; call < 2; ++call) {
        for (int iv = 0; iv < N_V; ++iv) {
          const double vol = 0.01 * std::pow(300.0, double(iv) / (N_V - 1));
          const double p = bs_price(spot, strike, years, vol, call == 1);
          if (p > 0) out.push_back({p, spot, strike, years, call == 1, vol});
        }
        const double intrinsic = std::max(0.0, call == 1 ? spot - kd : kd - spot);
        const double ceiling = call == 1 ? spot : kd;
        const double at_low = bs_price(spot, strike, years, IV_LOW, call == 1);
        if (intrinsic > 0) out.push_back({intrinsic, spot, strike, years, call == 1, 0});
        out.push_back({ceiling * (1 - 1e-6), spot, strike, years, call == 1, 0});
        out.push_back({ceiling - 1e-10, spot, strike, years, call == 1, 0});
        if (at_low > intrinsic && at_low > 0)
          out.push_back({intrinsic + 0.5 * (at_low - intrinsic), spot, strike, years, call == 1, 0});
        if (at_low > 0) out.push_back({at_low * (1 + 1e-6), spot, strike, years, call == 1, 0});
      }
    }
  }
  return out;
}

}  // namespace velmora::marketdata::test
