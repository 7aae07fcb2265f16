// The position watch and the fill reads beside it on a grown ledger. Eight live accounts each hold
// twenty contracts today (one open leg of 75 each, its stop parked at the broker), beside a history of
// closed legs of earlier days (each with its entry and exit) spread over the same accounts and
// contracts. BM_WatchRound runs one positions round of every account, as the watch's worker runs
// them (the broker agrees with the legs); BM_FillRead reads a resting entry at the broker that has
// filled 75 more, and stores the fill with the leg it changes. Both should cost the same at 30,000
// stored legs as with none. BM_RoundsBesideASlowBroker schedules every account's round as the pass does,
// one account's broker answering its positions in 4 s: the other seven accounts' rounds end as soon as
// with every broker quick.
#include "base/log.h"
#include "engine/book_check.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/fake_order_adapter.h"
#include "fakes/ledger_seed.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::engine;
namespace fs = std::filesystem;

namespace {

constexpr int ACCOUNTS = 8;
constexpr int CONTRACTS = 20;

std::string account(int i) { return "Dhan:11002233" + std::to_string(10 + i); }
std::string symbol(int c) { return "NIFTY99D31" + std::to_string(24000 + 50 * c) + "CE"; }
std::string token(int c) { return std::to_string(43000 + c); }

std::string day_at(int days_back, const char* time) {
  const auto t = system_now() - std::chrono::hours(24 * days_back);
  return ist_day_start(t).substr(0, 10) + "T" + time;
}

Trade leg(int a, int c, const std::string& status, const std::string& opened_at, const std::string& closed_at) {
  Trade t;
  t.id = new_id();
  t.app_type = "wendrel";
  t.account_key = account(a);
  t.broker = "Dhan";
  t.client_id = account(a).substr(5);
  t.mode = "live";
  t.symbol = symbol(c);
  t.exchange = "NFO";
  t.token = token(c);
  t.direction = "buy";
  t.quantity = 75;
  t.product_type = "MIS";
  t.status = status;
  t.opened_at = opened_at;
  t.closed_at = closed_at;
  RuntimeControls rc;
  rc.sl = 20, rc.target = 40;
  t.runtime_controls = rc.to_dict();
  t.raw = Json::parse(R"({"underlying":"NIFTY","expiry":"2099-12-31","strike":24000,"option_type":"CE",
    "lot_size":75,"tick_size":0.05,"segment":"options","qty_in_lots":false,"broker_lot_qty":0})");
  return t;
}

TradeOrder order(const Trade& t, const std::string& purpose, const std::string& status, std::int64_t quantity,
                 std::int64_t filled, const std::string& at) {
  TradeOrder o;
  o.id = new_id();
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = "4211" + o.id.substr(0, 8);
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.direction = purpose == "entry" ? "buy" : "sell";
  o.quantity = quantity;
  o.order_type = purpose == "stop_loss" ? "SL-M" : "LIMIT";
  o.product_type = "MIS";
  o.price = 100.0;
  o.purpose = purpose;
  o.status = status;
  o.filled_qty = filled;
  o.avg_price = filled > 0 ? 100.0 : 0.0;
  o.placed_at = at;
  o.executed_at = filled > 0 ? at : "";
  return o;
}

void store(Ledger& ledger, const Trade& t, const std::vector<TradeOrder>& orders) {
  for (const auto& o : orders) ledger.save_order(seed_key(), o);
  ledger.recompute_trade_state(seed_key(), t, orders);
}

// One seeded ledger per size of history, made once and copied for every run.
fs::path seeded(int history) {
  static std::map<int, fs::path> made;
  if (auto it = made.find(history); it != made.end()) return it->second;
  const fs::path dir = fs::temp_directory_path() / ("bench_watch_seed_" + new_id());
  fs::create_directories(dir);
  {
    Ledger ledger(dir / "velmora.db");
    std::lock_guard w(ledger.write_lock());
    Ledger::Transaction tx(ledger);
    for (int i = 0; i < history; ++i) {
      const int back = 1 + i / 400;  // 400 legs a day back through the history
      const std::string opened = day_at(back, "09:20:11.123");
      const std::string closed = day_at(back, "10:41:09.456");
      const Trade t = leg(i % ACCOUNTS, (i / ACCOUNTS) % CONTRACTS, "closed", opened, closed);
      store(ledger, t, {order(t, "entry", "complete", 75, 75, opened), order(t, "exit", "complete", 75, 75, closed)});
    }
    const std::string opened = day_at(0, "09:16:02.500");
    for (int a = 0; a < ACCOUNTS; ++a)
      for (int c = 0; c < CONTRACTS; ++c) {
        const Trade t = leg(a, c, "open", opened, "");
        store(ledger, t, {order(t, "entry", "complete", 75, 75, opened), order(t, "stop_loss", "open", 75, 0, opened)});
      }
    tx.commit();
  }
  {
    // Started on once, its open legs since confirmed by the broker's positions.
    Ledger ledger(dir / "velmora.db");
    { RuntimeEngine engine("wendrel", ledger); }
    for (const auto& t : ledger.trades({"wendrel", "live", {"open"}, {}, 5000}))
      ledger.update_trade(seed_key(), t.id, [](Trade& l) { l.raw.erase("position_verification"); });
  }
  made.emplace(history, dir / "velmora.db");
  return dir / "velmora.db";
}

// A copy of the seeded ledger, an engine over it and the eight accounts' brokers, each holding what
// the legs hold.
struct World {
  fs::path dir;
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<RuntimeEngine> engine;
  std::vector<std::shared_ptr<fakes::ScriptedAdapter>> brokers;
  std::vector<std::shared_ptr<AccountRuntime>> accounts;

  // `before_start` writes what the run needs beside the seed, before the engine reads the ledger.
  World(int history, const std::function<void(World&)>& before_start = {}) {
    dir = fs::temp_directory_path() / ("bench_watch_" + new_id());
    fs::create_directories(dir);
    ::setenv("VL_DATA_DIR", dir.c_str(), 1);
    fs::copy_file(seeded(history), dir / "velmora.db");
    ledger = std::make_unique<Ledger>(dir / "velmora.db");
    for (int a = 0; a < ACCOUNTS; ++a) {
      auto b = std::make_shared<fakes::ScriptedAdapter>();
      b->fill_at_once = false;
      std::vector<NetPosition> rows;
      for (int c = 0; c < CONTRACTS; ++c) rows.push_back({"NFO", token(c), symbol(c), "MIS", 75, 75});
      b->set_positions(rows);
      brokers.push_back(b);
    }
    if (before_start) before_start(*this);
    engine = std::make_unique<RuntimeEngine>("wendrel", *ledger);
    for (int a = 0; a < ACCOUNTS; ++a) {
      auto rt = std::make_shared<AccountRuntime>();
      rt->account_key = account(a);
      rt->broker = "Dhan";
      rt->client_id = account(a).substr(5);
      rt->live_adapter = brokers[a];
      engine->register_account(rt);
      accounts.push_back(rt);
    }
  }
  ~World() {
    engine.reset();
    ledger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

// One positions round of each of the eight accounts, one after another on one thread, as the watch's
// worker runs them: the broker's positions, the restored legs' verification, the legs' checks and the
// watch over the account's legs of the day.
static void BM_WatchRound(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  for (int a = 0; a < ACCOUNTS; ++a) w.engine->_verify_restored_positions(account(a));  // first reads
  for (auto _ : state)
    for (int a = 0; a < ACCOUNTS; ++a) w.engine->_verify_restored_positions(account(a));
  state.counters["accounts"] = ACCOUNTS;
  state.counters["contracts"] = ACCOUNTS * CONTRACTS;
  base::close_loggers();
}
BENCHMARK(BM_WatchRound)->Arg(0)->Arg(30'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A resting entry of the first account is read from its broker with 75 more filled each time: the
// order's fill and the leg's quantity are stored in one commit.
static void BM_FillRead(benchmark::State& state) {
  constexpr std::int64_t LOTS = 1'000'000;
  std::string broker_id;
  std::string trade_id;
  World w(static_cast<int>(state.range(0)), [&](World& world) {
    OrderRequest r;
    r.contract.exchange = "NFO";
    r.contract.token = token(CONTRACTS);
    r.contract.trading_symbol = symbol(CONTRACTS);
    r.direction = "buy";
    r.quantity = 75 * LOTS;
    r.order_type = "LIMIT";
    r.product_type = "MIS";
    r.price = 100.0;
    r.client_order_id = make_client_order_id();
    broker_id = *world.brokers[0]->place_order(r).broker_order_id;
    const std::string opened = day_at(0, "09:30:00.000");
    Trade t = leg(0, CONTRACTS, "opening", opened, "");
    t.quantity = 75 * LOTS;
    TradeOrder entry = order(t, "entry", "open", 75 * LOTS, 0, opened);
    entry.broker_order_id = broker_id;
    store(*world.ledger, t, {entry});
    trade_id = t.id;
  });
  auto& rt = *w.accounts[0];
  std::int64_t filled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    filled += 75;
    w.brokers[0]->fill(broker_id, 100.0, filled);
    TradeOrder entry;
    for (const auto& o : w.ledger->orders_for(trade_id)) entry = o;
    state.ResumeTiming();
    w.engine->refresh_order(rt, "live", entry, true);
  }
  if (w.ledger->get_trade(trade_id)->open_quantity != filled) state.SkipWithError("the fill did not reach the leg");
  base::close_loggers();
}
BENCHMARK(BM_FillRead)->Arg(0)->Arg(30'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every account's round scheduled as the one-second pass schedules it (each made due at once); the
// time until the rounds of the seven accounts whose brokers answer at once have ended. Arg 0: every
// broker quick; Arg 1: the first account's broker answers its positions in 4 s (its round, still running
// at the next schedule, is not posted again until it ends).
static void BM_RoundsBesideASlowBroker(benchmark::State& state) {
  constexpr auto SLOW = std::chrono::seconds(4);
  World w(0);
  const bool slow = state.range(0) != 0;
  if (slow) w.brokers[0]->set_on_positions([SLOW] { std::this_thread::sleep_for(SLOW); });
  auto& d = EngineAccess::d(*w.engine);
  auto running = [&](int a) {
    std::lock_guard g(d.accounts_mu);
    return d.verifying.count(account(a)) > 0;
  };
  for (int a = 1; a < ACCOUNTS; ++a) w.engine->_verify_restored_positions(account(a));  // first reads
  double worst = 0.0;
  for (auto _ : state) {
    for (int a = 0; a < ACCOUNTS; ++a) d.watch->read_soon(account(a));
    const auto t0 = std::chrono::steady_clock::now();
    w.engine->_schedule_position_verification();
    for (int a = 1; a < ACCOUNTS; ++a)
      while (running(a)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, s);
    state.SetIterationTime(s);
  }
  state.counters["worst_ms"] = worst * 1000.0;
  state.counters["slow_accounts"] = slow ? 1 : 0;
  while (running(0)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  base::close_loggers();
}
BENCHMARK(BM_RoundsBesideASlowBroker)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
