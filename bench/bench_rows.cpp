// The book rows a tool's screens rebuild every second: a 40-leg book (40 trades today, 20 open,
// 3 orders each) and a 500-trade day, through the tool runtime's row builders (one trade read, one
// batched order read, documents parsed only when their text changed). The naive read beside them is
// the baseline: `trades()` and one `orders_for` per trade, every document parsed on every call.
// The terminal's whole books refresh and the engine's open-leg list (what the Automation view reads
// every second) run on a day of 500 trades with 50 of them open, and on 100 open legs. The books
// refreshes run twice in one run: the lists read from the ledger (last argument 0, as before the
// engine kept its legs in memory) and from the engine's working set (1, what the screens use).
#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"
#include "marketdata/feed_service.h"
#include "runtime/tool_rows.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::engine;
namespace fs = std::filesystem;

namespace {

Trade typical_leg(int i, bool open) {
  Trade t;
  t.id = new_id();
  t.app_type = "wendrel";
  t.account_key = i % 2 ? "Dhan:1100223344" : "Dhan:2200334455";
  t.broker = "Dhan";
  t.client_id = i % 2 ? "1100223344" : "2200334455";
  t.mode = "paper";
  t.token = std::to_string(43'000 + i % 40);
  t.symbol = "NIFTY26D29" + t.token + "CE";
  t.exchange = "NFO";
  t.direction = i % 3 ? "buy" : "sell";
  t.quantity = 150;
  t.product_type = "MIS";
  t.status = open ? "open" : "closed";
  t.open_quantity = open ? 150 : 0;
  t.entry_price = 101.35;
  if (!open) t.exit_price = 112.4;
  t.realized_pnl = open ? 0.0 : 1657.5;
  t.sl_price = 81.35;
  t.target_price = 141.35;
  RuntimeControls c;
  c.sl = 20, c.target = 40, c.tsl = 5, c.tsl_step = 2, c.t2c = 10;
  t.runtime_controls = c.to_dict();
  t.global_state["lockTrail"] = LockTrailState{true, 1200.0, 600.0}.to_dict();
  const std::string day = ist_day_start().substr(0, 11);
  t.opened_at = day + "09:" + std::to_string(10 + i % 50) + ":11.123";
  t.closed_at = open ? "" : day + "10:41:09.456";
  t.raw = Json::parse(R"({"underlying":"NIFTY","expiry":"2026-12-29","strike":24000,"option_type":"CE",
    "lot_size":75,"tick_size":0.05,"segment":"options","source":"wendrel_terminal_v1","qty_in_lots":false,
    "broker_lot_qty":0,"requested_order_type":"MARKET"})");
  return t;
}

TradeOrder typical_order(const Trade& t, int n) {
  TradeOrder o;
  o.id = new_id();
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = "PAPER_" + o.id.substr(0, 12);
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.quantity = 150;
  o.order_type = n == 0 ? "MARKET" : "SL";
  o.product_type = "MIS";
  const bool open = t.status == "open";
  o.purpose = n == 0 ? "entry" : open ? (n == 1 ? "stop_loss" : "target") : (n == 1 ? "partial_exit" : "exit");
  o.direction = n == 0 ? t.direction : (t.direction == "buy" ? "sell" : "buy");
  o.status = n == 0 || !open ? "complete" : "open";
  o.filled_qty = o.status == "complete" ? (n == 0 ? 150 : 75) : 0;
  o.avg_price = n == 0 ? 101.35 : 112.4;
  o.placed_at = t.opened_at.substr(0, 20) + std::to_string(100 + n);
  o.executed_at = o.status == "complete" ? o.placed_at : "";
  o.raw = Json{{"reason", n == 2 && !open ? "MANUAL_EXIT" : ""}, {"requested_price", 101.35}};
  return o;
}

struct Book {
  fs::path dir = fs::temp_directory_path() / ("bench_rows_" + new_id());
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<RuntimeEngine> engine;
  std::shared_ptr<marketdata::FeedService> feed = std::make_shared<marketdata::FeedService>("Dhan");
  std::unique_ptr<runtime::ToolRows> rows;
  std::vector<Trade> open_legs;

  explicit Book(int trades) : Book(trades, trades / 2) {}
  // The first `open` legs are open, the rest closed.
  Book(int trades, int open) {
    fs::create_directories(dir);
    ledger = std::make_unique<Ledger>(dir / "velmora.db");
    engine = std::make_unique<RuntimeEngine>("wendrel", *ledger);
    for (const char* key : {"Dhan:1100223344", "Dhan:2200334455"}) {
      auto rt = std::make_shared<AccountRuntime>();
      rt->account_key = key;
      rt->broker = "Dhan";
      rt->client_id = std::string(key).substr(5);
      rt->feed = feed;
      engine->register_account(rt);
    }
    for (int i = 0; i < 40; ++i) {
      marketdata::Tick t;
      t.exchange = "NFO";
      t.token = std::to_string(43'000 + i);
      t.ltp = 104.5;
      t.ts = marketdata::epoch_now();
      feed->ingest(t);
    }
    for (int i = 0; i < trades; ++i) {
      Trade t = typical_leg(i, i < open);
      ledger->save_trade(seed_key(), t);
      for (int n = 0; n < 3; ++n) ledger->save_order(seed_key(), typical_order(t, n));
      if (t.status == "open") open_legs.push_back(t);
    }
    runtime::ToolAccess access{*engine, [] { return nullptr; }, [] { return std::vector<std::string>{}; },
                               [] { return std::string("paper"); }};
    rows = std::make_unique<runtime::ToolRows>(access);
  }
  ~Book() {
    rows.reset();
    engine.reset();
    ledger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_AdjustmentRows(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(book.rows->adjustment_rows());
}
BENCHMARK(BM_AdjustmentRows)->Arg(40)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_PositionRows(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(book.rows->position_rows());
}
BENCHMARK(BM_PositionRows)->Arg(40)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_BookRows(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(book.rows->book_rows());
}
BENCHMARK(BM_BookRows)->Arg(40)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_OrderRows(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(book.rows->order_rows());
}
BENCHMARK(BM_OrderRows)->Arg(40)->Arg(500)->Unit(benchmark::kMicrosecond);

// What the terminal's page repaints once a second: three row lists and three figure lists.
void BM_BooksRefresh(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto adjustments = book.rows->adjustment_rows();
    auto positions = book.rows->position_rows();
    auto book_rows = book.rows->book_rows();
    benchmark::DoNotOptimize(book.rows->unrealized_figures(&adjustments));
    benchmark::DoNotOptimize(book.rows->realized_figures(&positions));
    benchmark::DoNotOptimize(book.rows->total_pnl_figures(&positions));
    benchmark::DoNotOptimize(book_rows);
  }
}
BENCHMARK(BM_BooksRefresh)->Arg(40)->Arg(500)->Unit(benchmark::kMicrosecond);

runtime::ToolRows::Source source_of(const benchmark::State& state) {
  return state.range(2) == 1 ? runtime::ToolRows::Source::working_set : runtime::ToolRows::Source::ledger;
}

// The terminal's books refresh on a trading day: the adjustments, positions and orders rows with
// their figures. Arguments: trades today, of which open, where the legs are read.
void BM_TerminalBooksRefresh(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  book.rows->set_source(source_of(state));
  for (auto _ : state) {
    auto adjustments = book.rows->adjustment_rows();
    auto positions = book.rows->position_rows();
    auto orders = book.rows->order_rows();
    benchmark::DoNotOptimize(book.rows->unrealized_figures(&adjustments));
    benchmark::DoNotOptimize(book.rows->realized_figures(&positions));
    benchmark::DoNotOptimize(book.rows->total_pnl_figures(&positions));
    benchmark::DoNotOptimize(orders);
  }
}
BENCHMARK(BM_TerminalBooksRefresh)
    ->Args({500, 50, 0})
    ->Args({500, 50, 1})
    ->Args({100, 100, 0})
    ->Args({100, 100, 1})
    ->Unit(benchmark::kMicrosecond);

// The same three lists from one read of the day's legs and their orders.
void BM_TerminalBooksRefreshOneRead(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  book.rows->set_source(source_of(state));
  for (auto _ : state) {
    auto lists = book.rows->books_rows();
    benchmark::DoNotOptimize(book.rows->unrealized_figures(&lists.adjustments));
    benchmark::DoNotOptimize(book.rows->realized_figures(&lists.positions));
    benchmark::DoNotOptimize(book.rows->total_pnl_figures(&lists.positions));
    benchmark::DoNotOptimize(lists);
  }
}
BENCHMARK(BM_TerminalBooksRefreshOneRead)
    ->Args({500, 50, 0})
    ->Args({500, 50, 1})
    ->Args({100, 100, 0})
    ->Args({100, 100, 1})
    ->Unit(benchmark::kMicrosecond);

// The engine's list of a book's open legs with each one's entry fill. Arguments: trades, of which open.
void BM_ListOpenLegs(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (book.engine->list_open_legs("paper").size() != static_cast<std::size_t>(state.range(1))) {
    state.SkipWithError("the open legs were not listed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(book.engine->list_open_legs("paper"));
}
BENCHMARK(BM_ListOpenLegs)->Args({500, 50})->Args({100, 100})->Unit(benchmark::kMicrosecond);

// Baseline of the list above: the open legs, then one `orders_for` per leg.
void BM_NaiveOpenLegsRead(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& t : book.ledger->open_trades("wendrel", std::string("paper")))
      n += book.ledger->orders_for(t.id).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_NaiveOpenLegsRead)->Args({500, 50})->Args({100, 100})->Unit(benchmark::kMicrosecond);

// The worst second: the engine's pass has just saved every open leg, so all their documents are
// parsed again.
void BM_BookRowsAfterOpenLegsSaved(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    peak += 1.0;
    for (auto& t : book.open_legs) {
      t.peak_profit = peak;
      book.ledger->save_trade(seed_key(), t);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(book.rows->book_rows());
  }
}
BENCHMARK(BM_BookRowsAfterOpenLegsSaved)->Arg(40)->Arg(500)->Unit(benchmark::kMicrosecond);

// Baseline: the same reads done naively, a query per trade and every document parsed every time.
void BM_NaiveBookRead(benchmark::State& state) {
  Book book(static_cast<int>(state.range(0)));
  Ledger::TradeQuery q{
      "wendrel", "paper", {"open", "opening", "closed", "rejected", "cancelled"}, ist_day_start(), 500};
  for (auto _ : state) {
    auto trades = book.ledger->trades(q);
    std::size_t n = 0;
    for (const auto& t : trades) n += book.ledger->orders_for(t.id).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_NaiveBookRead)->Arg(40)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
