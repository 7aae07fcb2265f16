// The scalper's remembered ticket on the WAL ledger, as the screens write it while the trader types.
// `BM_SetAmountWriteThrough`: one locked read-modify-write of the settings document (median and
// 99th percentile of single calls). `BM_KeystrokeBurst`: 20 keystrokes into the amount box, written
// through on every key (the old way, arg 0) against held and written once typing pauses (arg 1);
// the GUI thread's time for the 20 keys and the document writes the burst made, counted by a
// trigger on the ledger file itself.

#include "base/activity_log.h"
#include "base/log.h"
#include "engine/engine_records.h"
#include "engine/model.h"
#include "runtime/pintrel_service.h"

#include <QCoreApplication>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora;
namespace fs = std::filesystem;

struct Scalper {
  fs::path dir = fs::temp_directory_path() / ("bench_settings_" + engine::new_id());
  std::unique_ptr<base::ActivityLog> diary;
  std::unique_ptr<runtime::PintrelService> svc;

  Scalper() {
    fs::create_directories(dir);
    ::setenv("VL_DATA_DIR", dir.c_str(), 1);
    diary = std::make_unique<base::ActivityLog>(dir / "activity.db");
    runtime::ToolContext ctx;
    ctx.ledger_path = dir / "velmora.db";
    ctx.diary = diary.get();
    svc = std::make_unique<runtime::PintrelService>(ctx);
    runtime::ScalpForm form;
    form.sl = "20";
    form.target = "40";
    svc->save_trade_defaults(form);  // a full ticket, as after the day's first entry
  }
  ~Scalper() {
    svc.reset();
    diary.reset();
    base::close_loggers();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Counts every write of the tool's settings document from here on.
  void count_writes() {
    SQLite::Database db(ledger_file().string(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TABLE IF NOT EXISTS settings_writes (n INTEGER NOT NULL)");
    db.exec("DELETE FROM settings_writes");
    db.exec("INSERT INTO settings_writes VALUES (0)");
    const std::string key = engine::SettingsStore::key_for("pintrel");
    db.exec("CREATE TRIGGER IF NOT EXISTS count_settings AFTER UPDATE ON kv WHEN NEW.k = '" + key +
            "' BEGIN UPDATE settings_writes SET n = n + 1; END");
  }
  int writes() const {
    SQLite::Database db(ledger_file().string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT n FROM settings_writes").getInt();
  }
  fs::path ledger_file() const { return dir / "velmora.db"; }
};

void BM_SetAmountWriteThrough(benchmark::State& state) {
  Scalper s;
  std::vector<double> us;
  us.reserve(100'000);
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s.svc->set_amount(std::to_string(++i % 1000));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_SetAmountWriteThrough)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Arg 0: every key writes through (before); arg 1: keys held, written once typing pauses (after).
void BM_KeystrokeBurst(benchmark::State& state) {
  constexpr int KEYS = 20;
  const bool held = state.range(0) == 1;
  Scalper s;
  s.count_writes();
  int bursts = 0;
  for (auto _ : state) {
    for (int k = 1; k <= KEYS; ++k) {
      const std::string typed = std::to_string(bursts % 7 + 1) + std::string(static_cast<std::size_t>(k), '0');
      if (held)
        s.svc->type_amount(typed);
      else
        s.svc->set_amount(typed);
    }
    state.PauseTiming();
    ++bursts;
    if (held) {
      // The trader stops typing: the event loop runs until the held figure is written.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (s.writes() < bursts && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    state.ResumeTiming();
  }
  const int writes = s.writes();
  if (held && s.svc->amount() != std::to_string((bursts - 1) % 7 + 1) + std::string(KEYS, '0'))
    state.SkipWithError("the last keystroke is not what the service reads back");
  state.counters["keys_per_burst"] = KEYS;
  state.counters["writes_per_burst"] = bursts ? static_cast<double>(writes) / bursts : 0.0;
}
BENCHMARK(BM_KeystrokeBurst)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the held figure's timer runs on this thread's event loop
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
