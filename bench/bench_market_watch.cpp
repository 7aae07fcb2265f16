// The price reads a tool's screens make several times a second: the four-symbol market-watch strip
// after its first round and the last price of a held contract. Each must be a lookup in the feed's
// table with no new subscription and no allocation but the answer; the counters report both.
#include "engine/engine_records.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "runtime/tool_market.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

namespace {
std::atomic<long long> allocations{0};
}

// Every allocation of the program is counted, so an iteration's own can be read off.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace velmora;
namespace fs = std::filesystem;

namespace {

marketdata::Date in_days(int days) {
  return marketdata::Date{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                          std::chrono::days(days)};
}

marketdata::Contract contract(std::string underlying, std::string exchange, std::string token, std::string type,
                              double strike, marketdata::Date expiry, std::int64_t lot) {
  marketdata::Contract c;
  c.broker = "Dhan";
  c.exchange = std::move(exchange);
  c.token = std::move(token);
  c.underlying = std::move(underlying);
  c.trading_symbol = c.underlying + c.token;
  c.option_type = std::move(type);
  c.strike = strike;
  c.expiry = expiry;
  c.lot_size = lot;
  return c;
}

struct World {
  fs::path dir = fs::temp_directory_path() / ("bench_watch_" + engine::new_id());
  std::unique_ptr<engine::Ledger> ledger;
  std::unique_ptr<engine::RuntimeEngine> engine;
  std::shared_ptr<marketdata::FeedService> feed = std::make_shared<marketdata::FeedService>("Dhan");
  std::shared_ptr<engine::AccountRuntime> rt = std::make_shared<engine::AccountRuntime>();
  std::unique_ptr<runtime::ToolMarket> market;
  marketdata::Contract held;

  World() {
    fs::create_directories(dir);
    ledger = std::make_unique<engine::Ledger>(dir / "velmora.db");
    engine = std::make_unique<engine::RuntimeEngine>("wendrel", *ledger);
    std::vector<marketdata::Contract> all;
    for (int i = 0; i < 200; ++i)
      all.push_back(contract("NIFTY", "NFO", std::to_string(60'000 + i), i % 2 ? "PE" : "CE", 23'000 + 50 * (i / 2),
                             in_days(7), 75));
    for (int m = 0; m < 3; ++m)
      all.push_back(contract("CRUDEOIL", "MCX", std::to_string(70'000 + m), "FUT", 0, in_days(10 + 30 * m), 100));
    held = all[40];
    rt->account_key = "Dhan:1100223344";
    rt->broker = "Dhan";
    rt->client_id = "1100223344";
    rt->master = std::make_shared<const marketdata::ContractMaster>("Dhan", std::move(all));
    rt->feed = feed;
    engine->register_account(rt);
    auto push = [&](const std::string& exchange, const std::string& token, double price) {
      marketdata::Tick t;
      t.exchange = exchange;
      t.token = token;
      t.ltp = price;
      t.prev_close = price - 10;
      t.ts = marketdata::epoch_now();
      feed->ingest(t);
    };
    push("NSE", "13", 24'010);
    push("BSE", "51", 80'100);
    push("NSE", "25", 53'200);
    push("MCX", "70000", 6'000);
    push(held.exchange, held.token, 101.5);
    runtime::ToolAccess access{*engine, [this] { return rt; }, [] { return std::vector<std::string>{}; },
                               [] { return std::string("paper"); }};
    market = std::make_unique<runtime::ToolMarket>(access);
    market->market_watch_moves();  // the first round takes the subscriptions
    market->price_of_contract(held);
  }
  ~World() {
    market.reset();
    engine.reset();
    ledger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_MarketWatchStrip(benchmark::State& state) {
  World w;
  const auto subscribed = w.feed->subscribed().size();
  const long long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(w.market->market_watch_moves());
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["new_subscriptions"] = static_cast<double>(w.feed->subscribed().size() - subscribed);
}
BENCHMARK(BM_MarketWatchStrip);

void BM_PriceOfHeldContract(benchmark::State& state) {
  World w;
  const auto subscribed = w.feed->subscribed().size();
  const long long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(w.market->price_of_contract(w.held));
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["new_subscriptions"] = static_cast<double>(w.feed->subscribed().size() - subscribed);
}
BENCHMARK(BM_PriceOfHeldContract);

void BM_UnderlyingPrice(benchmark::State& state) {
  World w;
  w.market->underlying_price("CRUDEOIL");
  const long long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(w.market->underlying_price("CRUDEOIL"));
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UnderlyingPrice);

}  // namespace

BENCHMARK_MAIN();
