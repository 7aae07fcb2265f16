// The protective-order sync: the cost of a sync that finds the parked stop already in step (it
// must make no broker call), and the broker calls one trailing-stop move costs (one modify).
#include "engine_bench_world.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace bench_world;

namespace {

struct ParkedStop {
  World w{1};
  std::string id;
  std::shared_ptr<engine::AccountRuntime> rt;

  explicit ParkedStop(double trail_points) {
    auto r = w.engine->place(w.intent(), w.keys, "live");
    id = r.at(0).trade->id;
    w.brokers[0]->fill_at_once = false;  // the parked orders rest
    w.engine->update_settings([](engine::AppSettings& s) { s.order_placing_in_terminal = "SL"; });
    engine::RuntimeControls c;
    c.sl = 5;
    c.tsl = trail_points;
    w.engine->set_controls(id, c);
    rt = w.engine->account(w.keys[0]);
  }
  std::size_t broker_calls() const {
    const auto& b = *w.brokers[0];
    return b.count("place") + b.count("modify") + b.count("cancel") + b.count("status");
  }
};

}  // namespace

static void BM_SyncNoLevelChange(benchmark::State& state) {
  ParkedStop p(0);
  const engine::Trade leg = *p.w.ledger->get_trade(p.id);
  const auto calls0 = p.broker_calls();
  for (auto _ : state) p.w.engine->sync_terminal_orders(*p.rt, leg);
  state.counters["broker_calls_per_sync"] =
      static_cast<double>(p.broker_calls() - calls0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SyncNoLevelChange);

// Each iteration raises the price by one trail step; the evaluation trails the stop and moves the
// parked order.
static void BM_TrailingStopMove(benchmark::State& state) {
  ParkedStop p(1.0);
  const engine::Trade leg = *p.w.ledger->get_trade(p.id);
  const double entry = *leg.entry_price;
  const auto& b = *p.w.brokers[0];
  const auto calls0 = p.broker_calls(), modifies0 = b.count("modify");
  double price = entry + 1.0;
  std::int64_t moves = 0;
  for (auto _ : state) {
    const double before = p.w.ledger->get_trade(p.id)->sl_price.value_or(0.0);
    p.w.tick(price);
    p.w.engine->_evaluate_trade_risk(leg);
    moves += p.w.ledger->get_trade(p.id)->sl_price.value_or(0.0) > before;
    price += 1.0;
  }
  const double per = static_cast<double>(std::max<std::int64_t>(moves, 1));
  state.counters["stop_moves"] = static_cast<double>(moves);
  state.counters["broker_calls_per_move"] = static_cast<double>(p.broker_calls() - calls0) / per;
  state.counters["modifies_per_move"] = static_cast<double>(b.count("modify") - modifies0) / per;
}
BENCHMARK(BM_TrailingStopMove)->Iterations(500);

BENCHMARK_MAIN();
