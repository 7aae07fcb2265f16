// The strategy builder's maths per call: greeks and implied volatility per option, the chart's grid
// with its curves, and one whole recompute of the analysis without painting.
#include "builder/pricing.h"
#include "builder/state.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace velmora::builder;
using namespace std::chrono;

namespace {

constexpr double R = DEFAULT_RISK_FREE_RATE;
constexpr Date NEAR = 2026y / October / 27;
constexpr Date FAR = 2026y / November / 3;
const Instant NOW = sys_days{2026y / October / 21} + 4h;

struct Quote {
  double spot, strike, years, price;
  const char* right;
};

// Typical quotes: strikes within 10 % of spot, 1 to 60 days, priced at 8 % to 40 % volatility.
std::vector<Quote> typical_quotes() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> m(0.9, 1.1), d(1, 60), v(0.08, 0.40);
  std::vector<Quote> out;
  while (out.size() < 1024) {
    const double spot = 24000, strike = std::round(spot * m(rng) / 50) * 50, years = d(rng) / 365;
    const char* right = out.size() & 1 ? "CE" : "PE";
    const double price = bs_price(spot, strike, years, R, v(rng), right);
    if (price > 0.5) out.push_back({spot, strike, years, price, right});
  }
  return out;
}

void BM_BsGreeks(benchmark::State& state) {
  const auto quotes = typical_quotes();
  std::size_t i = 0;
  for (auto _ : state) {
    const Quote& q = quotes[i++ & 1023];
    benchmark::DoNotOptimize(bs_greeks(q.spot, q.strike, q.years, R, 0.15, q.right));
  }
}
BENCHMARK(BM_BsGreeks);

void BM_ImpliedVolatility(benchmark::State& state) {
  const auto quotes = typical_quotes();
  std::size_t i = 0;
  for (auto _ : state) {
    const Quote& q = quotes[i++ & 1023];
    benchmark::DoNotOptimize(implied_volatility(q.spot, q.strike, q.years, R, q.price, q.right));
  }
}
BENCHMARK(BM_ImpliedVolatility);

// Newton leaves the band at once and all 80 bisection steps run: a quote needing more than 500 %.
void BM_ImpliedVolatilityWorstCase(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(implied_volatility(100, 100, 30.0 / 365, R, 60.0, "CE"));
}
BENCHMARK(BM_ImpliedVolatilityWorstCase);

PricingLeg leg(const char* right, const char* side, double strike, double price, double iv, Date expiry = NEAR) {
  PricingLeg l;
  l.right = right;
  l.side = side;
  l.strike = strike;
  l.lots = 1;
  l.lot_size = 75;
  l.price = price;
  l.iv = iv;
  l.expiry = expiry;
  return l;
}

const std::vector<PricingLeg> CONDOR{leg("PE", "buy", 23800, 40, 0.16), leg("PE", "sell", 23900, 60, 0.15),
                                     leg("CE", "sell", 24100, 70, 0.14), leg("CE", "buy", 24200, 45, 0.14)};

std::vector<double> strikes_of(const std::vector<PricingLeg>& legs) {
  std::vector<double> s;
  for (const auto& l : legs) s.push_back(l.strike);
  return s;
}

// The chart's grid (about 119 points for a NIFTY spread) with the expiry curve, optionally the target one too.
void BM_GridAndCurves(benchmark::State& state) {
  const bool with_target = state.range(0) != 0;
  const auto strikes = strikes_of(CONDOR);
  std::size_t points = 0;
  for (auto _ : state) {
    const auto grid = price_grid(24000, 50, strikes, 0.2, 600, strikes);
    const auto expiry = curve(grid, expiry_evaluator(CONDOR));
    benchmark::DoNotOptimize(expiry.data());
    if (with_target) {
      const auto target = curve(grid, target_evaluator(CONDOR, NOW));
      benchmark::DoNotOptimize(target.data());
    }
    points = grid.size();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_GridAndCurves)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One recompute as the page runs it: the sheet's pricing legs (one volatility solve per leg), the
// grid, both curves and the metrics.
void recompute(benchmark::State& state, const BuilderState& sheet, const LegResolver& resolve) {
  for (auto _ : state) {
    const auto legs = sheet.pricing_legs(resolve, 24000, NOW);
    const auto strikes = strikes_of(legs);
    const auto grid = price_grid(24000, 50, strikes, 0.2, 600, strikes);
    const auto expiry = curve(grid, expiry_evaluator(legs));
    const auto target = curve(grid, target_evaluator(legs, NOW));
    const auto metrics = strategy_metrics(legs, 24000, 50, NOW, NOW, R, grid);
    benchmark::DoNotOptimize(expiry.data());
    benchmark::DoNotOptimize(target.data());
    benchmark::DoNotOptimize(metrics.breakevens_expiry.data());
  }
}

LegResolver model_quotes() {
  return [](const BuilderLeg& l) {
    const double years = years_between(NOW, l.expiry);
    return LegQuote{bs_price(24000, l.strike, years, R, 0.15, l.right), 75};
  };
}

void BM_RecomputeFourLegs(benchmark::State& state) {
  BuilderState sheet;
  sheet.add(NEAR, 23800, "PE", "buy");
  sheet.add(NEAR, 23900, "PE", "sell");
  sheet.add(NEAR, 24100, "CE", "sell");
  sheet.add(NEAR, 24200, "CE", "buy");
  recompute(state, sheet, model_quotes());
}
BENCHMARK(BM_RecomputeFourLegs)->Unit(benchmark::kMicrosecond);

// Over two expiries the extremes and the probability sweep their 900-point grids with Black-Scholes
// values for the far legs. Arg: 4 (the Double Diagonal) or 8 legs (a second, wider one beside it).
void BM_RecomputeDoubleDiagonal(benchmark::State& state) {
  BuilderState sheet;
  sheet.add(NEAR, 24100, "CE", "sell");
  sheet.add(NEAR, 23900, "PE", "sell");
  sheet.add(FAR, 24200, "CE", "buy");
  sheet.add(FAR, 23800, "PE", "buy");
  if (state.range(0) == 8) {
    sheet.add(NEAR, 24300, "CE", "sell");
    sheet.add(NEAR, 23700, "PE", "sell");
    sheet.add(FAR, 24500, "CE", "buy");
    sheet.add(FAR, 23500, "PE", "buy");
  }
  recompute(state, sheet, model_quotes());
}
BENCHMARK(BM_RecomputeDoubleDiagonal)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
