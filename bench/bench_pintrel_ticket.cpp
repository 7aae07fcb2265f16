// The Home ticket's two timers over a real paper service: the 200 ms price read-out with both
// sides armed and the index bar on four symbols, and the figures refresh over five accounts with
// 500 legs today (50 open). Beside each, the straightforward read: the running leg read from the
// ledger on every tick and every label written again; the figure lists read one by one.
//
// Run offscreen: QT_QPA_PLATFORM=offscreen bench_pintrel_ticket

#include "base/activity_log.h"
#include "base/log.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "marketdata/vocabulary.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_rows.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/sounds.h"

#include <QApplication>
#include <QLabel>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pintrel_world.h"

namespace {

using namespace velmora;

void BM_RefreshPrices(benchmark::State& state) {
  auto& w = world(2);
  int i = 0;
  timed(
      state, [&] { w.tick("NSE", "13", 25'010 + (++i % 5)); }, [&] { w.ticket->refresh_prices(); });
}
BENCHMARK(BM_RefreshPrices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

// The literal tick: the running leg read from the ledger each time, and every label written anew.
void BM_RefreshPricesLiteral(benchmark::State& state) {
  auto& w = world(2);
  auto& u = w.ticket->ui();
  QLabel* labels[] = {u.p01, u.p02, u.p03, u.p04, u.strike_Label, u.LTP, u.symbol_Label, u.right_status,
                      u.ce_box_check, u.ce_ltp, u.pe_box_check, u.pe_ltp, u.rt_en_price, u.rt_ltp, u.rt_pnl};
  int i = 0;
  timed(
      state,
      [&] {
        w.tick("NSE", "13", 25'010 + (++i % 5));
        for (QLabel* l : labels) l->clear();
      },
      [&] {
        Q_EMIT w.svc->changed(QStringLiteral("tick"), QString());  // marks the running leg unread
        QCoreApplication::processEvents();
        w.ticket->refresh_prices();
      });
}
BENCHMARK(BM_RefreshPricesLiteral)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_RefreshFigures(benchmark::State& state) {
  auto& w = world(5);
  timed(state, [] {}, [&] { w.ticket->refresh_figures(); });
}
BENCHMARK(BM_RefreshFigures)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// The figure lists read one by one, as the literal refresh does (each reads the ledger again); the
// label writes are left out, so this is a floor of that refresh.
void BM_RefreshFiguresLiteral(benchmark::State& state) {
  auto& w = world(5);
  auto& rows = w.svc->rows();
  timed(state, [] {}, [&] {
    const auto positions = rows.position_rows();
    benchmark::DoNotOptimize(rows.realized_figures(&positions));
    benchmark::DoNotOptimize(rows.unrealized_figures());
    benchmark::DoNotOptimize(rows.open_leg_counts());
    benchmark::DoNotOptimize(rows.open_leg_count());
  });
}
BENCHMARK(BM_RefreshFiguresLiteral)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  worlds().clear();
  return 0;
}
