// The standalone scalper's per-trade monitor: one armed pass with trailing, move to cost and the
// profit lock configured on a fresh price, against a baseline pass that copies the record and the
// price table first; then 100 monitors at 0.2 s beside a feed writing 2,000 prices a second and
// the main loop, reporting the 99th percentile of a pass (wall and CPU) and the share of one core all
// passes take.
#include "standalone/engine/trade_engine.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {
using namespace velmora::standalone;
using namespace std::chrono_literals;

constexpr int TOKENS = 500;

std::unique_ptr<Scalper> paper_scalper() {
  auto s = std::make_unique<Scalper>(std::filesystem::temp_directory_path(), std::make_shared<SystemClock>(),
                                     std::make_shared<RealSleeper>(), [](int) {});
  s->set_account("Dhan", "BENCH", true);
  s->g.write([](ProcessData& d) {
    d.nft = "26000";
    d.nf_price = Spot{true, 22437.2, false};
    d.lotsize["NIFTY"] = 25;
  });
  for (int t = 0; t < TOKENS; ++t) s->last_ltp.set(std::to_string(40000 + t), 100, s->mono_ns());
  return s;
}

TradeRecord armed_trade(Scalper& s, int n) {
  TradeRecord r;
  r.idx = s.new_idx();
  r.SYMBOL = "NIFTY";
  r.token = std::to_string(40000 + n % TOKENS);
  r.BUY_SELL = n % 2 ? "BUY" : "SELL";
  r.CE_PE = "CE";
  r.QTY = 50;
  r.ENTRY = Value::of(100.0);
  r.status = STATUS_CURRENT;
  r.under_sym = "nf_price";
  r.sl_check = true;
  const double d = n % 2 ? 1 : -1;
  r.Stop_Loss = 100 - d * 50;
  r.StopLossPrice = 100 - d * 51;
  r.Target = 100 + d * 1e6;
  r.UN_TR = 1e9 * d;
  r.x = 10;
  r.y = 5;
  r.tslType = "PTS";
  r.TargetTrail = 100 + d * 1e6;
  r.TargetTrailt2c = 100 + d * 1e6;
  r.trail_exit = LockTrail{1e9, 500, 200, 100, 0, true, 1e9};
  r.data_dict = {{"sl1", Value::of("")}, {"target", Value::of(10.0)}};
  return r;
}

void BM_MonitorPass(benchmark::State& state) {
  auto s = paper_scalper();
  TradeEngine engine(*s, nullptr);
  const std::size_t i = s->dff.append(armed_trade(*s, 1));
  TradeEngine::Watch w;
  w.index = i;
  for (auto _ : state) {
    if (engine.monitor_pass(w) != TradeEngine::Pass::go_on) state.SkipWithError("the pass did not go on");
  }
}
BENCHMARK(BM_MonitorPass)->Unit(benchmark::kNanosecond);

// The baseline: the record and the price table copied, the same rules run on the copies, the
// record written back whole.
void BM_MonitorPassCopying(benchmark::State& state) {
  auto s = paper_scalper();
  const std::size_t i = s->dff.append(armed_trade(*s, 1));
  std::map<std::string, double> table;
  for (int t = 0; t < TOKENS; ++t) table[std::to_string(40000 + t)] = 100;
  for (auto _ : state) {
    TradeRecord r = s->dff.copy(i);
    const std::map<std::string, double> prices = table;
    const double p = prices.at(r.token);
    const double u = s->g.read([](const ProcessData& d) { return d.nf_price.price; });
    if (due_check(r, p, u, true)) state.SkipWithError("a check fired");
    trail_step(r, p);
    move_to_cost(r, p);
    r.LTP = hd_round(p);
    r.PNL = trade_pnl(r, p, 1);
    profit_lock(r);
    s->dff.update(i, [&](TradeRecord& rec) { rec = r; });
  }
}
BENCHMARK(BM_MonitorPassCopying)->Unit(benchmark::kNanosecond);

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// 100 monitors for a few seconds of real time beside the feed and the main loop.
void BM_HundredMonitors(benchmark::State& state) {
  constexpr int MONITORS = 100;
  for (auto _ : state) {
    auto s = paper_scalper();
    TradeEngine engine(*s, nullptr);
    std::vector<std::size_t> records;
    for (int n = 0; n < MONITORS; ++n) records.push_back(s->dff.append(armed_trade(*s, n)));
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> pass_ns(MONITORS);
    std::vector<std::vector<double>> pass_cpu_ns(MONITORS);
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < MONITORS; ++n) {
      threads.emplace_back([&, n] {
        TradeEngine::Watch w;
        w.index = records[n];
        bool first = true;
        // Trades open at different moments: their monitors do not wake in step.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 * n));
        while (!stop.load()) {
          std::this_thread::sleep_for(200ms);
          const double c0 = thread_cpu_ns();
          const auto t0 = std::chrono::steady_clock::now();
          engine.monitor_pass(w);
          const auto t1 = std::chrono::steady_clock::now();
          // A thread's first pass pays for its fresh stack and cold code: the steady state is measured.
          if (first) {
            first = false;
            continue;
          }
          pass_cpu_ns[n].push_back(thread_cpu_ns() - c0);
          pass_ns[n].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
      });
    }
    threads.emplace_back([&] {  // the feed: 2,000 prices a second
      int k = 0;
      while (!stop.load()) {
        s->last_ltp.set(std::to_string(40000 + k % MONITORS), 100 + (k % 7) * 0.05, s->mono_ns());
        ++k;
        std::this_thread::sleep_for(500us);
      }
    });
    threads.emplace_back([&] {  // the main loop
      while (!stop.load()) {
        s->main_pass();
        std::this_thread::sleep_for(800ms);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    stop.store(true);
    for (auto& t : threads) t.join();
    const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    std::vector<double> all, all_cpu;
    double cpu = 0;
    for (int n = 0; n < MONITORS; ++n) {
      all.insert(all.end(), pass_ns[n].begin(), pass_ns[n].end());
      all_cpu.insert(all_cpu.end(), pass_cpu_ns[n].begin(), pass_cpu_ns[n].end());
      for (double c : pass_cpu_ns[n]) cpu += c;
    }
    std::sort(all.begin(), all.end());
    std::sort(all_cpu.begin(), all_cpu.end());
    state.counters["passes"] = static_cast<double>(all.size());
    state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2] / 1000;
    state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100] / 1000;
    // The pass's own cost, without the time a loaded machine keeps its thread off a core.
    state.counters["p99_cpu_us"] = all_cpu.empty() ? 0 : all_cpu[all_cpu.size() * 99 / 100] / 1000;
    state.counters["core_pct"] = 100 * cpu / wall_ns;
  }
}
BENCHMARK(BM_HundredMonitors)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
