// The risk lane: cost of submit() on feed threads while 3 workers drain, and the wake-up latency
// from submit to the start of the evaluation.
#include "engine/risk_lane.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::engine;
using Clock = std::chrono::steady_clock;

namespace {
std::vector<std::string> make_ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("leg-" + std::to_string(i) + "-0123456789abcdef0123456789");
  return ids;
}
RiskLane* g_lane = nullptr;
std::atomic<std::uint64_t> g_evaluated{0};
}  // namespace

// Two feeding threads submit over 200 legs while three workers evaluate.
static void BM_SubmitUnderContention(benchmark::State& state) {
  static const auto ids = make_ids(200);
  if (state.thread_index() == 0) {
    g_lane =
        new RiskLane([](const std::string&) { g_evaluated.fetch_add(1, std::memory_order_relaxed); }, 3, "risk-bench");
    g_lane->start();
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) g_lane->submit(ids[i++ % ids.size()]);
  if (state.thread_index() == 0) {
    state.counters["coalesced_pct"] = 100.0 * static_cast<double>(g_lane->coalesced()) /
                                      static_cast<double>(std::max<std::uint64_t>(g_lane->submitted(), 1));
    g_lane->stop();
    delete g_lane;
    g_lane = nullptr;
  }
}
BENCHMARK(BM_SubmitUnderContention)->Threads(2)->UseRealTime();

// Submit one id on an idle lane and wait until a worker has started evaluating it.
static void BM_WakeLatency(benchmark::State& state) {
  std::atomic<Clock::rep> started{0};
  RiskLane lane([&](const std::string&) { started.store(Clock::now().time_since_epoch().count()); }, 3, "risk-bench");
  lane.start();
  std::vector<double> samples;
  samples.reserve(20000);
  for (auto _ : state) {
    started.store(0);
    const auto t0 = Clock::now();
    lane.submit("leg");
    Clock::rep s;
    while ((s = started.load()) == 0) {
    }
    samples.push_back(static_cast<double>(s - t0.time_since_epoch().count()));
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the workers go idle again
    state.ResumeTiming();
  }
  lane.stop();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    const double to_us = 1e-3 * Clock::period::num * 1e9 / Clock::period::den;
    state.counters["p50_us"] = samples[samples.size() / 2] * to_us;
    state.counters["p99_us"] = samples[samples.size() * 99 / 100] * to_us;
  }
}
BENCHMARK(BM_WakeLatency)->Iterations(3000)->UseRealTime();

BENCHMARK_MAIN();
