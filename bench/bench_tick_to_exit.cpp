// From a feed tick to a risk exit: what a tick costs the feed thread with 1, 20 and 100 open legs
// on its instrument, the latency from a crossing tick to the adapter's place call (zero-latency
// broker), and how many evaluations per second the engine runs with no crossing, alone and while
// another account's exit waits on a slow broker. The crossing's figures are printed beside the same
// run's bare commit: one small row written and synced in a transaction of its own. The ledger lives
// in the temp folder: with TMPDIR on a memory file system the sync costs next to nothing, and the
// figures show the path's own share.
#include "engine_bench_world.h"

#include "engine/ledger.h"
#include "engine/risk_lane.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace bench_world;
using Steady = std::chrono::steady_clock;

namespace {

// Stamps the moment a placement reaches the broker, before its answer.
class StampingAdapter : public fakes::ScriptedAdapter {
 public:
  std::atomic<Steady::rep> first_place{0};
  engine::PlaceOutcome place_order(const engine::OrderRequest& r) noexcept override {
    Steady::rep zero = 0;
    first_place.compare_exchange_strong(zero, Steady::now().time_since_epoch().count());
    return ScriptedAdapter::place_order(r);
  }
};

engine::RuntimeControls stop_and_target(double points) {
  engine::RuntimeControls c;
  c.sl = points;
  c.target = points;
  return c;
}

std::vector<std::string> open_legs(World& w, int n, const std::string& key, const std::string& book) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    auto r = w.engine->place(w.intent(), std::vector<std::string>{key}, book);
    if (r.empty() || !r[0].ok || !r[0].trade) continue;
    w.engine->set_controls(r[0].trade->id, stop_and_target(50));
    ids.push_back(r[0].trade->id);
  }
  return ids;
}

// The disk's share of any write: one row committed on its own.
double bare_commit_us(engine::Ledger& ledger, int i) {
  const auto t0 = Steady::now();
  std::lock_guard lock(ledger.write_lock());
  engine::Ledger::Transaction tx(ledger);
  ledger.set_kv("bench_commit", i);
  tx.commit();
  return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

// The feed thread's share of a tick: listener, index look-up and lane submits, with the lane's
// three workers evaluating every leg behind it (no level crossed).
static void BM_TickIngest(benchmark::State& state) {
  World w(1);
  const auto ids = open_legs(w, static_cast<int>(state.range(0)), w.keys[0], "paper");
  w.engine->_hold_feed_for_open_legs();
  w.engine->_start_fast_lane();
  const auto evaluated0 = w.engine->lane().evaluated();
  const auto t0 = Steady::now();
  double price = 100.0;
  for (auto _ : state) {
    price = price >= 110.0 ? 100.0 : price + 0.05;
    w.tick(price);
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  state.counters["lane_evals_per_s"] = static_cast<double>(w.engine->lane().evaluated() - evaluated0) / seconds;
  w.engine->stop_fast_lane();
}
BENCHMARK(BM_TickIngest)->Arg(1)->Arg(20)->Arg(100)->UseRealTime();

// A crossing tick ingested on this thread until the broker sees the exit's place call. Each
// iteration opens a fresh leg (untimed); the exit runs on the engine's own workers.
static void BM_CrossingTickToPlace(benchmark::State& state) {
  World w(0);
  auto broker = std::make_shared<StampingAdapter>();
  auto rt = std::make_shared<engine::AccountRuntime>();
  rt->account_key = "Dhan:Z0";
  rt->broker = "Dhan";
  rt->client_id = "Z0";
  rt->master = w.master;
  rt->feed = w.feed;
  rt->live_adapter = broker;
  w.engine->register_account(rt);
  const auto others = open_legs(w, static_cast<int>(state.range(0)) - 1, rt->account_key, "paper");
  w.engine->_start_fast_lane();
  std::vector<double> us, commit_us;
  for (auto _ : state) {
    w.tick(100.0);
    auto r = w.engine->place(w.intent(), std::vector<std::string>{rt->account_key}, "live");
    if (r.empty() || !r[0].ok) {
      state.SkipWithError("entry refused");
      break;
    }
    const std::string id = r[0].trade->id;
    engine::RuntimeControls c;
    c.sl = 5;  // the entry fills at its buffered limit, 105: the stop is at 100
    w.engine->set_controls(id, c);
    w.engine->_hold_feed_for_open_legs();
    broker->first_place = 0;
    const auto t0 = Steady::now();
    w.tick(95.0);
    // Only the broker's stamp is watched: polling the engine (its count of running exits) would
    // contend for the lock the exit itself takes on the way.
    Steady::rep placed = 0;
    while ((placed = broker->first_place.load()) == 0) std::this_thread::yield();
    const double elapsed = std::chrono::duration<double>(Steady::duration(placed) - t0.time_since_epoch()).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
    for (int i = 0; i < 2000 && w.ledger->get_trade(id)->status != "closed"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    commit_us.push_back(bare_commit_us(*w.ledger, static_cast<int>(commit_us.size())));
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["commit_p50_us"] = percentile(commit_us, 0.50);
  state.counters["commit_p99_us"] = percentile(commit_us, 0.99);
  w.engine->stop_fast_lane();
}
BENCHMARK(BM_CrossingTickToPlace)->Arg(1)->Arg(20)->Arg(100)->Iterations(200)->UseManualTime();

// Evaluations of open legs with no crossing, run one after another on this thread.
static void BM_EvaluateNoCrossing(benchmark::State& state) {
  World w(2);
  const auto ids = open_legs(w, static_cast<int>(state.range(0)), w.keys[0], "live");
  std::thread slow_exit;
  std::string slow_id;
  if (state.range(1) != 0) {
    // Another account's leg whose exit sits in a 2-second broker round trip for the whole run.
    auto other = open_legs(w, 1, w.keys[1], "live");
    slow_id = other.at(0);
    w.brokers[1]->round_trip_ms = 2000;
    slow_exit = std::thread([&] { w.engine->exit(slow_id); });
    while (w.engine->exits_running(slow_id) == 0) std::this_thread::yield();
  }
  std::vector<engine::Trade> legs;
  for (const auto& id : ids) legs.push_back(*w.ledger->get_trade(id));
  double price = 100.0;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i % legs.size() == 0) w.tick(price = price >= 110.0 ? 100.0 : price + 0.05);
    w.engine->_evaluate_trade_risk(legs[i++ % legs.size()]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (slow_exit.joinable()) slow_exit.join();
}
BENCHMARK(BM_EvaluateNoCrossing)
    ->Args({1, 0})
    ->Args({20, 0})
    ->Args({100, 0})
    ->Args({20, 1})
    ->ArgNames({"legs", "slow_exit_elsewhere"})
    ->UseRealTime();

BENCHMARK_MAIN();
