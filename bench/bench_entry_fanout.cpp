// One click placed on N accounts at once: the time from the click to the last broker answer to a
// placement, with every broker taking a fixed 20 ms round trip. The second case clicks right after
// a 10-chunk entry whose follow-up reads are still pending.
#include "engine_bench_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace bench_world;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int ROUND_TRIP_MS = 20;

double click_to_last_place_ms(World& w) {
  for (auto& b : w.brokers) b->last_place_ns = 0;
  const auto t0 = Steady::now().time_since_epoch().count();
  w.engine->place(w.intent(), w.keys, "live");
  std::int64_t last = 0;
  for (auto& b : w.brokers) last = std::max<std::int64_t>(last, b->last_place_ns.load());
  return static_cast<double>(last - t0) / 1e6;
}

void run(benchmark::State& state, bool after_chunked) {
  World w(static_cast<int>(state.range(0)));
  w.round_trip(ROUND_TRIP_MS);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    w.tick(100.0);
    if (after_chunked) {
      // 10 resting chunks (freeze 1800 at lot 75) on the first account: their follow-ups run for 4 s.
      for (auto& b : w.brokers) b->fill_at_once = false;
      w.engine->place(w.intent(240, "LIMIT", 90.0), std::vector<std::string>{w.keys.front()}, "live");
      for (auto& b : w.brokers) b->fill_at_once = true;
    }
    state.ResumeTiming();
    const double took = click_to_last_place_ms(w);
    state.SetIterationTime(took / 1000.0);
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["round_trip_ms"] = ROUND_TRIP_MS;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["x_round_trip"] = ms[ms.size() / 2] / ROUND_TRIP_MS;
  state.counters["pending_followups"] = static_cast<double>(w.engine->pending_followups());
}

}  // namespace

static void BM_EntryFanout(benchmark::State& state) { run(state, false); }
static void BM_EntryFanoutAfterChunkedEntry(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_EntryFanout)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(12)
    ->Arg(25)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryFanoutAfterChunkedEntry)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(12)
    ->Arg(25)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
