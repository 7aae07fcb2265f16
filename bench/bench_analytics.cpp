// The analytics store on a real ledger file: a roll-up of 20,000 closed legs in the window (about
// 2,700 daily rows), a prune of 5,000 legs with 15,000 orders, and a one-year summary with its roll-up.
#include "analytics/metrics.h"
#include "analytics/store.h"
#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "fakes/ledger_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

using namespace velmora::engine;
using namespace velmora::analytics;
namespace fs = std::filesystem;

namespace {

constexpr const char* TODAY = "2026-12-14";
const std::array<std::string, 3> ACCOUNTS = {"Dhan:1100223344", "Dhan:1100223355", "Zerodha:AB1234"};
const std::array<std::string, 5> SYMBOLS = {"NIFTY24D1924000CE", "NIFTY24D1924000PE", "BANKNIFTY24D2451000CE",
                                            "SENSEX24D2082000PE", "CRUDEOIL25JAN6500CE"};

// A closed leg as the engine stores it on `day`; its number spreads the legs over the window's days, both books,
// three accounts and five symbols (30 rows a day).
Trade closed_leg(int i, const std::string& day) {
  const int key = (i / 90) % 30;
  Trade t;
  t.id = "leg-" + std::to_string(i);
  t.app_type = "wendrel";
  t.account_key = ACCOUNTS[key % 3];
  t.broker = t.account_key.substr(0, t.account_key.find(':'));
  t.client_id = t.account_key.substr(t.account_key.find(':') + 1);
  t.mode = (key / 3) % 2 ? "live" : "paper";
  t.symbol = SYMBOLS[key / 6];
  t.exchange = "NFO";
  t.token = "43512";
  t.direction = i % 3 ? "buy" : "sell";
  t.quantity = 150;
  t.product_type = "MIS";
  t.status = "closed";
  t.entry_price = 101.35;
  t.exit_price = 95.0 + (i % 17);
  t.realized_pnl = order_pnl(t.direction, *t.entry_price, *t.exit_price, 150);
  t.sl_price = 81.35;
  t.target_price = 141.35;
  RuntimeControls c;
  c.sl = 20, c.target = 40, c.tsl = 5, c.tsl_step = 2, c.t2c = 10;
  t.runtime_controls = c.to_dict();
  t.opened_at = day + "T09:20:11.123";
  t.closed_at = day + "T10:41:09.456";
  t.last_exit_reason = "target";
  t.raw = Json::parse(R"({"underlying":"NIFTY","expiry":"2026-12-17","strike":24000,"option_type":"CE",
    "lot_size":75,"tick_size":0.05,"segment":"options","source":"wendrel_terminal_v1","qty_in_lots":false,
    "broker_lot_qty":0,"requested_order_type":"MARKET"})");
  return t;
}

TradeOrder fill_of(const Trade& t, int n) {
  TradeOrder o;
  o.id = t.id + "-o" + std::to_string(n);
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = "B" + o.id;
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.direction = n == 0 ? t.direction : (t.direction == "buy" ? "sell" : "buy");
  o.quantity = n == 0 ? 150 : 75;
  o.order_type = "MARKET";
  o.product_type = "MIS";
  o.purpose = n == 0 ? "entry" : "exit";
  o.status = "complete";
  o.filled_qty = o.quantity;
  o.avg_price = n == 0 ? *t.entry_price : *t.exit_price;
  o.placed_at = n == 0 ? t.opened_at : t.closed_at;
  o.executed_at = o.placed_at;
  return o;
}

// A ledger file in a folder of its own, filled inside one transaction (the engine commits each save).
struct BenchLedger {
  fs::path dir = fs::temp_directory_path() / ("bench_analytics_" + new_id());
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<AnalyticsStore> store;

  BenchLedger() {
    fs::create_directories(dir);
    open();
  }
  ~BenchLedger() {
    close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path file() const { return dir / "velmora.db"; }
  void open() {
    ledger = std::make_unique<Ledger>(file());
    store = std::make_unique<AnalyticsStore>(*ledger);
  }
  void close() {
    store.reset();
    ledger.reset();
  }
  template <typename Fill>
  void fill(Fill&& f) {
    std::lock_guard lock(ledger->write_lock());
    SQLite::Transaction tx(ledger->conn());
    f(*ledger);
    tx.commit();
  }
};

// 20,000 closed legs over the 90 days of the window.
void fill_window(Ledger& l) {
  for (int i = 0; i < 20'000; ++i) l.save_trade(seed_key(), closed_leg(i, shift_day(TODAY, -(i % 90))));
}

void BM_RollUp20kTrades(benchmark::State& state) {
  BenchLedger b;
  b.fill(fill_window);
  int rows = 0;
  for (auto _ : state) rows = b.store->roll_up("wendrel", DETAIL_RETENTION_DAYS, TODAY);
  state.counters["rows"] = rows;
}
BENCHMARK(BM_RollUp20kTrades)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Prune5kTrades15kOrders(benchmark::State& state) {
  // One template file; every iteration prunes a fresh copy of it.
  BenchLedger tmpl;
  tmpl.fill([](Ledger& l) {
    for (int i = 0; i < 5'000; ++i) {
      const auto t = closed_leg(i, shift_day(TODAY, -100 - (i % 60)));
      l.save_trade(seed_key(), t);
      for (int n = 0; n < 3; ++n) l.save_order(seed_key(), fill_of(t, n));
    }
  });
  tmpl.store->roll_up("wendrel", 200, TODAY);
  tmpl.close();
  BenchLedger work;
  int pruned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work.close();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work.file().string() + suffix);
    fs::copy_file(tmpl.file(), work.file());
    work.open();
    state.ResumeTiming();
    pruned = work.store->prune_detail("wendrel", DETAIL_RETENTION_DAYS, TODAY);
  }
  state.counters["pruned"] = pruned;
}
BENCHMARK(BM_Prune5kTrades15kOrders)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OneYearSummary(benchmark::State& state) {
  BenchLedger b;
  b.fill(fill_window);
  // The year before the window: rows rolled up long ago, their detail pruned.
  b.fill([](Ledger& l) {
    SQLite::Statement st(l.conn(),
                         "INSERT INTO analytics_daily (day, app_type, mode, account_key, symbol, trades, wins, "
                         "losses, pnl, gross_profit, gross_loss, best, worst, holding_minutes, long_trades, "
                         "long_wins, short_trades, short_wins, broker) "
                         "VALUES (?, 'wendrel', ?, ?, ?, 7, 4, 3, 900, 2100, 1200, 800, -600, 560, 5, 3, 2, 1, ?)");
    for (int d = 91; d <= 365; ++d) {
      for (int key = 0; key < 30; ++key) {
        st.bind(1, shift_day(TODAY, -d));
        st.bind(2, (key / 3) % 2 ? "live" : "paper");
        st.bind(3, ACCOUNTS[key % 3]);
        st.bind(4, SYMBOLS[key / 6]);
        st.bind(5, ACCOUNTS[key % 3].substr(0, ACCOUNTS[key % 3].find(':')));
        st.exec();
        st.reset();
      }
    }
  });
  StatFilter tool;
  tool.app_type = "wendrel";
  std::size_t points = 0;
  for (auto _ : state) {
    const auto s = build_summary(*b.store, {"wendrel"}, shift_day(TODAY, -365), TODAY, tool, TODAY);
    points = s.equity.size() + s.trades.size();
    benchmark::DoNotOptimize(s.metrics.sharpe_like);
  }
  state.counters["points+trades"] = static_cast<double>(points);
}
BENCHMARK(BM_OneYearSummary)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
