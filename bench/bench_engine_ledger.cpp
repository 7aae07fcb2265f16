// Ledger throughput on a real file: save_trade upserts, trades() at 500 and 5,000 rows, and
// booked_day_pnl over 5,000 closed legs.
#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "fakes/ledger_seed.h"

#include <benchmark/benchmark.h>

#include <filesystem>

using namespace velmora::engine;
namespace fs = std::filesystem;

namespace {

// Builds one fully populated leg, so a save carries a realistic row with its JSON maps. The
// figures agree with each other: the stop 81.35 is entry 101.35 minus 20, the target 141.35 is
// entry plus 40, and a closed leg's realized P&L is (112.4 - 101.35) * 150 = 1657.5.
Trade typical_leg(const std::string& id, bool closed) {
  Trade t;
  t.id = id;
  t.app_type = "wendrel";
  t.account_key = "Dhan:1100223344";
  t.broker = "Dhan";
  t.client_id = "1100223344";
  t.mode = "live";
  t.symbol = "NIFTY24D1924000CE";
  t.exchange = "NFO";
  t.token = "43512";
  t.direction = "buy";
  t.quantity = 150;
  t.product_type = "MIS";
  t.status = closed ? "closed" : "open";
  t.open_quantity = closed ? 0 : 150;
  t.entry_price = 101.35;
  if (closed) t.exit_price = 112.4;
  t.realized_pnl = closed ? 1657.5 : 0.0;
  t.sl_price = 81.35;
  t.target_price = 141.35;
  RuntimeControls c;
  c.sl = 20, c.target = 40, c.tsl = 5, c.tsl_step = 2, c.t2c = 10;
  t.runtime_controls = c.to_dict();
  t.global_state["lockTrail"] = LockTrailState{true, 1200.0, 600.0}.to_dict();
  t.opened_at = "2026-12-14T09:20:11.123";
  t.closed_at = closed ? "2026-12-14T10:41:09.456" : "";
  t.raw = Json::parse(R"({"underlying":"NIFTY","expiry":"2026-12-17","strike":24000,"option_type":"CE",
    "lot_size":75,"tick_size":0.05,"segment":"options","source":"wendrel_terminal_v1","qty_in_lots":false,
    "broker_lot_qty":0,"requested_order_type":"MARKET"})");
  return t;
}

// A ledger in its own temp folder, named with a fresh id so runs don't share a file. The rows are
// saved in the constructor, which the benchmarks call before their timed loop.
struct TempLedger {
  fs::path dir = fs::temp_directory_path() / ("bench_ledger_" + new_id());
  std::unique_ptr<Ledger> ledger;
  explicit TempLedger(int closed_rows = 0) {
    fs::create_directories(dir);
    ledger = std::make_unique<Ledger>(dir / "velmora.db");
    for (int i = 0; i < closed_rows; ++i) ledger->save_trade(seed_key(), typical_leg(new_id(), true));
  }
  ~TempLedger() {
    // The ledger goes first, so it is destroyed before its folder is deleted. The error_code
    // overload keeps a failed delete from throwing out of the destructor.
    ledger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

static void BM_SaveTradeUpsert(benchmark::State& state) {
  TempLedger db;
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(new_id());
  std::size_t i = 0;
  for (auto _ : state) {
    // The first 200 iterations insert, later ones overwrite the same ids. Building the leg, JSON
    // parse included, is part of the measured time.
    Trade t = typical_leg(ids[i++ % ids.size()], false);
    // i has already advanced, so ids[0] is saved with 1, then with 201 a lap later: a rewrite
    // always carries a changed value.
    t.unrealized_pnl = static_cast<double>(i);
    db.ledger->save_trade(seed_key(), t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveTradeUpsert)->UseRealTime();

static void BM_TradesList(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  TempLedger db(rows);
  for (auto _ : state) {
    auto list = db.ledger->trades({"wendrel", "live", {}, std::nullopt, rows});
    benchmark::DoNotOptimize(list);
  }
  // Counts rows, not calls: 10 iterations at 5,000 rows report 50,000 items.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_TradesList)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_BookedDayPnl(benchmark::State& state) {
  TempLedger db(5000);
  // The cut-off is midnight of the day in typical_leg's closed_at (10:41), and the app type and
  // mode match the seeded legs too.
  for (auto _ : state) benchmark::DoNotOptimize(db.ledger->booked_day_pnl("wendrel", "live", "2026-12-14T00:00:00"));
}
BENCHMARK(BM_BookedDayPnl)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
