// Diary costs: record() from 8 threads at once (the engines' pools, risk lanes and tick threads all
// record), and one flush of a full buffer of 5,000 lines.
#include "base/activity_log.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using velmora::base::ActivityLog;

namespace {

fs::path bench_dir() { return fs::temp_directory_path() / ("vl-bench-activity-" + std::to_string(::getpid())); }

std::unique_ptr<ActivityLog> shared_diary;

void open_shared(const benchmark::State&) {
  fs::remove_all(bench_dir());
  fs::create_directories(bench_dir());
  shared_diary = std::make_unique<ActivityLog>(bench_dir() / "activity.db");
  shared_diary->start();
}

void close_shared(const benchmark::State&) {
  shared_diary.reset();
  fs::remove_all(bench_dir());
}

// 8 threads x 10,000 calls. The first 5,000 lines of the day are accepted; the rest meet the daily
// cap, which is the path a runaway recorder takes.
void BM_RecordEightThreads(benchmark::State& state) {
  const std::string prefix = "Entry filled for NIFTY 22500 CE on thread " + std::to_string(state.thread_index()) + " #";
  int i = 0;
  for (auto _ : state) {
    shared_diary->record("wendrel", prefix + std::to_string(i++), "action", "live", "app", "AB1234",
                         "NIFTY25MAR22500CE");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEightThreads)
    ->Setup(open_shared)
    ->Teardown(close_shared)
    ->Threads(8)
    ->Iterations(10'000)
    ->UseRealTime();

// Every line accepted: one thread, one day's cap.
void BM_RecordAccepted(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    shared_diary->record("wendrel", "Entry filled for NIFTY 22500 CE #" + std::to_string(i++), "action", "live", "app",
                         "AB1234", "NIFTY25MAR22500CE");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordAccepted)->Setup(open_shared)->Teardown(close_shared)->Iterations(5'000)->UseRealTime();

// One flush of 5,000 buffered lines into a WAL database, checkpoint included.
void BM_FlushFiveThousand(benchmark::State& state) {
  fs::path dir = bench_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    ActivityLog diary(dir / "activity.db");
    int written = 0;
    for (auto _ : state) {
      state.PauseTiming();
      diary.roll_day();  // a fresh day's cap for each batch
      for (int i = 0; i < 5000; ++i) {
        diary.record("wendrel", "Stop-loss moved to 101.05 for leg " + std::to_string(i), "action", "paper", "app",
                     "AB1234", "NIFTY25MAR22500CE");
      }
      state.ResumeTiming();
      written = diary.flush();
    }
    if (written != 5000) state.SkipWithError("flush wrote fewer than 5,000 lines");
    state.SetItemsProcessed(state.iterations() * 5000);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FlushFiveThousand)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
