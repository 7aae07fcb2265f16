// One-second pass duration with 0, 50 and 500 open legs beside 5,000 legs closed today, in the
// paper and in the live book (brokers answering at once), and with a stop parked at the broker for
// each of 500 live legs (their status reads run on the status pool). Goal: under 20 ms with 500
// open legs.
#include "engine_bench_world.h"

#include "engine/ledger.h"
#include "fakes/ledger_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using namespace bench_world;

namespace {

constexpr int CLOSED_TODAY = 5000;

engine::Trade leg_row(const World& w, const std::string& book, bool open, int i) {
  const auto now = std::chrono::system_clock::now() - std::chrono::milliseconds(i);
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = "wendrel";
  t.account_key = w.keys.at(0);
  t.broker = "Dhan";
  t.client_id = "C0";
  t.mode = book;
  t.symbol = "NIFTY26D29111CE";
  t.exchange = "NFO";
  t.token = "111";
  t.direction = "buy";
  t.quantity = 75;
  t.product_type = "MIS";
  t.status = open ? "open" : "closed";
  t.open_quantity = open ? 75 : 0;
  t.entry_price = 100.0;
  if (!open) {
    t.exit_price = 105.0;
    t.realized_pnl = 375.0;
    t.closed_at = engine::iso_local(now);
  }
  t.opened_at = engine::iso_local(now);
  t.raw["underlying"] = "NIFTY";
  t.raw["expiry"] = "2099-12-31";
  t.raw["strike"] = 24000;
  t.raw["option_type"] = "CE";
  t.raw["lot_size"] = 75;
  return t;
}

engine::TradeOrder order_row(const engine::Trade& t, const std::string& purpose, int i) {
  engine::TradeOrder o;
  o.id = engine::new_id();
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = (t.mode == "paper" ? "PAPER_" : "B") + std::to_string(i) + purpose;
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.direction = purpose == "entry" ? "buy" : "sell";
  o.quantity = 75;
  o.order_type = "LIMIT";
  o.product_type = "MIS";
  o.price = purpose == "entry" ? 100.0 : 105.0;
  o.purpose = purpose;
  o.status = "complete";
  o.filled_qty = 75;
  o.avg_price = o.price;
  o.placed_at = t.opened_at;
  o.executed_at = t.opened_at;
  return o;
}

// With `parked`, every open live leg also has a stop resting at its broker, read by the pass.
void fill_ledger(World& w, const std::string& book, int open, bool parked) {
  w.brokers.at(0)->fill_at_once = false;
  SQLite::Transaction tx(w.ledger->conn());
  for (int i = 0; i < CLOSED_TODAY + open; ++i) {
    const bool is_open = i < open;
    const auto t = leg_row(w, book, is_open, i);
    w.ledger->save_trade(seed_key(), t);
    w.ledger->save_order(seed_key(), order_row(t, "entry", i));
    if (!is_open) w.ledger->save_order(seed_key(), order_row(t, "exit", i));
    if (is_open && parked) {
      engine::OrderRequest r;
      r.contract = option("111");
      r.direction = "sell";
      r.quantity = 75;
      r.order_type = "SL";
      r.price = 79.0;
      r.trigger_price = 80.0;
      auto stop = order_row(t, "stop_loss", i);
      stop.broker_order_id = w.brokers.at(0)->place_order(r).broker_order_id;
      stop.order_type = "SL";
      stop.price = 79.0;
      stop.trigger_price = 80.0;
      stop.status = "open";
      stop.filled_qty = 0;
      stop.avg_price = 0.0;
      w.ledger->save_order(seed_key(), stop);
    }
  }
  tx.commit();
}

}  // namespace

static void BM_Pass(benchmark::State& state) {
  const int open = static_cast<int>(state.range(0));
  const std::string book = state.range(1) ? "live" : "paper";
  const bool parked = state.range(2) != 0;
  World w(1);
  fill_ledger(w, book, open, parked);
  w.restart();  // the rows were written beside the engine: it starts over them
  w.engine->tick();  // the first pass of a day settles, subscribes every leg and samples
  for (auto _ : state) {
    // Each measured pass reads every parked stop, as the pass does once their last read is
    // ORDER_REFRESH_MIN_S old.
    if (parked) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    w.tick(100.0);
    const auto t0 = std::chrono::steady_clock::now();
    w.engine->tick();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["open_legs"] = open;
  state.counters["closed_today"] = CLOSED_TODAY;
  state.SetLabel(book + (parked ? ", a parked stop per leg" : ""));
}
BENCHMARK(BM_Pass)
    ->ArgsProduct({{0, 50, 500}, {0, 1}, {0}})
    ->Args({500, 1, 1})
    ->ArgNames({"open", "live", "parked"})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
