// Market-data benchmarks: instrument files parsed and indexed, the daily cache, Dhan frames through
// the feed service, and price reads under concurrent readers.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "marketdata/contract_master.h"
#include "marketdata/dhan_frames.h"
#include "marketdata/feed_service.h"
#include "marketdata/instrument_parsers.h"

// Heap accounting for allocations per tick and peak memory of a parse.
namespace {
std::atomic<long long> g_allocs{0};
std::atomic<long long> g_bytes{0};
std::atomic<long long> g_peak{0};
void note_alloc(void* p) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const long long now = g_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

using namespace velmora::marketdata;

namespace {

const char* MONTHS[] = {"Nov", "Dec", "Jan"};

// About 220k rows and 29 MB: index options of the universe, cash scrips, and stock options that
// every parser drops after reading the underlying.
const std::string& dhan_file() {
  static const std::string text = [] {
    std::string s =
        "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_EXPIRY_CODE,SEM_TRADING_SYMBOL,"
        "SEM_LOT_UNITS,SEM_CUSTOM_SYMBOL,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,"
        "SEM_EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SEM_SERIES,SM_SYMBOL_NAME\n";
    s.reserve(30u << 20);
    int id = 30000;
    char row[512];
    for (int i = 0; i < 220000; ++i) {
      const int kind = i % 10;
      int n;
      if (kind == 0) {  // kept: an index option
        const char* u = (i / 10) % 3 == 0 ? "NIFTY" : (i / 10) % 3 == 1 ? "BANKNIFTY" : "SENSEX";
        const char* ex = u[0] == 'S' ? "BSE" : "NSE";
        const int strike = 20000 + (i % 4000) * 50;
        const int m = (i / 7) % 3;
        const int day = 1 + (i / 30) % 28;
        n = std::snprintf(row, sizeof row,
                          "%s,D,%d,OPTIDX,0,%s-%s2026-%d-%s,75.0,%s %d %s %d CALL,2026-%02d-%02d "
                          "14:30:00,%d.00000,%s,5.0000,W,OP,NA,\n",
                          ex, id++, u, MONTHS[m], strike, (i & 1) ? "CE" : "PE", u, day, MONTHS[m], strike,
                          m == 0   ? 11
                          : m == 1 ? 12
                                   : 1,
                          day, strike, (i & 1) ? "CE" : "PE");
      } else if (kind == 1 && i % 30 == 1) {  // a cash scrip
        n = std::snprintf(row, sizeof row,
                          "NSE,E,%d,EQUITY,,SCRIP%d,1.0,Scrip %d Limited,,,XX,5.0000,NA,ES,EQ,SCRIP%d LIMITED\n", id++,
                          i, i, i);
      } else {  // dropped: a stock option
        const int strike = 100 + (i % 900) * 10;
        n = std::snprintf(row, sizeof row,
                          "NSE,D,%d,OPTSTK,0,STOCK%d-Nov2026-%d-CE,500.0,STOCK%d 27 NOV %d CALL,2026-11-26 "
                          "14:30:00,%d.00000,CE,5.0000,M,OP,NA,\n",
                          id++, i % 2000, strike, i % 2000, strike, strike);
      }
      s.append(row, static_cast<std::size_t>(n));
    }
    return s;
  }();
  return text;
}

// About 150k records and 38 MB of JSON.
const std::string& angel_file() {
  static const std::string text = [] {
    std::string s = "[";
    s.reserve(40u << 20);
    char row[512];
    for (int i = 0; i < 150000; ++i) {
      int n;
      if (i % 10 == 0) {
        const int strike = 20000 + (i % 4000) * 50;
        n = std::snprintf(
            row, sizeof row,
            "%s{\"token\":\"%d\",\"symbol\":\"NIFTY26NOV26%d%s\",\"name\":\"NIFTY\",\"expiry\":\"%02dNOV2026\","
            "\"strike\":\"%d00.000000\",\"lotsize\":\"75\",\"instrumenttype\":\"OPTIDX\",\"exch_seg\":\"NFO\","
            "\"tick_size\":\"5.000000\"}",
            i ? "," : "", 40000 + i, strike, (i & 1) ? "CE" : "PE", 1 + (i / 10) % 28, strike);
      } else {
        const int strike = 100 + (i % 900) * 10;
        n = std::snprintf(
            row, sizeof row,
            ",{\"token\":\"%d\",\"symbol\":\"STOCK%d26NOV26%dCE\",\"name\":\"STOCK%d\",\"expiry\":\"26NOV2026\","
            "\"strike\":\"%d00.000000\",\"lotsize\":\"500\",\"instrumenttype\":\"OPTSTK\",\"exch_seg\":\"NFO\","
            "\"tick_size\":\"5.000000\"}",
            40000 + i, i % 2000, strike, i % 2000, strike);
      }
      s.append(row, static_cast<std::size_t>(n));
    }
    s += "]";
    return s;
  }();
  return text;
}

void BM_DhanCsvParseAndIndex(benchmark::State& state) {
  const std::string& file = dhan_file();
  std::size_t kept = 0;
  long long peak = 0;
  for (auto _ : state) {
    const long long base = g_bytes.load();
    g_peak = base;
    BoardLots lots;
    ContractMaster m("Dhan", parse_dhan_csv(file, &lots));
    kept = m.size();
    benchmark::DoNotOptimize(m);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 220000));
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_DhanCsvParseAndIndex)->Unit(benchmark::kMillisecond);

void BM_AngelJsonParseAndIndex(benchmark::State& state) {
  const std::string& file = angel_file();
  std::size_t kept = 0;
  long long peak = 0;
  for (auto _ : state) {
    const long long base = g_bytes.load();
    g_peak = base;
    ContractMaster m("AngelOne", parse_angel_json(file));
    kept = m.size();
    benchmark::DoNotOptimize(m);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 150000));
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_AngelJsonParseAndIndex)->Unit(benchmark::kMillisecond);

const ContractMaster& master_of_50k() {
  static const ContractMaster m = [] {
    std::vector<Contract> v;
    v.reserve(50000);
    for (int i = 0; i < 50000; ++i) {
      Contract c;
      c.broker = "Dhan";
      c.exchange = "NFO";
      c.token = std::to_string(40000 + i);
      c.underlying = i % 2 ? "NIFTY" : "BANKNIFTY";
      c.trading_symbol =
          c.underlying + "-Nov2026-" + std::to_string(20000 + (i / 2) % 2000 * 50) + (i % 4 < 2 ? "-CE" : "-PE");
      c.expiry = Date{std::chrono::year(2026), std::chrono::month(11 + (i % 2)), std::chrono::day(1 + (i / 4000) % 28)};
      c.strike = 20000 + (i / 2) % 2000 * 50;
      c.option_type = i % 4 < 2 ? "CE" : "PE";
      c.lot_size = 75;
      v.push_back(std::move(c));
    }
    return ContractMaster("Dhan", std::move(v));
  }();
  return m;
}

std::filesystem::path cache_path() {
  return std::filesystem::temp_directory_path() / ("vl-bench-master-" + std::to_string(::getpid()) + ".bin");
}

void BM_CacheSave50k(benchmark::State& state) {
  const auto& m = master_of_50k();
  const auto p = cache_path();
  for (auto _ : state) m.save(p);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(p)) / 1e6;
  std::filesystem::remove(p);
}
BENCHMARK(BM_CacheSave50k)->Unit(benchmark::kMillisecond);

void BM_CacheLoad50k(benchmark::State& state) {
  const auto p = cache_path();
  master_of_50k().save(p);
  for (auto _ : state) {
    auto m = ContractMaster::load_cached(p);
    if (!m || m->size() != 50000) state.SkipWithError("cache did not load");
    benchmark::DoNotOptimize(m);
  }
  std::filesystem::remove(p);
}
BENCHMARK(BM_CacheLoad50k)->Unit(benchmark::kMillisecond);

// One message of 100 full packets.
std::string hundred_full_packets() {
  std::string msg;
  for (int i = 0; i < 100; ++i) {
    std::string p(162, '\0');
    p[0] = 8;
    const std::uint16_t len = 162;
    std::memcpy(&p[1], &len, 2);
    p[3] = 2;
    const std::uint32_t id = 35000 + static_cast<std::uint32_t>(i);
    std::memcpy(&p[4], &id, 4);
    const float ltp = 100.0f + static_cast<float>(i), bid = ltp - 0.05f, ask = ltp + 0.05f;
    std::memcpy(&p[8], &ltp, 4);
    std::memcpy(&p[74], &bid, 4);
    std::memcpy(&p[78], &ask, 4);
    msg += p;
  }
  return msg;
}

void BM_DhanFramesIntoFeed(benchmark::State& state) {
  const std::string msg = hundred_full_packets();
  FeedService feed("Dhan");
  std::atomic<long long> heard{0};
  for (int i = 0; i < state.range(0); ++i)
    feed.add_listener([&heard](const Tick&) { heard.fetch_add(1, std::memory_order_relaxed); });
  const std::function<void(const Tick&)> sink = [&feed](const Tick& t) { feed.ingest(t); };
  parse_dhan_frames(msg, 1.0, sink);  // warm the table
  const long long allocs0 = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(parse_dhan_frames(msg, 2.0, sink));
  const long long allocs = g_allocs.load() - allocs0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * 100);
}
BENCHMARK(BM_DhanFramesIntoFeed)->Arg(0)->Arg(2)->Arg(5);

// Price reads from three threads while the feed's writer keeps ingesting.
void BM_LtpWithThreeReaders(benchmark::State& state) {
  static FeedService* feed = nullptr;
  static std::atomic<bool> writing{false};
  static std::thread writer;
  if (state.thread_index() == 0) {
    feed = new FeedService("Dhan");
    const std::string msg = hundred_full_packets();
    parse_dhan_frames(msg, 1.0, [](const Tick& t) { feed->ingest(t); });
    writing = true;
    writer = std::thread([msg] {
      const std::function<void(const Tick&)> sink = [](const Tick& t) { feed->ingest(t); };
      while (writing) parse_dhan_frames(msg, 2.0, sink);
    });
  }
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  std::string tokens[100];
  for (int i = 0; i < 100; ++i) tokens[i] = std::to_string(35000 + i);
  for (auto _ : state) benchmark::DoNotOptimize(feed->ltp("NFO", tokens[rng() % 100], 60.0));
  if (state.thread_index() == 0) {
    writing = false;
    writer.join();
    delete feed;
  }
}
BENCHMARK(BM_LtpWithThreeReaders)->Threads(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
