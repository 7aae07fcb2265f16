// One repaint of the terminal's option chain as its 100 ms timer runs it: the tool market's chain
// view (quotes and greeks of every strike in the window), the held markers of 50 open legs and the
// staged markers of the basket, then the panel's render with all nine optional columns on and the
// paint that follows. Cases: a price-only repaint (every premium moved, no row's shape changed) and
// the rebuilds (a strike-count change redraws every chain row; a Straddle/Strangle switch redraws
// every combined row), each with 10 strikes each side (21 rows) and 30 (61 rows).
// Only the repaint is timed: the ticks that move the prices between repaints are fed untimed. The
// time is the chain view, the markers and the render, then the event processing that follows
// (column sizing, the paint, the deletion of replaced widgets); the counters split out the chain
// view read (view_ms) and that event processing (layout_paint_ms).
// Run offscreen: QT_QPA_PLATFORM=offscreen build-bench/bin/bench_chain_repaint

#include "engine/ledger.h"
#include "engine/model.h"
#include "engine/runtime_engine.h"
#include "marketdata/chain_fixture.h"
#include "marketdata/feed_service.h"
#include "marketdata/greeks.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"
#include "runtime/wendrel_service.h"
#include "ui/wendrel/chain_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double SPOT = 26'000;
constexpr int OPEN_LEGS = 50;

struct World {
  fs::path dir = fs::temp_directory_path() / ("bench_chain_repaint_" + engine::new_id());
  std::unique_ptr<engine::Ledger> ledger;
  std::unique_ptr<engine::RuntimeEngine> engine;
  std::shared_ptr<marketdata::FeedService> feed = std::make_shared<marketdata::FeedService>("Dhan");
  std::shared_ptr<engine::AccountRuntime> rt = std::make_shared<engine::AccountRuntime>();
  std::unique_ptr<runtime::ToolMarket> market;
  std::vector<runtime::AdjustmentRow> rows;
  std::vector<std::shared_ptr<runtime::StagedLeg>> basket;
  std::unique_ptr<ui::wendrel::ChainPanel> panel;
  int salt = 0;
  double view_s = 0.0;  // time spent reading the chain view

  explicit World(int each_side) {
    fs::create_directories(dir);
    ledger = std::make_unique<engine::Ledger>(dir / "velmora.db");
    engine = std::make_unique<engine::RuntimeEngine>("wendrel", *ledger);
    rt->account_key = "Dhan:1100223344";
    rt->broker = "Dhan";
    rt->client_id = "1100223344";
    rt->master = marketdata::test::chain_master({}, 100);  // 24,000 to 28,950 by 50
    rt->feed = feed;
    engine->register_account(rt);
    runtime::ToolAccess access{*engine, [this] { return rt; }, [] { return std::vector<std::string>{}; },
                               [] { return std::string("paper"); }};
    market = std::make_unique<runtime::ToolMarket>(access);
    tick_all();
    market->select_chain("NIFTY", marketdata::test::chain_expiry(), each_side);

    // 50 open legs over the window's strikes, both sides, bought and sold; a few staged legs.
    const std::string expiry = marketdata::iso_date(marketdata::test::chain_expiry());
    for (int i = 0; i < OPEN_LEGS; ++i) {
      auto t = std::make_shared<engine::Trade>();
      t->id = "leg" + std::to_string(i);
      t->status = "open";
      t->direction = i % 3 ? "buy" : "sell";
      t->quantity = t->open_quantity = 75 * (1 + i % 4);
      t->raw["underlying"] = "NIFTY";
      t->raw["expiry"] = expiry;
      t->raw["strike"] = SPOT + 50.0 * ((i % 21) - 10);
      t->raw["option_type"] = i % 2 ? "CE" : "PE";
      runtime::AdjustmentRow r;
      r.trade = t;
      rows.push_back(std::move(r));
    }
    for (int i = 0; i < 4; ++i) {
      auto leg = std::make_shared<runtime::StagedLeg>();
      leg->underlying = "NIFTY";
      leg->expiry = marketdata::test::chain_expiry();
      leg->strike = SPOT + 50.0 * (12 + i);
      leg->option_type = i % 2 ? "CE" : "PE";
      leg->contract.lot_size = 75;
      basket.push_back(leg);
    }

    panel = std::make_unique<ui::wendrel::ChainPanel>();
    for (const QString& name : ui::wendrel::GREEK_COLUMNS)
      panel->columns_menu->findChild<QCheckBox*>(QStringLiteral("column_") + name)->setChecked(true);
    panel->resize(720, 900);
    panel->show();
    repaint();
    QCoreApplication::processEvents();
  }

  ~World() {
    panel.reset();
    market.reset();
    engine.reset();
    ledger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Every option and the spot moved a little, as a second of a busy feed would; the spot stays
  // inside its strike so the window never moves.
  void tick_all() {
    ++salt;
    const double years = marketdata::years_to_expiry(marketdata::test::chain_expiry());
    const auto push = [&](const std::string& exchange, const std::string& token, double price) {
      marketdata::Tick t;
      t.exchange = exchange;
      t.token = token;
      t.ltp = price;
      t.bid = price - 0.05;
      t.ask = price + 0.05;
      t.oi = 1'000'000.0 + salt;
      t.volume = 50'000.0 + salt;
      t.ts = marketdata::epoch_now();
      feed->ingest(t);
    };
    push(marketdata::test::SPOT_KEY.first, marketdata::test::SPOT_KEY.second, SPOT + (salt % 10) - 5);
    for (const auto& c : rt->master->contracts()) {
      if (!c.is_option()) continue;
      const double vol = 0.12 + 0.3 * std::abs(std::log(c.strike / SPOT));
      const double p = std::max(0.05, marketdata::bs_price(SPOT, c.strike, years, vol, c.option_type == "CE"));
      push(c.exchange, c.token, std::round((p + 0.05 * (salt % 7)) * 20.0) / 20.0);
    }
  }

  // What the page's chain timer does once the chain is dirty.
  void repaint() {
    const auto a = SteadyClock::now();
    auto view = market->chain_view();
    view_s += std::chrono::duration<double>(SteadyClock::now() - a).count();
    const std::string underlying = view ? view->underlying : std::string();
    const auto expiry = view ? view->expiry : std::nullopt;
    panel->set_markers(ui::wendrel::held_markers(rows, underlying, expiry),
                       ui::wendrel::staged_markers(basket, underlying, expiry));
    panel->render(std::move(view));
  }
};

// prepare runs untimed before each repaint (the feed's ticks always do): what the service does
// before the page repaints, such as selecting a new window.
template <class Step, class Prepare>
void timed(benchmark::State& state, World& w, Step step, Prepare prepare) {
  double events_s = 0.0;
  w.view_s = 0.0;
  for (auto _ : state) {
    w.tick_all();
    prepare();
    const auto a = SteadyClock::now();
    step();
    const auto b = SteadyClock::now();
    QCoreApplication::processEvents();  // the column sizing and the paint run here
    // What the event loop does next: the widgets a rebuild replaced are deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto c = SteadyClock::now();
    state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    events_s += std::chrono::duration<double>(c - b).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["view_ms"] = 1000.0 * w.view_s / n;
  state.counters["layout_paint_ms"] = 1000.0 * events_s / n;
  state.counters["rows"] = static_cast<double>(w.panel->view() == QLatin1String("chain")
                                                   ? w.panel->table->rowCount()
                                                   : w.panel->combo->rowCount());
}

template <class Step>
void timed(benchmark::State& state, World& w, Step step) {
  timed(state, w, step, [] {});
}

// Prices only: no row changes shape, so no widget is rebuilt; only texts are written.
void BM_PriceRepaint(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  timed(state, w, [&] { w.repaint(); });
}
BENCHMARK(BM_PriceRepaint)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// The same in the Straddle view.
void BM_PriceRepaintStraddle(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  w.panel->set_view(QStringLiteral("straddle"), false);
  QCoreApplication::processEvents();
  timed(state, w, [&] { w.repaint(); });
}
BENCHMARK(BM_PriceRepaintStraddle)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// A new strike count: the service's window changes (untimed), every chain row is fresh.
void BM_RebuildStrikeCount(benchmark::State& state) {
  const int each_side = static_cast<int>(state.range(0));
  World w(each_side);
  bool other = false;
  timed(
      state, w, [&] { w.repaint(); },
      [&] {
        other = !other;
        w.market->select_chain("NIFTY", marketdata::test::chain_expiry(), other ? each_side - 5 : each_side);
      });
}
BENCHMARK(BM_RebuildStrikeCount)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// Straddle and Strangle in turn: every combined row changes its label, so every row is rebuilt.
void BM_RebuildViewSwitch(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  w.panel->set_view(QStringLiteral("straddle"), false);
  QCoreApplication::processEvents();
  bool strangle = false;
  timed(state, w, [&] {
    strangle = !strangle;
    w.panel->set_view(strangle ? QStringLiteral("strangle") : QStringLiteral("straddle"), false);
    w.repaint();
  });
}
BENCHMARK(BM_RebuildViewSwitch)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// A switch from a combined view back to the chain, whose rows were built while it was hidden.
void BM_SwitchToChain(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  bool chain = true;
  timed(state, w, [&] {
    chain = !chain;
    w.panel->set_view(chain ? QStringLiteral("chain") : QStringLiteral("straddle"), false);
    w.repaint();
  });
}
BENCHMARK(BM_SwitchToChain)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The panel reads and writes its view file in the data folder: keep it out of the real one.
  const fs::path data = fs::temp_directory_path() / ("bench_chain_repaint_data_" + engine::new_id());
  fs::create_directories(data);
  qputenv("VL_DATA_DIR", QByteArray::fromStdString(data.string()));
  int rc = 0;
  {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  return rc;
}
