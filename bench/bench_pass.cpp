// One-second pass duration with 0, 50 and 500 open legs beside 5,000 legs closed today, in the
// paper and in the live book (brokers answering at once), and with a stop parked at the broker for
// each of 500 live legs (their status reads run on the status pool). The risk-set cases give every
// open leg a stop, a target or a trailing stop over ten contracts whose prices move each second:
// every pass prices each leg's P&L, trails stops, and some legs cross and exit; the P&L it priced
// is written off the pass by the engine's P&L writer (`pnl_commit_ms`: from the pass's end to that
// commit's publication). With `parked`, every leg's trailing stop rests at the broker ("Order
// Placing in Terminal" SL), the prices rise so the stops trail, and the broker answers each move
// after 20 ms: the moves go to the legs' workers, never on the pass. Goals: under 5 ms with 500
// open legs, under 0.5 ms with none open.
#include "engine_bench_world.h"

#include "engine/ledger.h"
#include "engine/ledger_commits.h"
#include "engine/risk_lane.h"
#include "fakes/ledger_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <functional>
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
// `shape` rewrites each open leg before it is written.
void fill_ledger(World& w, const std::string& book, int open, bool parked,
                 const std::function<void(engine::Trade&, int)>& shape = {}) {
  w.brokers.at(0)->fill_at_once = false;
  std::lock_guard lock(w.ledger->write_lock());
  SQLite::Transaction tx(w.ledger->conn());
  for (int i = 0; i < CLOSED_TODAY + open; ++i) {
    const bool is_open = i < open;
    auto t = leg_row(w, book, is_open, i);
    if (is_open && shape) shape(t, i);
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

// The risk-set cases spread their legs over ten strikes of one expiry.
constexpr int CONTRACTS = 10;

marketdata::Contract contract_of(int j) {
  auto c = option(std::to_string(111 + j));
  c.strike = 24000 + 50 * j;
  return c;
}

// A user's mix, by groups of ten legs: a wide stop and target in points; a stop that trails from a
// point of profit; a stop and target in percent; a tight stop the falling prices cross during the
// run (0.5 to 3.5 points below the entry).
void give_risk_set(engine::Trade& t, int i) {
  const auto c = contract_of(i % CONTRACTS);
  t.token = c.token;
  t.symbol = c.trading_symbol;
  t.raw["strike"] = c.strike;
  engine::RuntimeControls rc;
  switch ((i / CONTRACTS) % 4) {
    case 0:
      rc.sl = 20;
      rc.target = 20;
      break;
    case 1:
      rc.sl = 15;
      rc.tsl = 1;
      rc.tsl_step = 0.5;
      break;
    case 2:
      rc.sl = 10;
      rc.sl_unit = "percent";
      rc.target = 25;
      rc.target_unit = "percent";
      break;
    default:
      rc.sl = 0.5 + 0.25 * ((i / (CONTRACTS * 4)) % 13);
      break;
  }
  t.runtime_controls = rc.to_dict();
}

// A trailing stop on every leg, moved half a point for each point of profit.
void give_trailing_stop(engine::Trade& t, int i) {
  give_risk_set(t, i);
  engine::RuntimeControls rc;
  rc.sl = 15;
  rc.tsl = 1;
  rc.tsl_step = 0.5;
  t.runtime_controls = rc.to_dict();
}

// Second k's price of contract j: swinging 1.5 points around a drift of 0.12 points a second down.
double price_at(int k, int j) { return 100.0 + 1.5 * std::sin(0.6 * k + j) - 0.12 * k; }
// The same rising 0.6 points a second: every leg's trailing stop moves every other second.
double rising_price_at(int k, int j) { return 100.0 + 0.6 * k + 0.01 * j; }

// The book's open rows, checked against the broker's positions or not.
std::vector<engine::Trade> open_rows(World& w, const std::string& book) {
  engine::Ledger::TradeQuery q;
  q.app_type = "wendrel";
  q.mode = book;
  q.statuses = {"open"};
  q.limit = 5000;
  return w.ledger->trades(q);
}

void tick_contracts(World& w, int k, bool rising = false) {
  for (int j = 0; j < CONTRACTS; ++j) {
    marketdata::Tick t;
    t.exchange = "NFO";
    t.token = contract_of(j).token;
    t.ltp = rising ? rising_price_at(k, j) : price_at(k, j);
    t.ts = marketdata::epoch_now();
    w.feed->ingest(t);
  }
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

// The pass over legs with risk sets, a second apart so each pass is due to write every leg's P&L.
static void BM_PassRiskSets(benchmark::State& state) {
  const int open = static_cast<int>(state.range(0));
  const std::string book = state.range(1) ? "live" : "paper";
  const bool parked = state.range(2) != 0;
  World w(1);
  std::vector<marketdata::Contract> contracts;
  for (int j = 0; j < CONTRACTS; ++j) contracts.push_back(contract_of(j));
  w.master = std::make_shared<marketdata::ContractMaster>("Dhan", contracts);
  fill_ledger(w, book, open, parked, parked ? give_trailing_stop : give_risk_set);
  w.brokers.at(0)->modify_ms = parked ? 20 : 0;
  w.brokers.at(0)->fill_at_once = true;  // a crossing leg's exit fills at once
  if (book == "live") {
    // The broker holds the positions, so the restored legs verify and are watched.
    std::vector<engine::NetPosition> held;
    for (int j = 0; j < CONTRACTS; ++j) {
      const auto c = contract_of(j);
      const std::int64_t qty = 75 * ((open - j + CONTRACTS - 1) / CONTRACTS);
      if (qty > 0) held.push_back({"NFO", c.token, c.trading_symbol, "MIS", qty, qty});
    }
    w.brokers.at(0)->set_positions(held);
  }
  w.restart();
  if (parked) w.engine->update_settings([](engine::AppSettings& s) { s.order_placing_in_terminal = "SL"; });
  int k = 0;
  tick_contracts(w, k, parked);
  w.engine->tick();  // the first pass of a day settles, subscribes every leg and starts the verification
  auto unverified = [&] {
    const auto legs = open_rows(w, book);
    return std::count_if(legs.begin(), legs.end(), [](const engine::Trade& t) { return t.verification_pending(); });
  };
  for (int waited = 0; waited < 200 && unverified() > 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One pass takes the verified legs in (their prices held, their first peaks stored), as the pass
  // after a restart's verification does once; the measured passes are the ones of every second.
  w.engine->tick();
  const auto open_at_start = open_rows(w, book).size();
  const auto unverified_at_start = unverified();
  auto& lane = w.engine->lane();
  // When a commit of many legs (the pass's P&L) was published.
  std::mutex commit_mu;
  std::condition_variable commit_cv;
  std::chrono::steady_clock::time_point pnl_committed{};
  const int listener = engine::add_commit_listener(*w.ledger, [&](const std::vector<engine::LedgerChange>& changes) {
    const auto legs = std::count_if(changes.begin(), changes.end(), [](const engine::LedgerChange& c) {
      return c.kind == engine::LedgerChange::Kind::trade;
    });
    if (legs < 10) return;
    std::lock_guard g(commit_mu);
    pnl_committed = std::chrono::steady_clock::now();
    commit_cv.notify_all();
  });
  auto last_pass = std::chrono::steady_clock::now();
  double lane_s = 0;
  double commit_s = 0;
  int commits = 0;
  for (auto _ : state) {
    tick_contracts(w, ++k, parked);
    // The lane's evaluations of the new prices settle first: the figure is the pass's own.
    const auto ticked = std::chrono::steady_clock::now();
    while (lane.evaluated() + lane.coalesced() < lane.submitted() &&
           std::chrono::steady_clock::now() - ticked < std::chrono::milliseconds(900))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    lane_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - ticked).count();
    // A second after the last pass's P&L write, so every leg's is due again.
    std::this_thread::sleep_until(last_pass + std::chrono::milliseconds(1000));
    const auto t0 = std::chrono::steady_clock::now();
    w.engine->tick();
    last_pass = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(last_pass - t0).count());
    std::unique_lock lk(commit_mu);
    if (commit_cv.wait_for(lk, std::chrono::milliseconds(900), [&] { return pnl_committed > last_pass; })) {
      commit_s += std::chrono::duration<double>(pnl_committed - last_pass).count();
      ++commits;
    }
  }
  engine::remove_commit_listener(*w.ledger, listener);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // exits under way land
  state.counters["open_legs"] = open;
  state.counters["lane_ms_per_tick"] = lane_s * 1000.0 / static_cast<double>(state.iterations());
  state.counters["pnl_commit_ms"] = commits ? commit_s * 1000.0 / commits : -1.0;
  state.counters["open_at_first_pass"] = static_cast<double>(open_at_start);
  state.counters["open_after_run"] = static_cast<double>(open_rows(w, book).size());
  state.counters["unverified"] = static_cast<double>(unverified_at_start);
  state.counters["closed_today"] = CLOSED_TODAY;
  state.counters["modifies"] = static_cast<double>(w.brokers.at(0)->count("modify"));
  state.SetLabel(book + (parked ? ", trailing stops parked at the broker, prices rising" : ", risk sets, prices moving"));
}
BENCHMARK(BM_PassRiskSets)
    ->ArgsProduct({{50, 500}, {0, 1}, {0}})
    ->Args({500, 1, 1})
    ->ArgNames({"open", "live", "parked"})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
