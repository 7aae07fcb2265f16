// What a diary line costs the engine thread that raised the event: 50 trailing legs, each raising
// "risk_stop_trailed" once a second. Most of those events fall inside their leg's minute and are
// dropped; one a minute per leg is written. The naive writer reads the leg for every event.

#include "base/activity_log.h"
#include "base/log.h"
#include "engine/activity.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "fakes/ledger_seed.h"
#include "runtime/event_diary.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr int LEGS = 50;

struct World {
  fs::path dir;
  std::atomic<std::int64_t> now_ms{0};
  std::unique_ptr<engine::Ledger> ledger;
  std::unique_ptr<base::ActivityLog> diary;
  std::vector<std::string> ids;

  World() {
    dir = fs::temp_directory_path() / ("bench_tool_events_" + engine::new_id());
    fs::create_directories(dir);
    ::setenv("VL_DATA_DIR", dir.c_str(), 1);
    now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    ledger = std::make_unique<engine::Ledger>(dir / "velmora.db", engine::Ledger::ScopeFn{}, clock());
    diary = std::make_unique<base::ActivityLog>(dir / "activity.db", std::chrono::hours(1), [this] { return now(); });
    for (int i = 0; i < LEGS; ++i) {
      engine::Trade t;
      t.id = engine::new_id();
      t.app_type = "wendrel";
      t.account_key = "Dhan:1100001";
      t.client_id = "1100001";
      t.mode = "paper";
      t.status = "open";
      t.direction = "buy";
      t.quantity = t.open_quantity = 75;
      t.entry_price = 100 + i;
      t.sl_price = 90 + i;
      t.symbol = "NIFTY30JAN" + std::to_string(24000 + 50 * i) + "CE";
      t.raw = {{"underlying", "NIFTY"}, {"option_type", "CE"}, {"strike", 24000 + 50 * i}, {"expiry", "2030-01-31"}};
      ledger->save_trade(seed_key(), t);
      ids.push_back(t.id);
    }
  }
  ~World() {
    diary.reset();
    ledger.reset();
    base::close_loggers();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  engine::TimePoint now() const { return engine::TimePoint(std::chrono::milliseconds(now_ms.load())); }
  engine::Clock clock() {
    return [this] { return now(); };
  }
  // Keeps the diary under its buffer and daily ceilings, outside the timing.
  void drain(benchmark::State& state, long long done) {
    if (done % 2000 != 0) return;
    state.PauseTiming();
    diary->flush();
    diary->roll_day();
    state.ResumeTiming();
  }
};

// Inside the minute: the event is dropped on the key's time alone.
void BM_DroppedEvent(benchmark::State& state) {
  World w;
  runtime::EventDiary writer(
      "wendrel", *w.ledger, w.diary.get(), [] { return std::string("paper"); }, w.clock());
  for (const auto& id : w.ids) writer.on_event("risk_stop_trailed", id);
  const std::int64_t t0 = w.now_ms.load();
  std::size_t i = 0;
  for (auto _ : state) {
    writer.on_event("risk_stop_trailed", w.ids[i]);
    if (++i == w.ids.size()) {
      i = 0;
      w.now_ms += 1000 / LEGS;  // every leg once a second, kept inside its minute
      if (w.now_ms - t0 > 50000) w.now_ms = t0 + 1000;
    }
  }
  state.counters["reads"] = static_cast<double>(writer.reads());
}
BENCHMARK(BM_DroppedEvent);

// A new minute for every event: the leg is read, described and queued.
void BM_WrittenLine(benchmark::State& state) {
  World w;
  runtime::EventDiary writer(
      "wendrel", *w.ledger, w.diary.get(), [] { return std::string("paper"); }, w.clock());
  std::size_t i = 0;
  long long n = 0;
  for (auto _ : state) {
    writer.on_event("risk_stop_trailed", w.ids[i]);
    if (++i == w.ids.size()) {
      i = 0;
      w.now_ms += 61000;
    }
    w.drain(state, ++n);
  }
}
BENCHMARK(BM_WrittenLine);

// The naive writer: every event reads the leg, then the diary drops most of the lines.
void BM_NaiveEveryEventReadsTheLeg(benchmark::State& state) {
  World w;
  std::size_t i = 0;
  long long n = 0;
  for (auto _ : state) {
    auto leg = w.ledger->get_trade(w.ids[i]);
    if (auto line = engine::describe("risk_stop_trailed", leg ? &*leg : nullptr)) {
      w.diary->record("wendrel", line->sentence, line->category, std::string_view("paper"), "app", leg->client_id,
                      leg->symbol, engine::coalesce_key("risk_stop_trailed", &*leg));
    }
    if (++i == w.ids.size()) {
      i = 0;
      w.now_ms += 1000;
    }
    w.drain(state, ++n);
  }
}
BENCHMARK(BM_NaiveEveryEventReadsTheLeg);

}  // namespace

BENCHMARK_MAIN();
