// One leg's full per-tick evaluation: hit test, trailing stop, trail to cost, better stop and the
// per-leg lock-and-trail ladder, over a moving price path.
#include "engine/model.h"
#include "engine/risk_math.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace velmora::engine;

static void BM_LegEvaluation(benchmark::State& state) {
  RuntimeControls c;
  c.sl = 20, c.target = 60, c.tsl = 5, c.tsl_step = 2, c.t2c = 10;
  c.lock_trail = Json::parse(R"({"firstLock":1000,"firstProfit":500,"secondLock":200,"secondProfit":100})");
  c.lock_trail_mode = "trade";
  // Read out once here, so the timed loop doesn't pay for the JSON lookups.
  const double first_lock = json_number(c.lock_trail["firstLock"]),
               first_profit = json_number(c.lock_trail["firstProfit"]);
  const double second_lock = json_number(c.lock_trail["secondLock"]),
               second_profit = json_number(c.lock_trail["secondProfit"]);
  std::vector<double> path;
  // Swings between about 85 and 115.3, so the starting stop of 80 and the target of 160 are never
  // touched. At 75 units a price of 115 is 1,125 in profit, above the firstLock of 1,000.
  for (int i = 0; i < 1024; ++i) path.push_back(100.0 + 15.0 * std::sin(i * 0.05) + (i % 7) * 0.05);
  const double entry = 100.0;
  const std::int64_t qty = 75;
  std::optional<double> sl = 80.0, target = 160.0;
  const std::optional<double> initial_sl = 80.0;
  double peak = 0.0;
  bool at_cost = false;
  LockTrailState lock;
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index only because the path holds 1024 points, a power of two; change
    // both together.
    const double last = path[i++ & 1023];
    const double pnl = order_pnl("buy", entry, last, static_cast<double>(qty));
    // Tests the stop left by earlier ticks, before this tick moves it. A hit doesn't end the leg:
    // the result is only kept from being optimized away.
    auto hit = evaluate_risk_hit("buy", last, sl, target, c, pnl, std::nullopt, std::nullopt,
                                 at_cost ? std::optional<std::string_view>("absolute") : std::nullopt);
    benchmark::DoNotOptimize(hit);
    const auto tsl = compute_tsl_update("buy", entry, last, qty, pnl, c, sl, initial_sl, peak);
    // Peak and stop feed the next iteration, so each tick depends on the ones before it.
    peak = tsl.peak_profit;
    sl = tsl.sl_price;
    const auto t2c = compute_t2c_update("buy", entry, last, qty, pnl, c, at_cost);
    if (t2c.changed) {
      // Merged with the stop the trailing step has just set instead of replacing it, so this must
      // come after that step.
      sl = better_stop("buy", sl, t2c.sl_price);
      at_cost = t2c.sl_at_cost;
    }
    const auto lt = compute_lock_trail(lock, pnl, first_lock, first_profit, second_lock, second_profit);
    lock = lt.state;
    benchmark::DoNotOptimize(lt.exit);
    // i is already incremented, so the reset runs after the last point of the path and the next
    // tick starts at path[0].
    if (i % 1024 == 0) {  // a fresh leg every lap of the path
      sl = 80.0, peak = 0.0, at_cost = false, lock = {};
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LegEvaluation);

// The same with the risk set read back from the leg's stored map, as the engine does per pass.
static void BM_LegEvaluationFromStoredControls(benchmark::State& state) {
  RuntimeControls c;
  c.sl = 20, c.target = 60, c.tsl = 5, c.tsl_step = 2, c.t2c = 10;
  // Serialized once outside the loop; only the read back is timed.
  const Json stored = c.to_dict();
  double last = 100.0;
  for (auto _ : state) {
    const RuntimeControls rc = RuntimeControls::from_dict(stored);
    // A sawtooth: up 0.05 a pass until past 130, then back to 95, staying between the stop of 80
    // and the target of 160.
    last = last > 130 ? 95 : last + 0.05;
    const double pnl = order_pnl("buy", 100, last, 75);
    benchmark::DoNotOptimize(evaluate_risk_hit("buy", last, 80.0, 160.0, rc, pnl));
    // Stop and peak are constants here and the result is dropped, so only the price carries over
    // between passes.
    benchmark::DoNotOptimize(compute_tsl_update("buy", 100, last, 75, pnl, rc, 80.0, 80.0, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LegEvaluationFromStoredControls);

BENCHMARK_MAIN();
