// The scalper's shared Recent Trade strip and the ticket's pop-outs over a real paper service:
// a strip refresh on an unchanged leg (three screens run it five times a second), the Advanced
// pop-out's follow poll with nothing moved, and a burst of 50 `changed` notifications against 50
// figure refreshes (the straightforward reaction).
//
// Run offscreen: QT_QPA_PLATFORM=offscreen bench_pintrel_strip

#include "base/activity_log.h"
#include "base/log.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "marketdata/vocabulary.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_rows.h"
#include "ui/pintrel/advanced_panel.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/recent_risk.h"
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

void BM_StripRefreshUnchangedLeg(benchmark::State& state) {
  auto& w = world(2);
  auto* strip = w.ticket->recent_strip();
  const auto leg = w.svc->most_recent_open();
  if (!leg) throw std::runtime_error("no open leg");
  w.svc->engine().set_sl_target(leg->id, 90, 130);
  const auto shown = w.svc->most_recent_open();
  strip->refresh(shown);
  const int writes = strip->writes();
  timed(
      state, [] {}, [&] { strip->refresh(shown); });
  state.counters["widget_writes"] = strip->writes() - writes;
}
BENCHMARK(BM_StripRefreshUnchangedLeg)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_AdvancedPollNothingMoved(benchmark::State& state) {
  auto& w = world(2);
  w.ticket->show();
  QCoreApplication::processEvents();
  w.ticket->_show_advanced(true);
  QCoreApplication::processEvents();
  auto* adv = w.ticket->_adv_panel();
  adv->_keep_up();
  const int placed = adv->placements();
  timed(
      state, [] {}, [&] { adv->_keep_up(); });
  state.counters["placements"] = adv->placements() - placed;
  w.ticket->_show_advanced(false);
  w.ticket->hide();
}
BENCHMARK(BM_AdvancedPollNothingMoved)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

// 50 notifications delivered as the service sends them (queued), then the event loop's turn.
void BM_ChangedBurst50(benchmark::State& state) {
  auto& w = world(5);
  w.ticket->start();
  const int before = w.ticket->figure_refreshes();
  timed(
      state, [] {},
      [&] {
        for (int i = 0; i < 50; ++i) Q_EMIT w.svc->changed(QStringLiteral("risk_level_update"), QString());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
      });
  state.counters["refreshes_per_burst"] =
      static_cast<double>(w.ticket->figure_refreshes() - before) / static_cast<double>(state.iterations());
  w.ticket->stop();
}
BENCHMARK(BM_ChangedBurst50)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_FiftyFigureRefreshes(benchmark::State& state) {
  auto& w = world(5);
  timed(
      state, [] {},
      [&] {
        for (int i = 0; i < 50; ++i) w.ticket->refresh_figures();
      });
}
BENCHMARK(BM_FiftyFigureRefreshes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  worlds().clear();
  benchmark::Shutdown();
  return 0;
}
