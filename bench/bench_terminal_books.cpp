// One books refresh of the options terminal's page, as its one-second timer runs it: 50 open legs
// and 500 trades today across two accounts, the shapes unchanged between refreshes (only prices
// move), through the real service, rows and panels offscreen. The last argument is where the rows
// read the legs: 0 the ledger (as before the engine kept them in memory), 1 the engine's working set. Run with QT_QPA_PLATFORM=offscreen.
#include "base/activity_log.h"
#include "base/secret_store.h"
#include "brokers/session_store.h"
#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "engine/runtime_engine.h"
#include "fakes/fake_protector.h"
#include "fakes/ledger_seed.h"
#include "marketdata/feed_service.h"
#include "marketdata/market_data_hub.h"
#include "runtime/wendrel_service.h"
#include "ui/wendrel/wendrel_page.h"

#include <QApplication>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

using namespace velmora;
using namespace velmora::engine;
namespace fs = std::filesystem;

namespace {

const char* const KEYS[] = {"Dhan:1100223344", "Dhan:2200334455"};

Trade leg(int i, bool open) {
  Trade t;
  t.id = new_id();
  t.app_type = "wendrel";
  t.account_key = KEYS[i % 2];
  t.broker = "Dhan";
  t.client_id = std::string(KEYS[i % 2]).substr(5);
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
  const std::string day = ist_day_start().substr(0, 11);
  t.opened_at = day + "09:" + std::to_string(10 + i % 50) + ":11.123";
  t.closed_at = open ? "" : day + "10:41:09.456";
  t.raw = Json{{"underlying", "NIFTY"},   {"expiry", "2026-12-29"}, {"strike", 24000 + 50 * (i % 40)},
               {"option_type", "CE"},     {"lot_size", 75},         {"tick_size", 0.05},
               {"segment", "options"},    {"source", "wendrel_terminal_v1"}};
  return t;
}

TradeOrder order(const Trade& t, int n) {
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
  o.filled_qty = o.status == "complete" ? 150 : 0;
  o.avg_price = n == 0 ? 101.35 : 112.4;
  o.placed_at = t.opened_at;
  o.executed_at = o.status == "complete" ? o.placed_at : "";
  return o;
}

struct Terminal {
  fs::path dir = fs::temp_directory_path() / ("bench_terminal_books_" + new_id());
  std::shared_ptr<base::SecretStore> secrets;
  std::unique_ptr<base::ActivityLog> diary;
  std::shared_ptr<marketdata::MarketDataHub> hub;
  std::shared_ptr<marketdata::FeedService> feed = std::make_shared<marketdata::FeedService>("Dhan");
  std::shared_ptr<runtime::WendrelService> svc;
  std::unique_ptr<ui::wendrel::WendrelPage> page;

  Terminal(int trades, int open) {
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
    svc = std::make_shared<runtime::WendrelService>(c);
    for (const char* key : KEYS) {
      auto rt = std::make_shared<AccountRuntime>();
      rt->account_key = key;
      rt->broker = "Dhan";
      rt->client_id = std::string(key).substr(5);
      rt->feed = feed;
      svc->engine().register_account(rt);
    }
    svc->set_selected_keys({KEYS[0], KEYS[1]});
    for (int i = 0; i < trades; ++i) {
      Trade t = leg(i, i < open);
      svc->ledger().save_trade(seed_key(), t);
      for (int n = 0; n < 3; ++n) svc->ledger().save_order(seed_key(), order(t, n));
    }
    tick(104.5);
    page = std::make_unique<ui::wendrel::WendrelPage>(svc);
    page->books_timer->stop();  // the benchmark runs the refresh itself
    page->chain_timer->stop();
    page->margin_timer->stop();
    page->resize(1500, 900);
    page->show();
    page->refresh_books();  // the first refresh builds the rows' widgets
  }
  void tick(double price) {
    for (int i = 0; i < 40; ++i) {
      marketdata::Tick t;
      t.exchange = "NFO";
      t.token = std::to_string(43'000 + i);
      t.ltp = price;
      t.ts = marketdata::epoch_now();
      feed->ingest(t);
    }
  }
  ~Terminal() {
    page->shutdown();
    page.reset();
    svc.reset();
    hub.reset();
    diary.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

runtime::ToolRows::Source source_of(const benchmark::State& state) {
  return state.range(2) == 1 ? runtime::ToolRows::Source::working_set : runtime::ToolRows::Source::ledger;
}

void BM_BooksRefresh(benchmark::State& state) {
  Terminal terminal(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  terminal.svc->rows().set_source(source_of(state));
  double price = 104.5;
  for (auto _ : state) {
    state.PauseTiming();
    price = price > 110 ? 104.5 : price + 0.05;  // prices move, shapes do not
    terminal.tick(price);
    state.ResumeTiming();
    terminal.page->refresh_books();
  }
  state.counters["refreshes"] = terminal.page->books_refreshes();
}
BENCHMARK(BM_BooksRefresh)
    ->Args({500, 50, 0})
    ->Args({500, 50, 1})
    ->Args({40, 20, 0})
    ->Args({40, 20, 1})
    ->Unit(benchmark::kMillisecond);

// The service's reads of one refresh alone, without the panels (bench_rows breaks them down further).
void BM_BooksReads(benchmark::State& state) {
  Terminal terminal(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto& rows = terminal.svc->rows();
  rows.set_source(source_of(state));
  for (auto _ : state) {
    auto adjustment = rows.adjustment_rows();
    auto position = rows.position_rows();
    benchmark::DoNotOptimize(rows.unrealized_figures(&adjustment));
    benchmark::DoNotOptimize(rows.total_pnl_figures(&position));
    benchmark::DoNotOptimize(terminal.svc->global_settings().to_dict());
    benchmark::DoNotOptimize(terminal.svc->engine().kill_switch_active());
  }
}
BENCHMARK(BM_BooksReads)->Args({500, 50, 0})->Args({500, 50, 1})->Unit(benchmark::kMillisecond);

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
