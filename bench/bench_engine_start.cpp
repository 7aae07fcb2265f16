// An engine's start over a ledger with a long history: the ledger opened, the engine built over it
// and its account registered, as a tool's start does. The ledger holds the day's open legs (300)
// and legs closed today (200) beside a growing history of legs closed on earlier days, each leg with
// its entry order and a closed one with its exit: the start should take about the same time at
// 1,000 stored legs as at 30,000. Each start runs on a fresh copy of the seeded file. A second case
// starts one or eight accounts over a grown day of many accounts.
#include "base/log.h"
#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "engine/runtime_engine.h"
#include "fakes/fake_order_adapter.h"
#include "fakes/ledger_seed.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <string>

using namespace velmora;
using namespace velmora::engine;
namespace fs = std::filesystem;

namespace {

constexpr int OPEN_TODAY = 300;
constexpr int CLOSED_TODAY = 200;
const std::string ACCOUNT = "Dhan:1100223344";

std::string day_at(int days_back, const char* time) {
  const auto t = system_now() - std::chrono::hours(24 * days_back);
  return ist_day_start(t).substr(0, 10) + "T" + time;
}

Trade leg(const std::string& id, bool closed, const std::string& opened_at, const std::string& closed_at) {
  Trade t;
  t.id = id;
  t.app_type = "wendrel";
  t.account_key = ACCOUNT;
  t.broker = "Dhan";
  t.client_id = "1100223344";
  t.mode = "live";
  t.symbol = "NIFTY99D3124000CE";
  t.exchange = "NFO";
  t.token = "43512";
  t.direction = "buy";
  t.quantity = 75;
  t.product_type = "MIS";
  t.status = closed ? "closed" : "open";
  t.open_quantity = closed ? 0 : 75;
  t.entry_price = 101.35;
  if (closed) t.exit_price = 112.4;
  t.realized_pnl = closed ? 828.75 : 0.0;
  t.sl_price = 81.35;
  t.target_price = 141.35;
  RuntimeControls c;
  c.sl = 20, c.target = 40, c.tsl = 5, c.tsl_step = 2;
  t.runtime_controls = c.to_dict();
  t.opened_at = opened_at;
  t.closed_at = closed_at;
  t.raw = Json::parse(R"({"underlying":"NIFTY","expiry":"2099-12-31","strike":24000,"option_type":"CE",
    "lot_size":75,"tick_size":0.05,"segment":"options","source":"wendrel_terminal_v1","qty_in_lots":false,
    "broker_lot_qty":0,"requested_order_type":"MARKET"})");
  return t;
}

TradeOrder order(const Trade& t, const std::string& purpose, const std::string& at, double price) {
  TradeOrder o;
  o.id = new_id();
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = "4211" + o.id.substr(0, 8);
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.direction = purpose == "entry" ? "buy" : "sell";
  o.quantity = 75;
  o.order_type = "LIMIT";
  o.product_type = "MIS";
  o.price = price;
  o.purpose = purpose;
  o.status = "complete";
  o.filled_qty = 75;
  o.avg_price = price;
  o.placed_at = at;
  o.executed_at = at;
  return o;
}

// One seeded ledger per size, made once and copied for every start.
fs::path seeded(int total) {
  static std::map<int, fs::path> made;
  if (auto it = made.find(total); it != made.end()) return it->second;
  const fs::path dir = fs::temp_directory_path() / ("bench_start_seed_" + new_id());
  fs::create_directories(dir);
  {
    Ledger ledger(dir / "velmora.db");
    std::lock_guard w(ledger.write_lock());
    Ledger::Transaction tx(ledger);
    for (int i = 0; i < total; ++i) {
      const bool open = i >= total - OPEN_TODAY;
      const bool today = i >= total - OPEN_TODAY - CLOSED_TODAY;
      const int back = today ? 0 : 1 + (total - i) / 40;  // 40 legs a day back through the history
      const std::string opened = day_at(back, "09:20:11.123");
      const std::string closed = open ? "" : day_at(back, "10:41:09.456");
      Trade t = leg(new_id(), !open, opened, closed);
      std::vector<TradeOrder> orders{order(t, "entry", opened, 101.35)};
      if (!open) orders.push_back(order(t, "exit", closed, 112.4));
      for (const auto& o : orders) ledger.save_order(seed_key(), o);
      ledger.recompute_trade_state(seed_key(), t, orders);  // stored as its orders make it
    }
    tx.commit();
  }
  {
    // Started on once, as a ledger of a program that ran before (what a start sets up once is set
    // up), its open legs since confirmed by the broker's positions.
    Ledger ledger(dir / "velmora.db");
    { RuntimeEngine engine("wendrel", ledger); }
    for (const auto& t : ledger.trades({"wendrel", "live", {"open"}, {}, 5000}))
      ledger.update_trade(seed_key(), t.id, [](Trade& l) { l.raw.erase("position_verification"); });
  }
  made.emplace(total, dir / "velmora.db");
  return dir / "velmora.db";
}

}  // namespace

static void BM_EngineStart(benchmark::State& state) {
  const fs::path seed = seeded(static_cast<int>(state.range(0)));
  const fs::path dir = fs::temp_directory_path() / ("bench_start_" + new_id());
  ::setenv("VL_DATA_DIR", dir.c_str(), 1);
  std::size_t open_held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(seed, dir / "velmora.db");
    state.ResumeTiming();
    auto ledger = std::make_unique<Ledger>(dir / "velmora.db");
    auto engine = std::make_unique<RuntimeEngine>("wendrel", *ledger);
    auto rt = std::make_shared<AccountRuntime>();
    rt->account_key = ACCOUNT;
    rt->broker = "Dhan";
    rt->client_id = "1100223344";
    rt->live_adapter = std::make_shared<fakes::ScriptedAdapter>();
    engine->register_account(rt);
    state.PauseTiming();
    open_held = ledger->trades({"wendrel", "live", {"open"}, {}, 5000}).size();
    engine.reset();
    ledger.reset();
    state.ResumeTiming();
  }
  state.counters["open_legs"] = static_cast<double>(open_held);
  std::error_code ec;
  fs::remove_all(dir, ec);
  base::close_loggers();
}
BENCHMARK(BM_EngineStart)
    ->Arg(1'000)
    ->Arg(3'000)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

namespace {

// A grown day of many accounts: 4,000 legs of today spread over 8 accounts, 700 of them open.
constexpr int DAY_LEGS = 4'000;
constexpr int DAY_OPEN = 700;
constexpr int DAY_ACCOUNTS = 8;

std::string account_of(int i) { return "Dhan:11002233" + std::to_string(40 + i % DAY_ACCOUNTS); }

fs::path seeded_day() {
  static fs::path made;
  if (!made.empty()) return made;
  const fs::path dir = fs::temp_directory_path() / ("bench_start_day_" + new_id());
  fs::create_directories(dir);
  {
    Ledger ledger(dir / "velmora.db");
    std::lock_guard w(ledger.write_lock());
    Ledger::Transaction tx(ledger);
    for (int i = 0; i < DAY_LEGS; ++i) {
      const bool open = i >= DAY_LEGS - DAY_OPEN;
      const std::string opened = day_at(0, "09:20:11.123");
      Trade t = leg(new_id(), !open, opened, open ? "" : day_at(0, "10:41:09.456"));
      t.account_key = account_of(i);
      t.client_id = t.account_key.substr(5);
      std::vector<TradeOrder> orders{order(t, "entry", opened, 101.35)};
      if (!open) orders.push_back(order(t, "exit", t.closed_at, 112.4));
      for (const auto& o : orders) ledger.save_order(seed_key(), o);
      ledger.recompute_trade_state(seed_key(), t, orders);
    }
    tx.commit();
  }
  {
    Ledger ledger(dir / "velmora.db");
    { RuntimeEngine engine("wendrel", ledger); }
    for (const auto& t : ledger.trades({"wendrel", "live", {"open"}, {}, 5000}))
      ledger.update_trade(seed_key(), t.id, [](Trade& l) { l.raw.erase("position_verification"); });
  }
  made = dir / "velmora.db";
  return made;
}

}  // namespace

// A start over a grown day with the given number of its accounts registered: the day is read once,
// so eight accounts start within 1.5x of one.
static void BM_EngineStartAccounts(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  const fs::path seed = seeded_day();
  const fs::path dir = fs::temp_directory_path() / ("bench_start_" + new_id());
  ::setenv("VL_DATA_DIR", dir.c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(seed, dir / "velmora.db");
    state.ResumeTiming();
    auto ledger = std::make_unique<Ledger>(dir / "velmora.db");
    auto engine = std::make_unique<RuntimeEngine>("wendrel", *ledger);
    for (int i = 0; i < accounts; ++i) {
      auto rt = std::make_shared<AccountRuntime>();
      rt->account_key = account_of(i);
      rt->broker = "Dhan";
      rt->client_id = rt->account_key.substr(5);
      rt->live_adapter = std::make_shared<fakes::ScriptedAdapter>();
      engine->register_account(rt);
    }
    state.PauseTiming();
    engine.reset();
    ledger.reset();
    state.ResumeTiming();
  }
  state.counters["accounts"] = accounts;
  std::error_code ec;
  fs::remove_all(dir, ec);
  base::close_loggers();
}
BENCHMARK(BM_EngineStartAccounts)->Arg(1)->Arg(DAY_ACCOUNTS)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
