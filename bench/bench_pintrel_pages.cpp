// The scalper's trade book and option chain pages over a real paper PintrelService, offscreen:
// - a book refresh of 500 rows (50 open) with unchanged keys and one price moved, its `book_rows`
//   read included, reporting the cells written; against the baseline that writes every cell;
// - a book rebuild when a new leg appears (the rows already read);
// - a chain refresh of 41 rows (82 premiums); a same-count window move of 41 rows against a full
//   rebuild of the grid;
// - one window tick with both pages open (book refresh, chain set/amount/refresh).
// Run offscreen: QT_QPA_PLATFORM=offscreen build/bin/bench_pintrel_pages
#include "base/activity_log.h"
#include "base/secret_store.h"
#include "brokers/session_store.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/fake_protector.h"
#include "fakes/ledger_seed.h"
#include "marketdata/chain_fixture.h"
#include "marketdata/feed_service.h"
#include "marketdata/market_data_hub.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"
#include "ui/pintrel/book_panel.h"
#include "ui/pintrel/chain_panel.h"

#include <QApplication>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::engine;
namespace fs = std::filesystem;

namespace {

const char* const KEYS[] = {"Dhan:1100223344", "Dhan:2200334455"};
constexpr double SPOT = 26'000;

Trade leg(int i, bool open) {
  Trade t;
  t.id = new_id();
  t.app_type = "pintrel";
  t.account_key = KEYS[i % 2];
  t.broker = "Dhan";
  t.client_id = std::string(KEYS[i % 2]).substr(5);
  t.mode = "paper";
  const int strike = 25'000 + 50 * (i % 40);
  t.token = "c" + std::to_string(strike);
  t.symbol = "NIFTY-" + t.token;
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
  c.sl = 20, c.target = 40;
  t.runtime_controls = c.to_dict();
  // Within the last hour, so every leg belongs to today's book.
  const auto now = std::chrono::system_clock::now();
  t.opened_at = iso_local(now - std::chrono::seconds(3600 - i));
  t.closed_at = open ? "" : iso_local(now - std::chrono::seconds(60));
  t.last_exit_reason = open ? "" : "MANUAL_EXIT";
  t.raw = Json{{"underlying", "NIFTY"}, {"expiry", "2027-01-28"}, {"strike", strike}, {"option_type", "CE"},
               {"lot_size", 75},        {"tick_size", 0.05},      {"segment", "options"}};
  return t;
}

TradeOrder entry_order(const Trade& t) {
  TradeOrder o;
  o.id = new_id();
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = "PAPER_" + o.id.substr(0, 12);
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.quantity = 150;
  o.order_type = "MARKET";
  o.product_type = "MIS";
  o.purpose = "entry";
  o.direction = t.direction;
  o.status = "complete";
  o.filled_qty = 150;
  o.avg_price = 101.35;
  o.placed_at = o.executed_at = t.opened_at;
  return o;
}

struct World {
  fs::path dir = fs::temp_directory_path() / ("bench_pintrel_pages_" + new_id());
  std::shared_ptr<base::SecretStore> secrets;
  std::unique_ptr<base::ActivityLog> diary;
  std::shared_ptr<marketdata::MarketDataHub> hub;
  std::shared_ptr<marketdata::FeedService> feed = std::make_shared<marketdata::FeedService>("Dhan");
  std::shared_ptr<runtime::PintrelService> svc;
  std::unique_ptr<ui::pintrel::BookPanel> book;
  std::unique_ptr<ui::pintrel::ChainPanel> chain;

  World(int trades, int open) {
    fs::create_directories(dir);
    secrets = std::make_shared<base::SecretStore>(dir / "secrets.bin", fakes::protector_for_user("bench"));
    diary = std::make_unique<base::ActivityLog>(dir / "activity.db");
    hub = std::make_shared<marketdata::MarketDataHub>(dir);
    runtime::ToolContext c;
    c.accounts = [] { return std::vector<platform_api::BrokerAccount>{}; };
    c.account_keys = [] { return std::set<std::string>{KEYS[0], KEYS[1]}; };
    c.sessions = std::make_shared<brokers::BrokerSessionStore>(secrets);
    c.hub = [h = hub] { return h; };
    c.diary = diary.get();
    c.ledger_path = dir / "velmora.db";
    svc = std::make_shared<runtime::PintrelService>(c);
    const auto master = marketdata::test::chain_master({}, 100);  // 24,000 to 28,950 by 50
    for (const char* key : KEYS) {
      auto rt = std::make_shared<AccountRuntime>();
      rt->account_key = key;
      rt->broker = "Dhan";
      rt->client_id = std::string(key).substr(5);
      rt->feed = feed;
      rt->master = master;
      svc->engine().register_account(rt);
    }
    svc->set_selected_keys({KEYS[0], KEYS[1]});
    for (int i = 0; i < trades; ++i) {
      Trade t = leg(i, i < open);
      svc->ledger().save_trade(seed_key(), t);
      svc->ledger().save_order(seed_key(), entry_order(t));
    }
    tick_all(104.5);
    svc->select_chain("NIFTY", marketdata::test::chain_expiry(), 20);
    book = std::make_unique<ui::pintrel::BookPanel>(svc);
    book->resize(1800, 800);
    book->show();
    book->refresh();
    chain = std::make_unique<ui::pintrel::ChainPanel>(svc);
    chain->resize(900, 800);
    chain->show();
    chain->set_chain(svc->chain_strikes(), svc->market().spot());
    chain->refresh();
    QCoreApplication::processEvents();
  }
  void tick(const std::string& token, double price) {
    marketdata::Tick t;
    t.exchange = token == "13" ? "NSE" : "NFO";
    t.token = token;
    t.ltp = price;
    t.ts = marketdata::epoch_now();
    feed->ingest(t);
  }
  void tick_all(double premium) {
    tick("13", SPOT);
    for (int k = 24'000; k < 29'000; k += 50) {
      tick("c" + std::to_string(k), premium);
      tick("p" + std::to_string(k), premium);
    }
  }
  ~World() {
    book->shutdown();
    chain->shutdown();
    book.reset();
    chain.reset();
    svc.reset();
    hub.reset();
    diary.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::vector<double> window_of(double centre) {
  std::vector<double> out;
  for (int i = -20; i <= 20; ++i) out.push_back(centre + 50.0 * i);
  return out;
}

void BM_BookRefreshOnePriceMoved(benchmark::State& state) {
  World w(500, 50);
  double price = 104.5;
  const long before = w.book->cells_written();
  for (auto _ : state) {
    state.PauseTiming();
    price = price > 110 ? 104.5 : price + 0.05;
    w.tick("c25000", price);  // the first open leg's contract: its LTP and P&L cells change
    state.ResumeTiming();
    w.book->refresh();
  }
  state.counters["cells_written_per_refresh"] =
      static_cast<double>(w.book->cells_written() - before) / static_cast<double>(state.iterations());
  state.counters["rows"] = w.book->table->rowCount();
}
BENCHMARK(BM_BookRefreshOnePriceMoved)->Unit(benchmark::kMillisecond);

// Baseline: the same refresh with every cell of every row written again (the items dropped first,
// so each of the 15 text cells of the 500 rows is made anew, as a fill without comparison does).
void BM_BookRefreshEveryCellWritten(benchmark::State& state) {
  World w(500, 50);
  double price = 104.5;
  const long before = w.book->cells_written();
  for (auto _ : state) {
    state.PauseTiming();
    price = price > 110 ? 104.5 : price + 0.05;
    w.tick("c25000", price);
    state.ResumeTiming();
    w.book->table->clearContents();
    w.book->refresh();
  }
  state.counters["cells_written_per_refresh"] =
      static_cast<double>(w.book->cells_written() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BookRefreshEveryCellWritten)->Unit(benchmark::kMillisecond);

// A new leg: the keys change and the rows are rebuilt (widgets of every open leg made again).
void BM_BookRebuildForANewLeg(benchmark::State& state) {
  World w(500, static_cast<int>(state.range(0)));
  const auto rows = w.svc->rows().book_rows();
  auto more = rows;
  runtime::BookRow extra = rows.front();
  auto t = std::make_shared<Trade>(*extra.trade);
  t->id = new_id();
  extra.trade = t;
  extra.key = t->id;
  more.insert(more.begin(), extra);
  bool flip = false;
  for (auto _ : state) {
    w.book->show_rows(flip ? rows : more);
    flip = !flip;
    state.PauseTiming();
    QCoreApplication::processEvents();  // the removed widgets' deferred deletion, untimed
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BookRebuildForANewLeg)->Args({50})->Args({0})->Unit(benchmark::kMillisecond);

void BM_ChainRefresh41Rows(benchmark::State& state) {
  World w(0, 0);
  double premium = 104.5;
  for (auto _ : state) {
    state.PauseTiming();
    premium = premium > 110 ? 104.5 : premium + 0.05;
    w.tick_all(premium);  // every premium moved
    state.ResumeTiming();
    w.chain->refresh();
  }
  state.counters["rows"] = static_cast<double>(w.chain->rows().size());
}
BENCHMARK(BM_ChainRefresh41Rows)->Unit(benchmark::kMicrosecond);

void BM_ChainSameCountWindowMove(benchmark::State& state) {
  World w(0, 0);
  const auto a = window_of(SPOT), b = window_of(SPOT + 50);
  bool flip = false;
  for (auto _ : state) {
    w.chain->set_chain(flip ? a : b, flip ? SPOT : SPOT + 50);
    flip = !flip;
    state.PauseTiming();
    QCoreApplication::processEvents();  // the deferred centring, untimed
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChainSameCountWindowMove)->Unit(benchmark::kMicrosecond);

// Against: every row deleted and made again for the same move.
void BM_ChainFullRebuild(benchmark::State& state) {
  World w(0, 0);
  const auto a = window_of(SPOT), b = window_of(SPOT + 50);
  bool flip = false;
  for (auto _ : state) {
    w.chain->set_chain({}, std::nullopt);
    w.chain->set_chain(flip ? a : b, flip ? SPOT : SPOT + 50);
    flip = !flip;
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChainFullRebuild)->Unit(benchmark::kMicrosecond);

// One tick of the window with the chain page current and the TradeBook window open.
void BM_WindowTickBothPages(benchmark::State& state) {
  World w(500, 50);
  double price = 104.5;
  for (auto _ : state) {
    state.PauseTiming();
    price = price > 110 ? 104.5 : price + 0.05;
    w.tick("c25000", price);
    w.tick("c26000", price);
    state.ResumeTiming();
    w.book->refresh();
    w.chain->set_chain(w.svc->chain_strikes(), w.svc->market().spot());
    w.chain->_show_amount();
    w.chain->refresh();
  }
}
BENCHMARK(BM_WindowTickBothPages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
