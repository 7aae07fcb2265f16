// Greeks of one option: from a known volatility, and from a quote through the implied volatility,
// with the plain bisection beside the fast solver. The quotes are the tests' generated table.
#include <benchmark/benchmark.h>

#include <vector>

#include "marketdata/greeks.h"
#include "marketdata/quote_table.h"

using namespace velmora::marketdata;

namespace {

// range 0: the whole table (wings, intrinsic and ceiling quotes included); 1: quotes a chain shows
// (priced from a volatility, at least one tick of 0.05).
const std::vector<test::TableQuote>& quotes(int which) {
  static const std::vector<test::TableQuote> all = test::quote_table();
  static const std::vector<test::TableQuote> shown = [] {
    std::vector<test::TableQuote> out;
    for (const auto& q : all)
      if (q.vol > 0 && q.price >= 0.05) out.push_back(q);
    return out;
  }();
  return which == 0 ? all : shown;
}

template <typename Fn>
void run(benchmark::State& state, Fn fn) {
  const auto& qs = quotes(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    fn(qs[i]);
    if (++i == qs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["quotes"] = static_cast<double>(qs.size());
}

void BM_GreeksFromVol(benchmark::State& state) {
  run(state, [](const test::TableQuote& q) {
    benchmark::DoNotOptimize(greeks_from_vol(q.spot, q.strike, q.years, q.vol > 0 ? q.vol : 0.2, q.call));
  });
}

void BM_ImpliedVolFast(benchmark::State& state) {
  run(state, [](const test::TableQuote& q) {
    benchmark::DoNotOptimize(implied_vol(q.price, q.spot, q.strike, q.years, q.call));
  });
}

void BM_ImpliedVolBisection(benchmark::State& state) {
  run(state, [](const test::TableQuote& q) {
    benchmark::DoNotOptimize(implied_vol_bisect(q.price, q.spot, q.strike, q.years, q.call));
  });
}

// What the chain pays per quote: implied volatility and then the greeks.
void BM_GreeksFromQuote(benchmark::State& state) {
  run(state, [](const test::TableQuote& q) {
    benchmark::DoNotOptimize(greeks_at(q.price, q.spot, q.strike, q.years, q.call));
  });
}

}  // namespace

BENCHMARK(BM_GreeksFromVol)->Arg(0)->Arg(1);
BENCHMARK(BM_ImpliedVolFast)->Arg(0)->Arg(1);
BENCHMARK(BM_ImpliedVolBisection)->Arg(0)->Arg(1);
BENCHMARK(BM_GreeksFromQuote)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
