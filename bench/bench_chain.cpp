// The option chain's view with 21 and 41 strikes while another thread ingests ticks at 1 kHz, and
// what the views add to the ingest thread's time per tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "marketdata/chain_fixture.h"
#include "marketdata/greeks.h"
#include "marketdata/option_chain.h"

using namespace velmora::marketdata;
using Clock = std::chrono::steady_clock;
using test::price_tick;
using test::SPOT_KEY;

namespace {

constexpr double SPOT = 26'000;

// Ticks at 1 kHz over the spot and every option, each ingest() timed.
class Ingester {
 public:
  Ingester(FeedService& feed, std::vector<std::pair<FeedKey, double>> prices)
      : feed_(feed), prices_(std::move(prices)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Ingester() {
    stop_ = true;
    thread_.join();
  }
  // Mean and worst ingest() time in nanoseconds since the last call.
  std::pair<double, double> take() {
    const long long n = count_.exchange(0), sum = sum_ns_.exchange(0), worst = max_ns_.exchange(0);
    return {n ? static_cast<double>(sum) / static_cast<double>(n) : 0.0, static_cast<double>(worst)};
  }

 private:
  void loop() {
    auto next = Clock::now();
    std::size_t i = 0;
    int wobble = 0;
    while (!stop_) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      const auto& [key, base] = prices_[i];
      i = (i + 1) % prices_.size();
      // The spot wobbles inside one strike, so the window never moves.
      const double ltp = key == SPOT_KEY ? base + (wobble++ % 20) - 10 : base * (1.0 + 0.001 * (wobble % 7));
      const Tick t = price_tick(key, ltp, epoch_now());
      const auto a = Clock::now();
      feed_.ingest(t);
      const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count();
      count_ += 1;
      sum_ns_ += ns;
      long long m = max_ns_.load();
      while (ns > m && !max_ns_.compare_exchange_weak(m, ns)) {
      }
    }
  }

  FeedService& feed_;
  std::vector<std::pair<FeedKey, double>> prices_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> count_{0}, sum_ns_{0}, max_ns_{0};
  std::thread thread_;
};

// range 0: strikes each side; range 1: milliseconds between views (0: back to back, the worst case
// for the ingest thread; 16: a screen repainting at 60 Hz).
void BM_ChainView(benchmark::State& state) {
  const int each_side = static_cast<int>(state.range(0));
  const auto pause = std::chrono::milliseconds(state.range(1));
  auto master = test::chain_master({}, 80);  // 24,000 to 27,950
  auto feed = std::make_shared<FeedService>("Dhan");
  const SysTime now = std::chrono::sys_days(test::chain_expiry()) - std::chrono::days(7);
  const double years = years_to_expiry(test::chain_expiry(), now);
  std::vector<std::pair<FeedKey, double>> prices{{SPOT_KEY, SPOT}};
  for (const auto& c : master->contracts()) {
    if (!c.is_option()) continue;
    // A mild smile so the solver sees varied volatilities.
    const double vol = 0.12 + 0.3 * std::abs(std::log(c.strike / SPOT));
    const double p = std::max(0.05, bs_price(SPOT, c.strike, years, vol, c.option_type == "CE"));
    prices.push_back({{c.exchange, c.token}, p});
  }
  for (const auto& [k, p] : prices) feed->ingest(test::price_tick(k, p, epoch_now()));
  OptionChain chain(master, feed);
  chain.select("NIFTY", test::chain_expiry(), each_side);

  Ingester ingest(*feed, prices);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto idle = ingest.take();
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    const ChainView v = chain.view(now);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - a).count());
    rows = v.rows.size();
    benchmark::DoNotOptimize(v.rows.data());
    if (pause.count()) std::this_thread::sleep_for(pause);
  }
  const auto busy = ingest.take();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ingest_idle_mean_ns"] = idle.first;
  state.counters["ingest_busy_mean_ns"] = busy.first;
  state.counters["ingest_idle_max_ns"] = idle.second;
  state.counters["ingest_busy_max_ns"] = busy.second;
}

}  // namespace

BENCHMARK(BM_ChainView)->Args({10, 0})->Args({20, 0})->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
// Paced: the time goal would take minutes, so a fixed count of views (about 5 seconds).
BENCHMARK(BM_ChainView)->Args({20, 16})->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(300);

BENCHMARK_MAIN();
