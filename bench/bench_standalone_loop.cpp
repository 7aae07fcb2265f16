// The standalone scalper's main loop: one pass over 500 records (100 open, every account-wide exit
// armed) and a price write into `last_ltp` while 100 threads read it. The baseline pass copies
// every record before it sums.
#include "standalone/engine/scalper.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {
using namespace velmora::standalone;
constexpr int RECORDS = 500;
constexpr int OPEN = 100;

// Builds the scalper that both main-pass benchmarks start from: settings first, then a price for
// each spot token, then the records, so that the first pass already finds prices to work with.
std::unique_ptr<Scalper> armed_scalper() {
  auto s = std::make_unique<Scalper>(std::filesystem::temp_directory_path(), std::make_shared<SystemClock>(),
                                     std::make_shared<RealSleeper>(), [](int) {});
  s->g.write([](ProcessData& d) {
    d.nft = std::string("26000");
    d.bnft = std::string("26009");
    d.fnft = std::string("26037");
    d.mdcpnft = std::string("26074");
    d.sensex = std::string("1");
    d.bankex = std::string("12");
    d.MCXIndices = {{"GOLD", "900"}, {"CRUDEOIL", "901"}};
    d.MCX_Range = {{"GOLD", 100}, {"CRUDEOIL", 50}};
    // The records below start at a PNL of 10 each, 5,000 over all 500, which is far inside the 1e9
    // and -1e9 bounds.
    d.glob_exit = GlobalExit{1e9, -1e9, 1000, -500, 1e9};
    d.under_exit = UnderExit{60000, 10000, "bnf_price", "BANKNIFTY"};
    d.trail_exit = LockTrail{1e9, 500, 200, 100, 0, true, 1e9};
  });
  // The keys repeat the tokens stored above (six indices, two MCX commodities), because the price
  // table is looked up by token. A token changed in one place only would leave its spot without a
  // price.
  const std::pair<const char*, double> spots[] = {{"26000", 22437.2}, {"26009", 48210}, {"26037", 21010},
                                                  {"26074", 12012.5}, {"1", 73020},     {"12", 51049},
                                                  {"900", 72040},     {"901", 6120}};
  for (const auto& [t, p] : spots) s->last_ltp.set(t, p, s->mono_ns());
  for (int i = 0; i < RECORDS; ++i) {
    TradeRecord r;
    r.idx = s->new_idx();
    r.token = std::to_string(35000 + i);
    // The sides alternate, so the 100 open records split into 50 sells and 50 buys.
    r.BUY_SELL = i % 2 ? "BUY" : "SELL";
    r.status = i < OPEN ? "Current" : "Finished";
    r.PNL = 10;
    r.SYMBOL = "NIFTY";
    r.tradingsymbol = "NIFTY26MAR22400CE";
    s->dff.append(r);
    s->last_ltp.set(r.token, 100, s->mono_ns());
  }
  return s;
}

void BM_MainPass(benchmark::State& state) {
  auto s = armed_scalper();
  for (auto _ : state) s->main_pass();
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_MainPass)->Unit(benchmark::kMicrosecond);

// The copy and the sum come on top of a normal pass, so the gap to BM_MainPass is what copying the
// records costs.
void BM_MainPassBaselineCopyingEveryRecord(benchmark::State& state) {
  auto s = armed_scalper();
  for (auto _ : state) {
    const auto records = s->dff.snapshot();
    double open = 0, booked = 0;
    for (const TradeRecord& r : records) (r.status == "Finished" ? booked : open) += r.PNL;
    benchmark::DoNotOptimize(open + booked);
    s->main_pass();
  }
}
BENCHMARK(BM_MainPassBaselineCopyingEveryRecord)->Unit(benchmark::kMicrosecond);

void BM_PriceWriteWithReaders(benchmark::State& state) {
  PriceTable table;
  for (int i = 0; i < 200; ++i) table.set(std::to_string(35000 + i), 100, 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < state.range(0); ++t) {
    readers.emplace_back([&, t] {
      // With 100 readers the tokens run from 35000 to 35099, so exactly one reader (t = 7) polls
      // the token being written.
      const std::string token = std::to_string(35000 + t % 200);
      double sum = 0;
      // Relaxed order is enough, as the flag only ends the loop and publishes no other data.
      while (!stop.load(std::memory_order_relaxed)) {
        if (auto q = table.get(token)) sum += q->price;
      }
      benchmark::DoNotOptimize(sum);
    });
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    table.set("35007", 100 + static_cast<double>(n % 7), n);
  }
  // The flag must be set before the joins, or the readers would spin on and the first join would
  // never return.
  stop = true;
  for (auto& r : readers) r.join();
}
// Zero readers gives the cost of an uncontended write to compare with.
BENCHMARK(BM_PriceWriteWithReaders)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
