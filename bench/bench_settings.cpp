// One `set_amount` write-through of the scalper's remembered ticket on the WAL ledger, as the
// screens call it on every keystroke: the locked read-modify-write of the settings document.
// Reports the median and the 99th percentile of single calls.

#include "base/activity_log.h"
#include "base/log.h"
#include "engine/model.h"
#include "runtime/pintrel_service.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velmora;
namespace fs = std::filesystem;

void BM_SetAmountWriteThrough(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("bench_settings_" + engine::new_id());
  fs::create_directories(dir);
  ::setenv("VL_DATA_DIR", dir.c_str(), 1);
  auto diary = std::make_unique<base::ActivityLog>(dir / "activity.db");
  runtime::ToolContext ctx;
  ctx.ledger_path = dir / "velmora.db";
  ctx.diary = diary.get();
  auto svc = std::make_unique<runtime::PintrelService>(ctx);
  runtime::ScalpForm form;
  form.sl = "20";
  form.target = "40";
  svc->save_trade_defaults(form);  // a full ticket, as after the day's first entry

  std::vector<double> us;
  us.reserve(100'000);
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    svc->set_amount(std::to_string(++i % 1000));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  svc.reset();
  diary.reset();
  base::close_loggers();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_SetAmountWriteThrough)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
