// The terminal's Automation view: one refresh (open legs and today's rules re-read, texts compared
// and rewritten where they changed) with 100 open paper legs and 50 waiting two-leg rules, shapes
// unchanged, over a real tool service and ledger file. The view runs it once a second while shown.
// Run offscreen: QT_QPA_PLATFORM=offscreen build-bench/bin/bench_automation_view

#include "automation/service.h"
#include "base/activity_log.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "fakes/ledger_seed.h"
#include "runtime/wendrel_service.h"
#include "ui/theme.h"
#include "ui/wendrel/automation_view.h"

#include <QApplication>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace velmora;
using engine::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* ACCOUNT = "Dhan:1100223344";
constexpr int LEGS = 100;
constexpr int RULES = 50;

engine::Trade open_leg(int i) {
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = "wendrel";
  t.account_key = ACCOUNT;
  t.broker = "Dhan";
  t.client_id = "1100223344";
  t.mode = "paper";
  const double strike = 23500 + 50 * (i / 2);
  const std::string right = i % 2 ? "PE" : "CE";
  t.token = std::to_string(43'000 + i);
  t.symbol = "NIFTY26D29" + std::to_string(static_cast<int>(strike)) + right;
  t.exchange = "NFO";
  t.direction = i % 3 ? "sell" : "buy";
  t.quantity = 75;
  t.product_type = "MIS";
  t.status = "open";
  t.open_quantity = 75;
  t.entry_price = 101.35;
  t.opened_at = engine::now_iso();
  t.raw = Json{{"underlying", "NIFTY"}, {"expiry", "2026-12-29"}, {"strike", strike}, {"option_type", right}};
  return t;
}

engine::TradeOrder entry_of(const engine::Trade& t) {
  engine::TradeOrder o;
  o.id = engine::new_id();
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = "PAPER_" + o.id.substr(0, 12);
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.direction = t.direction;
  o.quantity = t.quantity;
  o.order_type = "MARKET";
  o.product_type = "MIS";
  o.purpose = "entry";
  o.status = "complete";
  o.filled_qty = t.quantity;
  o.avg_price = 101.35;
  o.placed_at = t.opened_at;
  o.executed_at = t.opened_at;
  return o;
}

struct World {
  fs::path dir = fs::temp_directory_path() / ("bench_automation_view_" + engine::new_id());
  std::unique_ptr<base::ActivityLog> diary;
  std::shared_ptr<runtime::WendrelService> service;
  std::unique_ptr<ui::wendrel::AutomationView> view;

  World() {
    fs::create_directories(dir);
    ::setenv("VL_DATA_DIR", dir.c_str(), 1);
    diary = std::make_unique<base::ActivityLog>(dir / "activity.db");
    runtime::ToolContext ctx;
    ctx.accounts = [] { return std::vector<platform_api::BrokerAccount>{}; };
    ctx.account_keys = [] { return std::set<std::string>{ACCOUNT}; };
    ctx.diary = diary.get();
    ctx.ledger_path = dir / "velmora.db";
    service = std::make_shared<runtime::WendrelService>(ctx);

    std::vector<std::string> ids;
    for (int i = 0; i < LEGS; ++i) {
      const auto t = open_leg(i);
      service->ledger().save_trade(seed_key(), t);
      service->ledger().save_order(seed_key(), entry_of(t));
      ids.push_back(t.id);
    }
    // Waiting rules, each watching a call and a put.
    for (int r = 0; r < RULES; ++r)
      service->automation().create("paper", Json{{"type", "premium_difference"}, {"points", 20 + r}},
                                   {ids[2 * r], ids[2 * r + 1]}, Json{{"type", "exit"}});

    view = std::make_unique<ui::wendrel::AutomationView>(service);
    view->resize(1400, 900);
    view->show();
    view->on_show();  // the first fill builds the rows
    view->timer->stop();
  }
  ~World() {
    view.reset();
    service.reset();
    diary.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_AutomationViewRefresh50Rules(benchmark::State& state) {
  World w;
  if (w.view->rule_ids().size() != RULES) {
    state.SkipWithError("the rules were not listed");
    return;
  }
  for (auto _ : state) w.view->refresh();
}
BENCHMARK(BM_AutomationViewRefresh50Rules)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
