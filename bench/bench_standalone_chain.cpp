// The standalone Option Chain page offscreen over a NIFTY option map of ten expiries by three
// hundred strikes, 21 rows (count 20): the 500 ms price refresh with a third of the prices moving
// each pass (with the repaint of the cells written), a rebuild of the rows (about 230 widgets, 42
// subscriptions), and a symbol announcement on a hidden page.
// Baselines: a refresh that rewrites every cell, and a rebuild on every announcement.
// Run offscreen: QT_QPA_PLATFORM=offscreen bench_standalone_chain
#include "standalone/engine/broker_login.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/strikes.h"
#include "standalone/instrument_fixture.h"
#include "standalone/ui/option_chain.h"
#include "ui/pintrel/layout/opt2_ui.h"

#include <QApplication>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {
using namespace velmora::standalone;
namespace bapi = velmora::legacy::brokerapi;

struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "vl-bench-standalone-chain";
  std::unique_ptr<Scalper> s;
  std::shared_ptr<const MarketTables> market;
  std::unique_ptr<ui::OptionChainWindow> page;
  std::vector<std::string> tokens;  // the rows' contracts
  long long subscriptions = 0;
  double tick = 0;

  World() {
    std::filesystem::create_directories(dir);
    s = std::make_unique<Scalper>(dir, std::make_shared<SystemClock>(), std::make_shared<RealSleeper>(), [](int) {});
    s->set_account("Dhan", "B1", true);
    auto files = test::fixture_files(false);
    bapi::OptionMapEntry nifty{"NIFTY", false, {}, {}};
    std::vector<std::string> expiries;
    int tok = 40000;
    for (int e = 0; e < 10; ++e) {
      const std::string expiry = "2026-0" + std::to_string(3 + e / 4) + "-" + std::to_string(10 + e);
      expiries.push_back(expiry);
      for (int k = 0; k < 300; ++k)
        for (const char* type : {"CE", "PE"})
          nifty.options.push_back({expiry, 15000.0 + 50 * k, type, {std::to_string(tok++), "N", "NFO"}});
    }
    files.main.option_map.push_back(nifty);
    files.main.lot_sizes.push_back({"NIFTY", 75});
    files.main.expiries.push_back({"NIFTY", expiries});
    files.futures.futures.push_back({"NIFTY", {{"35001"}, {"2026-03-26"}, {"NIFTY26MARFUT"}, {"NFO"}}});
    market = load_market(*s, "Dhan", files);
    LadderTable prices = *s->GSTRIKE.get(GS_PRICES);
    for (int k = -30; k <= 29; ++k) prices["NIFTY"].push_back(std::to_string(22450 + 50 * k));
    s->GSTRIKE.replace(GS_PRICES, prices);
    s->g.write([&](ProcessData& d) {
      d.atmN = "22450";
      d.atm_setting = GS_RELATIVE;
      d.current_expiry = market->current_expiry;
    });
    ui::ChainServices svc;
    svc.market = market;
    svc.subscribe = [this](const std::string&, const std::string&) { ++subscriptions; };
    page = std::make_unique<ui::OptionChainWindow>(*s, svc);
    page->form().symbol->setText("NIFTY");
    page->show();
    page->form().strike_no->setCurrentText("20");  // builds the 21 rows
    for (const auto& [key, token] : page->ltp_tokens()) tokens.push_back(token);
    move_prices();
    QCoreApplication::processEvents();
  }
  ~World() {
    page.reset();
    s->stop();
  }
  // A third of the contracts trade between two passes, in turn.
  void move_prices() {
    tick += 0.05;
    ++pass;
    double p = 100;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      p += 7.3;
      if ((i + pass) % 3 == 0) s->last_ltp.set(tokens[i], p + tick, s->mono_ns());
    }
  }
  long long pass = 0;
  // The repaint of the cells written is part of a pass.
  void drain() { QCoreApplication::processEvents(); }
};

void BM_ChainRefresh(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    w.move_prices();
    w.page->update_opt_chain_ltp();
    w.drain();
  }
}
BENCHMARK(BM_ChainRefresh)->Unit(benchmark::kMicrosecond);

// The same prices through a refresh that rewrites every cell, finding each row's tokens by the
// strike button's text.
void BM_ChainRefreshBaselineRewritesAll(benchmark::State& state) {
  World w;
  auto& f = w.page->form();
  for (auto _ : state) {
    w.move_prices();
    for (int i = 0; i < f.strike_layout->count(); ++i) {
      const auto strike = static_cast<QPushButton*>(f.strike_layout->itemAt(i)->widget())->text().toStdString();
      for (const bool ce : {true, false}) {
        const auto& token = w.page->ltp_tokens().at((ce ? "CE_" : "PE_") + strike);
        const auto q = w.s->last_ltp.get(token);
        QLayout* l = ce ? static_cast<QLayout*>(f.ce_ltp_layout) : static_cast<QLayout*>(f.pe_ltp_layout);
        static_cast<QPushButton*>(l->itemAt(i)->widget())->setText(ui::chain_price_text(q ? q->price : 0));
      }
    }
    w.drain();
  }
}
BENCHMARK(BM_ChainRefreshBaselineRewritesAll)->Unit(benchmark::kMicrosecond);

// A rebuild of the 21 rows, the old widgets deleted.
void BM_ChainCreate(benchmark::State& state) {
  World w;
  w.subscriptions = 0;
  for (auto _ : state) {
    w.page->opt_chain_create();
    QCoreApplication::processEvents();
  }
  state.counters["subscriptions"] =
      benchmark::Counter(static_cast<double>(w.subscriptions), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChainCreate)->Unit(benchmark::kMillisecond);

// The ticket announces its symbol while the page is hidden: the rows are only marked out of date.
void BM_AnnouncementHiddenPage(benchmark::State& state) {
  World w;
  w.page->hide();
  for (auto _ : state) {
    w.page->XX("NIFTY");
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_AnnouncementHiddenPage)->Unit(benchmark::kMicrosecond);

// Baseline: every announcement rebuilds, shown or not.
void BM_AnnouncementBaselineRebuilds(benchmark::State& state) {
  World w;
  w.page->hide();
  for (auto _ : state) {
    w.page->XX("NIFTY");
    w.page->opt_chain_create();
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_AnnouncementBaselineRebuilds)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
