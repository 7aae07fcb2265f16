// The standalone scalper's trade book: a save of 1,000 records (copies under the records' locks,
// then encoding and an atomic write) and a load. The baseline keeps records as generic JSON
// objects copied under one book lock.
#include "standalone/engine/book_file.h"
#include "standalone/engine/trade_book.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {
using namespace velmora::standalone;
namespace fs = std::filesystem;
constexpr int RECORDS = 1000;

TradeRecord sample(int i) {
  TradeRecord r;
  r.idx = std::to_string(1741581900000000000LL + i);
  r.SYMBOL = "NIFTY";
  r.STRIKE = Value::of(22400.0 + 50 * (i % 20));
  r.CE_PE = i % 2 ? "CE" : "PE";
  r.BUY_SELL = i % 3 ? "BUY" : "SELL";
  r.QTY = 75;
  r.max_qty = 1800;
  r.OrderType = "I";
  r.tradingsymbol = "NIFTY26MAR22400CE";
  r.token = std::to_string(35000 + i % 50);
  r.Exchange = "NFO";
  r.under_sym = "nf_price";
  r.date = "2026-03-10";
  r.ENTRY = Value::of(101.5);
  r.ENTRY_TIME = "10:15:00";
  r.EXIT = i % 4 ? Value::of("") : Value::of(120.0);
  r.LTP = 110.2;
  r.PNL = 652.5;
  r.status = i % 4 ? "Current" : "Finished";
  r.Target = 130;
  r.Stop_Loss = 90;
  r.StopLossPrice = 81;
  r.x = 5;
  r.y = 2;
  r.tslType = "PTS";
  r.data_dict = {{"target", Value::of(30.0)}, {"sl", Value::of(10.0)}, {"target_type", Value::of("PTS")},
                 {"sl_type", Value::of("PTS")},  {"tsl", Value::of_flag(true)}, {"t2c", Value::of_flag(false)}};
  return r;
}

struct Book {
  TradeBook book;
  Book() {
    for (int i = 0; i < RECORDS; ++i) book.append(sample(i));
  }
};

Book& book() {
  static Book b;
  return b;
}

fs::path bench_file() { return fs::temp_directory_path() / ("vl-bench-book-" + std::to_string(::getpid()) + ".json"); }

void BM_SaveCopyUnderRecordLocks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(book().book.snapshot());
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_SaveCopyUnderRecordLocks)->Unit(benchmark::kMicrosecond);

void BM_SaveCopyGenericJsonUnderBookLock(benchmark::State& state) {
  std::mutex mu;
  std::vector<nlohmann::json> generic;
  for (auto& o : nlohmann::json::parse(encode_book(book().book.snapshot()))) generic.push_back(o);
  for (auto _ : state) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> copy = generic;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_SaveCopyGenericJsonUnderBookLock)->Unit(benchmark::kMicrosecond);

void BM_SaveEncodeAndAtomicWrite(benchmark::State& state) {
  const auto records = book().book.snapshot();
  const fs::path file = bench_file();
  for (auto _ : state) write_file_atomically(file, encode_book(records));
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
  fs::remove(file);
}
BENCHMARK(BM_SaveEncodeAndAtomicWrite)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  const fs::path file = bench_file();
  write_file_atomically(file, encode_book(book().book.snapshot()));
  for (auto _ : state) {
    auto records = decode_book(read_file(file));
    benchmark::DoNotOptimize(records);
  }
  fs::remove(file);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
