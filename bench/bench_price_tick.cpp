// The feed-thread hook: one tick on an instrument held by 1, 10 or 100 open legs. The lane is not
// draining, so after the first tick every submit finds its leg already waiting: the steady state
// of a fast feed.
#include "engine_bench_world.h"

#include "engine/risk_lane.h"

#include <benchmark/benchmark.h>

using namespace bench_world;

static void BM_OnPriceTick(benchmark::State& state) {
  World w(1);
  const int legs = static_cast<int>(state.range(0));
  for (int i = 0; i < legs; ++i) w.engine->place(w.intent(), w.keys, "paper");
  w.engine->stop_fast_lane();
  w.engine->_hold_feed_for_open_legs();
  marketdata::Tick t;
  t.exchange = "NFO";
  t.token = "111";
  t.ltp = 101.0;
  t.ts = marketdata::epoch_now();
  w.engine->_on_price_tick(t);
  const auto before = w.engine->lane().submitted();
  for (auto _ : state) w.engine->_on_price_tick(t);
  state.counters["submits_per_tick"] =
      static_cast<double>(w.engine->lane().submitted() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OnPriceTick)->Arg(1)->Arg(10)->Arg(100);

BENCHMARK_MAIN();
