// Exit All of 20 open legs over 5 accounts with every broker call taking 50 ms, against the same
// square-off of one account's 4 legs.
#include "engine_bench_world.h"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace bench_world;

namespace {
constexpr int CALL_MS = 50;
constexpr int LEGS_PER_ACCOUNT = 4;
}  // namespace

static void BM_ExitAll(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  World w(accounts);
  for (auto _ : state) {
    state.PauseTiming();
    w.round_trip(0);
    w.tick(100.0);
    for (int i = 0; i < LEGS_PER_ACCOUNT; ++i) w.engine->place(w.intent(), w.keys, "live");
    w.round_trip(CALL_MS);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = w.engine->exit_all("live");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    if (r.requested != accounts * LEGS_PER_ACCOUNT) state.SkipWithError("not every leg was asked");
  }
  state.counters["legs"] = accounts * LEGS_PER_ACCOUNT;
  state.counters["call_ms"] = CALL_MS;
}
BENCHMARK(BM_ExitAll)->Arg(1)->Arg(5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
