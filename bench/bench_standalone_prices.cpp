// The standalone scalper's price path: a price from the feed thread into `last_ltp` with the two
// statuses, a queued subscription, and the day's five files of a full-size Angel One master read and
// loaded into the process state (baseline: the reader alone).
#include "legacy/brokerapi/instruments.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/price_feed.h"
#include "standalone/engine/scalper.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {
using namespace velmora::standalone;
namespace bapi = velmora::legacy::brokerapi;

// Drops whatever it is given, so the timings cover the stream and the subscription queue without
// any broker connection.
class NullFeed final : public PriceFeed {
 public:
  void start(FeedEvents) override {}
  void subscribe_token(const std::string&, const std::string&) override {}
  void close() override {}
};

std::unique_ptr<Scalper> scalper() {
  return std::make_unique<Scalper>(std::filesystem::temp_directory_path(), std::make_shared<SystemClock>(),
                                   std::make_shared<RealSleeper>(), [](int) {});
}

void BM_PriceIntoTable(benchmark::State& state) {
  auto s = scalper();
  PriceStream stream(*s, std::make_unique<NullFeed>(), "AngelOne");
  std::vector<std::string> tokens;
  for (int i = 0; i < 500; ++i) tokens.push_back(std::to_string(40000 + i));
  // Every token gets a first price before the timing starts, so the loop measures updates of known
  // tokens.
  for (const auto& t : tokens) stream.on_price(t, 100);
  std::size_t i = 0;
  double p = 100;
  for (auto _ : state) {
    stream.on_price(tokens[i], p);
    // The index wraps from 499 to 0, so a token comes round every 500 calls, with a price 25
    // higher (500 times 0.05).
    i = (i + 1) % tokens.size();
    p += 0.05;
  }
}
BENCHMARK(BM_PriceIntoTable);

// Times the caller's side of a subscription. The tokens are built beforehand, so that making the
// strings is not counted.
void BM_QueuedSubscribe(benchmark::State& state) {
  NullFeed feed;
  Subscriber sub(feed, [] {});
  std::vector<std::string> tokens;
  tokens.reserve(2'000'000);
  for (int i = 0; i < 2'000'000; ++i) tokens.push_back(std::to_string(1'000'000 + i));
  std::size_t i = 0;
  for (auto _ : state) {
    sub.subscribe(tokens[i % tokens.size()], "NIFTY");
    ++i;
  }
  // Runs after the loop, so emptying the queue is not part of the measured time.
  sub.drain();
}
// The fixed count of 200,000 stays below the 2,000,000 tokens prepared, so no token repeats and
// each call is a new subscription.
BENCHMARK(BM_QueuedSubscribe)->Iterations(200'000);

// About the size of Angel One's master as the files hold it: the six indices with ten expiries of
// 300 strikes, ten commodities, 9,000 NSE and 12,000 BSE scrips.
const std::filesystem::path& full_size_files() {
  // The static initialiser runs once per process, on the first call. Both file benchmarks
  // therefore share one set of files and neither writes them again.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "vl-bench-standalone-prices";
    // Clears what an earlier run left, so only files written now are read.
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    bapi::InstrumentFiles f;
    // One counter runs through options, futures and scrips, so no two instruments share a token.
    int tok = 100000;
    const char* indices[] = {"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"};
    const char* commodities[] = {"GOLD",     "SILVER",     "CRUDEOIL",  "ZINC",   "NATURALGAS",
                                 "COPPER",   "NATGASMINI", "CRUDEOILM", "GOLDM",  "SILVERM"};
    // Adds one underlying with its lot size, expiries and three futures. Options number expiries x
    // strikes x 2: 6,000 for an index (10 x 300 x 2) and 800 for a commodity (4 x 100 x 2).
    auto add_options = [&](const std::string& key, int expiries, int strikes) {
      bapi::OptionMapEntry e{key, false, {}, {}};
      std::vector<std::string> exp;
      for (int x = 0; x < expiries; ++x) {
        // The month needs its zero only below 10: x = 0 gives 2026-03-26 and x = 9 gives
        // 2026-12-26. More than ten expiries would run past month 12.
        std::string date = "2026-" + std::string(x + 3 < 10 ? "0" : "") + std::to_string(x + 3) + "-26";
        exp.push_back(date);
        for (int k = 0; k < strikes; ++k)
          for (const char* type : {"CE", "PE"})
            e.options.push_back({date, 20000.0 + 50 * k, type, {std::to_string(tok++), key + std::to_string(k) + type, "NFO"}});
      }
      f.main.option_map.push_back(std::move(e));
      f.main.lot_sizes.push_back({key, 75});
      f.main.expiries.push_back({key, exp});
      bapi::FuturesRecord fut;
      for (int k = 0; k < 3; ++k) {
        fut.token.push_back(std::to_string(tok++));
        // The modulo keeps the index in range should a key have fewer than three expiries; with
        // ten or four it picks the first three.
        fut.expiry.push_back(exp[static_cast<std::size_t>(k % expiries)]);
        fut.symbol.push_back(key + "FUT");
        fut.exchange.push_back("NFO");
      }
      f.futures.futures.push_back({key, fut});
    };
    for (const char* i : indices) add_options(i, 10, 300);
    for (const char* c : commodities) {
      add_options(c, 4, 100);
      // Relies on add_options having just pushed this commodity's futures last; its first token
      // becomes the index entry.
      f.futures.mcx_index.push_back({c, f.futures.futures.back().second.token.front()});
    }
    bapi::OptionMapEntry nse{"NSE", true, {}, {}}, bse{"BSE", true, {}, {}};
    for (int k = 0; k < 9000; ++k) nse.scrips.push_back({"SCRIP" + std::to_string(k), {std::to_string(tok++), "S-EQ", "NSE"}});
    for (int k = 0; k < 12000; ++k) bse.scrips.push_back({"BSCRIP" + std::to_string(k), {std::to_string(tok++), "B", "BSE"}});
    f.main.option_map.push_back(std::move(nse));
    f.main.option_map.push_back(std::move(bse));
    // The broker name and the day are the same as in the reads below, which ask for the files by
    // both.
    bapi::InstrumentWriter w(d, "AngelOne", bapi::india_today());
    w.write_main(f.main);
    w.write_futures(f.futures);
    return d;
  }();
  return dir;
}

// The files are made before the loop, so only reading them is timed.
void BM_ReadDayFilesBaseline(benchmark::State& state) {
  const auto& dir = full_size_files();
  for (auto _ : state) benchmark::DoNotOptimize(bapi::read_instrument_files("AngelOne", bapi::india_today(), dir));
}
BENCHMARK(BM_ReadDayFilesBaseline)->Unit(benchmark::kMillisecond);

// Each iteration reads the files again before loading them, so the cost of the load alone is this
// result less the baseline. The scalper is kept between iterations: from the second one on, the
// load goes over a state that is already filled.
void BM_LoadDayFilesIntoState(benchmark::State& state) {
  const auto& dir = full_size_files();
  auto s = scalper();
  for (auto _ : state) {
    auto files = bapi::read_instrument_files("AngelOne", bapi::india_today(), dir);
    benchmark::DoNotOptimize(load_market(*s, "AngelOne", files));
  }
}
BENCHMARK(BM_LoadDayFilesIntoState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
