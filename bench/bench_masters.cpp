// Instrument masters at full size: each broker file read from disk, parsed and indexed, the daily
// cache saved and loaded, all set against a plain line scan of the same bytes in the same run.
// The files are generated at start in the brokers' published layouts. At the end the program
// prints every time as a ratio to its scan, and the peak heap of a load against the file size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "marketdata/contract_master.h"
#include "marketdata/instrument_parsers.h"
#include "marketdata/mapped_file.h"

// Heap accounting for the peak memory of a load.
namespace {
std::atomic<long long> g_bytes{0};
std::atomic<long long> g_peak{0};
void note_alloc(void* p) {
  const long long n = static_cast<long long>(malloc_usable_size(p));
  const long long now = g_bytes.fetch_add(n, std::memory_order_relaxed) + n;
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
namespace fs = std::filesystem;

namespace {

const char* const MON[] = {"NOV", "DEC", "JAN"};
const char* const Mon[] = {"Nov", "Dec", "Jan"};
const int MON_NUM[] = {11, 12, 1};
const int MON_YEAR[] = {2026, 2026, 2027};
const char* const INDEX[] = {"NIFTY", "BANKNIFTY", "SENSEX"};
const char* const MCX[] = {"CRUDEOIL", "NATGASMINI", "GOLD", "SILVERM", "CRUDEOILM"};

fs::path folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vl-bench-masters-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// About 220k rows and 29 MB: index options (one row in six), cash scrips (one in thirty), MCX
// contracts, and stock options that every parser drops after reading the underlying.
const fs::path& dhan_path() {
  static const fs::path p = [] {
    std::string s =
        "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_EXPIRY_CODE,SEM_TRADING_SYMBOL,"
        "SEM_LOT_UNITS,SEM_CUSTOM_SYMBOL,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,"
        "SEM_EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SEM_SERIES,SM_SYMBOL_NAME\n";
    s.reserve(30u << 20);
    char row[512];
    for (int i = 0; i < 220000; ++i) {
      const int id = 30000 + i;
      const int m = (i / 7) % 3, day = 1 + (i / 60) % 28;
      int n;
      if (i % 6 == 0) {
        const char* u = INDEX[(i / 6) % 3];
        const char* ex = u[0] == 'S' ? "BSE" : "NSE";
        const int strike = 20000 + (i / 12 % 2000) * 50;
        const char* side = (i / 6) & 1 ? "CE" : "PE";
        n = std::snprintf(row, sizeof row,
                          "%s,D,%d,OPTIDX,0,%s-%s%d-%d-%s,75.0,%s %d %s %d %s,%d-%02d-%02d 14:30:00,%d.00000,%s,5.0000,"
                          "W,OP,NA,\n",
                          ex, id, u, Mon[m], MON_YEAR[m], strike, side, u, day, MON[m], strike, side, MON_YEAR[m],
                          MON_NUM[m], day, strike, side);
      } else if (i % 30 == 1) {
        n = std::snprintf(row, sizeof row,
                          "%s,E,%d,EQUITY,,SCRIP%d,1.0,Scrip %d Limited,,,XX,5.0000,NA,ES,EQ,SCRIP%d LIMITED\n",
                          i % 4 == 1 ? "NSE" : "BSE", id, i, i, i);
      } else if (i % 50 == 3) {
        const char* u = MCX[(i / 50) % 5];
        n = std::snprintf(
            row, sizeof row,
            "MCX,M,%d,FUTCOM,0,%s-%s%d-FUT,1.0,%s %s FUT,%d-%02d-%02d 23:59:00,0,XX,10.0000,M,FUTCOM,NA,\n", id, u,
            Mon[m], MON_YEAR[m], u, MON[m], MON_YEAR[m], MON_NUM[m], day);
      } else {
        const int strike = 100 + (i % 900) * 10;
        n = std::snprintf(row, sizeof row,
                          "NSE,D,%d,OPTSTK,0,STOCK%d-Nov2026-%d-CE,500.0,STOCK%d 27 NOV %d CALL,2026-11-26 14:30:00,"
                          "%d.00000,CE,5.0000,M,OP,NA,\n",
                          id, i % 2000, strike, i % 2000, strike, strike);
      }
      s.append(row, static_cast<std::size_t>(n));
    }
    const fs::path out = folder() / "dhan.csv";
    write_file(out, s);
    return out;
  }();
  return p;
}

// About 150k records and 38 MB of JSON, one record a line.
const fs::path& angel_path() {
  static const fs::path p = [] {
    std::string s = "[\n";
    s.reserve(40u << 20);
    char row[768];
    for (int i = 0; i < 150000; ++i) {
      const int m = (i / 7) % 3, day = 1 + (i / 60) % 28;
      const char* sep = i ? ",\n" : "";
      int n;
      if (i % 10 == 0) {
        const char* u = INDEX[(i / 10) % 3];
        const int strike = 20000 + (i / 20 % 2000) * 50;
        n = std::snprintf(
            row, sizeof row,
            "%s{\"token\":\"%d\",\"symbol\":\"%s%02d%s26%d%s\",\"name\":\"%s\",\"expiry\":\"%02d%s%d\","
            "\"strike\":\"%d00.000000\",\"lotsize\":\"75\",\"instrumenttype\":\"OPTIDX\",\"exch_seg\":\"%s\","
            "\"tick_size\":\"5.000000\"}",
            sep, 40000 + i, u, day, MON[m], strike, (i / 10) & 1 ? "CE" : "PE", u, day, MON[m], MON_YEAR[m], strike,
            u[0] == 'S' ? "BFO" : "NFO");
      } else if (i % 15 == 1) {
        n = std::snprintf(row, sizeof row,
                          "%s{\"token\":\"%d\",\"symbol\":\"SCRIP%d-EQ\",\"name\":\"SCRIP%d\",\"expiry\":\"\","
                          "\"strike\":\"-1.000000\",\"lotsize\":\"1\",\"instrumenttype\":\"\",\"exch_seg\":\"NSE\","
                          "\"tick_size\":\"5.000000\"}",
                          sep, 40000 + i, i, i);
      } else if (i % 50 == 3) {
        const char* u = MCX[(i / 50) % 5];
        n = std::snprintf(
            row, sizeof row,
            "%s{\"token\":\"%d\",\"symbol\":\"%s%02d%sFUT\",\"name\":\"%s\",\"expiry\":\"%02d%s%d\","
            "\"strike\":\"-1.000000\",\"lotsize\":\"100\",\"instrumenttype\":\"FUTCOM\",\"exch_seg\":\"MCX\","
            "\"tick_size\":\"100.000000\"}",
            sep, 40000 + i, u, day, MON[m], u, day, MON[m], MON_YEAR[m]);
      } else {
        const int strike = 100 + (i % 900) * 10;
        n = std::snprintf(row, sizeof row,
                          "%s{\"token\":\"%d\",\"symbol\":\"STOCK%d26NOV26%dCE\",\"name\":\"STOCK%d\",\"expiry\":"
                          "\"26NOV2026\",\"strike\":\"%d00.000000\",\"lotsize\":\"500\",\"instrumenttype\":\"OPTSTK\","
                          "\"exch_seg\":\"NFO\",\"tick_size\":\"5.000000\"}",
                          sep, 40000 + i, i % 2000, strike, i % 2000, strike);
      }
      s.append(row, static_cast<std::size_t>(n));
    }
    s += "\n]\n";
    const fs::path out = folder() / "angel.json";
    write_file(out, s);
    return out;
  }();
  return p;
}

// About 110k rows and 9 MB: index options (one row in ten), cash scrips, MCX futures and dropped
// stock options.
const fs::path& kite_path() {
  static const fs::path p = [] {
    std::string s =
        "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
        "instrument_type,segment,exchange\n";
    s.reserve(10u << 20);
    char row[512];
    for (int i = 0; i < 110000; ++i) {
      const int token = 10000000 + i, m = (i / 7) % 3, day = 1 + (i / 60) % 28;
      int n;
      if (i % 10 == 0) {
        const char* u = INDEX[(i / 10) % 3];
        const int strike = 20000 + (i / 20 % 2000) * 50;
        const char* side = (i / 10) & 1 ? "CE" : "PE";
        const bool bse = u[0] == 'S';
        n = std::snprintf(row, sizeof row, "%d,%d,%s26%s%d%s,\"%s\",0,%d-%02d-%02d,%d,0.05,75,%s,%s,%s\n", token, i, u,
                          MON[m], strike, side, u, MON_YEAR[m], MON_NUM[m], day, strike, side,
                          bse ? "BFO-OPT" : "NFO-OPT", bse ? "BFO" : "NFO");
      } else if (i % 12 == 1) {
        n = std::snprintf(row, sizeof row, "%d,%d,SCRIP%d,\"SCRIP %d LIMITED\",0,,0,0.05,1,EQ,%s,%s\n", token, i, i, i,
                          i % 3 ? "NSE" : "BSE", i % 3 ? "NSE" : "BSE");
      } else if (i % 50 == 3) {
        const char* u = MCX[(i / 50) % 5];
        n = std::snprintf(row, sizeof row, "%d,%d,%s26%sFUT,\"%s\",0,%d-%02d-%02d,0,1,1,FUT,MCX-FUT,MCX\n", token, i, u,
                          MON[m], u, MON_YEAR[m], MON_NUM[m], day);
      } else {
        const int strike = 100 + (i % 900) * 10;
        n = std::snprintf(row, sizeof row,
                          "%d,%d,STOCK%d26NOV%dCE,\"STOCK%d\",0,2026-11-26,%d,0.05,500,CE,NFO-OPT,NFO\n", token, i,
                          i % 2000, strike, i % 2000, strike);
      }
      s.append(row, static_cast<std::size_t>(n));
    }
    const fs::path out = folder() / "kite.csv";
    write_file(out, s);
    return out;
  }();
  return p;
}

enum Format { DHAN, ANGEL, KITE };
const char* const NAMES[] = {"Dhan", "AngelOne", "Zerodha"};

const fs::path& path_of(Format f) { return f == DHAN ? dhan_path() : f == ANGEL ? angel_path() : kite_path(); }

// MCX board lots as the Alice Blue file gives them, so MCX rows take the normal path.
const BoardLots& board_lots() {
  static const BoardLots lots{{"CRUDEOIL", 100}, {"NATGASMINI", 250}, {"GOLD", 1}, {"SILVERM", 5}, {"CRUDEOILM", 10}};
  return lots;
}

std::vector<Contract> parse(Format f, std::string_view text) {
  switch (f) {
    case DHAN:
      return parse_dhan_csv(text, &board_lots());
    case ANGEL:
      return parse_angel_json(text);
    case KITE:
      return parse_kite_csv(text, &board_lots());
  }
  return {};
}

// The yardstick: read() into a buffer kept across runs and count the lines with memchr.
void BM_Scan(benchmark::State& state) {
  const Format f = static_cast<Format>(state.range(0));
  const fs::path& p = path_of(f);
  std::vector<char> buf(fs::file_size(p));
  std::size_t lines = 0;
  for (auto _ : state) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(fd, buf.data() + got, buf.size() - got)) > 0;) got += static_cast<std::size_t>(n);
    ::close(fd);
    lines = 0;
    for (const char *c = buf.data(), *end = buf.data() + got;
         (c = static_cast<const char*>(std::memchr(c, '\n', static_cast<std::size_t>(end - c)))); ++c)
      ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetLabel(NAMES[f]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Scan)->DenseRange(DHAN, KITE)->Unit(benchmark::kMillisecond);

std::map<Format, double> g_peak_ratio;

// Read + parse + index, as a start without a cache does it.
void BM_Load(benchmark::State& state) {
  const Format f = static_cast<Format>(state.range(0));
  const fs::path& p = path_of(f);
  std::size_t kept = 0;
  long long peak = 0;
  for (auto _ : state) {
    const long long base = g_bytes.load();
    g_peak = base;
    auto m = [&] {
      MappedFile file(p);
      return std::make_unique<ContractMaster>(NAMES[f], parse(f, file.view()));
    }();
    kept = m->size();
    if (kept == 0) state.SkipWithError("nothing parsed");
    benchmark::DoNotOptimize(m);
    peak = std::max(peak, g_peak.load() - base);
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  const double file_mb = static_cast<double>(fs::file_size(p)) / 1e6;
  state.SetLabel(NAMES[f]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(p)));
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["file_MB"] = file_mb;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  g_peak_ratio[f] = static_cast<double>(peak) / 1e6 / file_mb;
}
BENCHMARK(BM_Load)->DenseRange(DHAN, KITE)->Unit(benchmark::kMillisecond);

// Read + parse alone, to show what the index adds.
void BM_Parse(benchmark::State& state) {
  const Format f = static_cast<Format>(state.range(0));
  const fs::path& p = path_of(f);
  for (auto _ : state) {
    MappedFile file(p);
    auto contracts = parse(f, file.view());
    benchmark::DoNotOptimize(contracts);
    state.PauseTiming();
    contracts = {};
    state.ResumeTiming();
  }
  state.SetLabel(NAMES[f]);
}
BENCHMARK(BM_Parse)->DenseRange(DHAN, KITE)->Unit(benchmark::kMillisecond);

std::vector<Contract> parsed_of(Format f) {
  MappedFile file(path_of(f));
  return parse(f, file.view());
}

// The parsed contracts copied (their strings allocated again) and indexed: what a file's kept rows
// cost whatever the reader does, against which the scan-to-load ratio can be judged.
void BM_CopyAndIndex(benchmark::State& state) {
  const Format f = static_cast<Format>(state.range(0));
  const std::vector<Contract> parsed = parsed_of(f);
  for (auto _ : state) {
    auto copy = parsed;
    auto m = std::make_unique<ContractMaster>(NAMES[f], std::move(copy));
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetLabel(NAMES[f]);
}
BENCHMARK(BM_CopyAndIndex)->DenseRange(DHAN, KITE)->Unit(benchmark::kMillisecond);

// The copy alone.
void BM_Copy(benchmark::State& state) {
  const Format f = static_cast<Format>(state.range(0));
  const std::vector<Contract> parsed = parsed_of(f);
  for (auto _ : state) {
    auto copy = parsed;
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = {};
    state.ResumeTiming();
  }
  state.SetLabel(NAMES[f]);
}
BENCHMARK(BM_Copy)->DenseRange(DHAN, KITE)->Unit(benchmark::kMillisecond);

const ContractMaster& dhan_master() {
  static const ContractMaster m = [] {
    MappedFile file(dhan_path());
    return ContractMaster("Dhan", parse(DHAN, file.view()));
  }();
  return m;
}

void BM_CacheSave(benchmark::State& state) {
  const auto& m = dhan_master();
  const fs::path p = folder() / "cache.bin";
  for (auto _ : state) m.save(p);
  state.counters["contracts"] = static_cast<double>(m.size());
  state.counters["file_MB"] = static_cast<double>(fs::file_size(p)) / 1e6;
}
BENCHMARK(BM_CacheSave)->Unit(benchmark::kMillisecond);

void BM_CacheLoad(benchmark::State& state) {
  const auto& m = dhan_master();
  const fs::path p = folder() / "cache.bin";
  m.save(p);
  for (auto _ : state) {
    auto loaded = ContractMaster::load_cached(p);
    if (!loaded || loaded->size() != m.size()) state.SkipWithError("cache did not load");
    benchmark::DoNotOptimize(loaded);
    // A start loads once and keeps the master: its release is no part of the load.
    state.PauseTiming();
    loaded.reset();
    state.ResumeTiming();
  }
  state.counters["contracts"] = static_cast<double>(m.size());
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond);

// Collects each run's time for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        ms[r.benchmark_name()] = r.GetAdjustedCPUTime();  // in the run's unit: milliseconds here
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto time_of = [&](const std::string& name) {
    auto it = reporter.ms.find(name);
    return it == reporter.ms.end() ? -1.0 : it->second;
  };
  std::printf("\nRatios of CPU time to the line scan of the same file (read() + memchr), this run:\n");
  for (int f = DHAN; f <= KITE; ++f) {
    const double scan = time_of("BM_Scan/" + std::to_string(f)), load = time_of("BM_Load/" + std::to_string(f));
    if (scan <= 0 || load <= 0) continue;
    std::printf("  %-9s read+parse+index %8.2f ms  scan %6.2f ms  ratio %5.2fx  peak heap / file %4.2f\n", NAMES[f],
                load, scan, load / scan, g_peak_ratio[static_cast<Format>(f)]);
  }
  const double dscan = time_of("BM_Scan/0");
  for (const char* name : {"BM_CacheSave", "BM_CacheLoad"}) {
    const double t = time_of(name);
    if (t > 0 && dscan > 0)
      std::printf("  %-12s %8.2f ms  ratio to the Dhan scan %5.2fx  (%zu contracts)\n", name + 3, t, t / dscan,
                  dhan_master().size());
  }
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
