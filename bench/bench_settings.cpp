// One write-through of a tool's settings document as the screens make it on a keystroke: the
// engine's locked read-modify-write (read the stored document, change one field, store it) on a
// WAL ledger file that also holds a day's trades. Gives the latency distribution (p50, p99), since
// a keystroke that stalls is what the trader feels.
#include "engine/ledger.h"
#include "engine/runtime_engine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::engine;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

Trade day_leg(int i) {
  Trade t;
  t.id = new_id();
  t.app_type = "wendrel";
  t.account_key = i % 2 ? "Dhan:1100223344" : "Zerodha:ZR1234";
  t.broker = i % 2 ? "Dhan" : "Zerodha";
  t.client_id = i % 2 ? "1100223344" : "ZR1234";
  t.mode = "paper";
  t.symbol = "NIFTY26D29" + std::to_string(24000 + 50 * (i % 20)) + "CE";
  t.exchange = "NFO";
  t.token = std::to_string(43000 + i % 20);
  t.direction = i % 3 ? "buy" : "sell";
  t.quantity = 75;
  t.product_type = "MIS";
  t.status = i % 4 ? "closed" : "open";
  t.open_quantity = t.status == "open" ? 75 : 0;
  t.entry_price = 101.35;
  t.opened_at = "2026-12-15T09:" + std::to_string(10 + i % 50) + ":11.123";
  RuntimeControls c;
  c.sl = 20, c.target = 40;
  t.runtime_controls = c.to_dict();
  return t;
}

struct World {
  fs::path dir = fs::temp_directory_path() / ("bench_settings_" + new_id());
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<RuntimeEngine> engine;

  World() {
    fs::create_directories(dir);
    ledger = std::make_unique<Ledger>(dir / "velmora.db");
    for (int i = 0; i < 300; ++i) ledger->save_trade(day_leg(i));
    engine = std::make_unique<RuntimeEngine>("wendrel", *ledger);
    // A document the size a trader's day leaves: ticked accounts, day rules and a full ticket.
    engine->update_settings([](AppSettings& s) {
      s.default_account_keys = {"Dhan:1100223344", "Zerodha:ZR1234"};
      s.global_settings.mtm_loss = 5000;
      s.global_settings.mtm_profit = 12000;
      s.global_settings.auto_exit_time = "15:10";
      s.trade_defaults =
          Json{{"sl", "20"},        {"sl_unit", "PTS"}, {"target", "40"},        {"target_unit", "PTS"},
               {"tsl", "5"},        {"tsl_step", "2"},  {"tsl_unit", "PTS"},     {"t2c", "10"},
               {"t2c_unit", "PTS"}, {"sl_l_diff", "2"}, {"sl_l_diff_unit", "%"}, {"capital_mode", "lots"},
               {"amount", "1"},     {"product", "MIS"}, {"order_type", "MARKET"}};
      s.expiry_scopes = Json{{"NIFTY", "CURRENT"}, {"BANKNIFTY", "NEXT"}, {"SENSEX", "CURRENT"}};
    });
  }
  ~World() {
    engine.reset();
    ledger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void percentiles(benchmark::State& state, std::vector<double>& samples_ns) {
  if (samples_ns.empty()) return;
  std::sort(samples_ns.begin(), samples_ns.end());
  state.counters["p50_us"] = samples_ns[samples_ns.size() / 2] / 1e3;
  state.counters["p99_us"] = samples_ns[samples_ns.size() * 99 / 100] / 1e3;
  state.counters["max_us"] = samples_ns.back() / 1e3;
}

}  // namespace

// The trader types "1", "12", "125", ... into an amount box: one stored write per keystroke.
static void BM_SettingsKeystrokeWrite(benchmark::State& state) {
  World w;
  std::vector<double> samples;
  samples.reserve(4096);
  std::string typed;
  for (auto _ : state) {
    if (typed.size() >= 6) typed.clear();
    typed.push_back(static_cast<char>('1' + typed.size()));
    const auto t0 = Steady::now();
    const AppSettings written = w.engine->update_settings([&](AppSettings& s) { s.trade_defaults["amount"] = typed; });
    samples.push_back(std::chrono::duration<double, std::nano>(Steady::now() - t0).count());
    benchmark::DoNotOptimize(written);
  }
  percentiles(state, samples);
}
BENCHMARK(BM_SettingsKeystrokeWrite)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same write while another thread reads the document a thousand times a second, far more often
// than the one-second pass and the screens do (each read copies the document under the same lock).
static void BM_SettingsKeystrokeWriteWithReaders(benchmark::State& state) {
  World w;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      benchmark::DoNotOptimize(w.engine->settings());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<double> samples;
  samples.reserve(4096);
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    w.engine->update_settings([&](AppSettings& s) { s.trade_defaults["amount"] = std::to_string(++n); });
    samples.push_back(std::chrono::duration<double, std::nano>(Steady::now() - t0).count());
  }
  stop.store(true);
  reader.join();
  percentiles(state, samples);
}
BENCHMARK(BM_SettingsKeystrokeWriteWithReaders)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
