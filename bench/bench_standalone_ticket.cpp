// The standalone Home ticket offscreen: one 500 ms tick (price line, scalping prices, figures,
// notices, footer) over a book of open trades, and a symbol load with its ladder present, over a
// NIFTY option map of ten expiries by three hundred strikes. Baseline: a tick that copies the
// whole process state and the price of every token the book holds.
// Run offscreen: QT_QPA_PLATFORM=offscreen bench_standalone_ticket
#include "standalone/engine/account_files.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/strikes.h"
#include "standalone/ui/ticket.h"
#include "standalone/instrument_fixture.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QApplication>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {
using namespace velmora::standalone;
namespace bapi = velmora::legacy::brokerapi;

struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "vl-bench-standalone-ticket";
  std::unique_ptr<Scalper> s;
  std::shared_ptr<const MarketTables> market;
  std::unique_ptr<ui::MainWindow> ticket;

  explicit World(const std::string& mode) {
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
    for (int k = -30; k <= 30; ++k) prices["NIFTY"].push_back(std::to_string(22450 + 50 * k));
    s->GSTRIKE.replace(GS_PRICES, prices);
    dl_atms(s->GSTRIKE);
    s->g.write([&](ProcessData& d) {
      d.atmN = "22450";
      d.atm_setting = mode;
      d.nf_price = Spot{true, 22451.2, false};
      d.bnf_price = Spot{true, 48000.5, false};
      d.sensex_price = Spot{true, 73000.1, false};
      d.currentSum = -1520.25;
      d.finSum = 880;
      d.open_order = 40;
    });
    for (int i = 0; i < 200; ++i) {
      TradeRecord r;
      r.idx = s->new_idx();
      r.token = std::to_string(40000 + 2 * i);
      r.status = i < 40 ? STATUS_CURRENT : "Finished";
      s->last_ltp.set(r.token, 100 + i, s->mono_ns());
      s->dff.append(std::move(r));
    }
    ui::TicketServices svc;
    svc.market = market;
    svc.subscribe = [](const std::string&, const std::string&) {};
    ticket = std::make_unique<ui::MainWindow>(*s, svc);
    ticket->tick_timer()->stop();
    ticket->margin_timer()->stop();
    ticket->strip_timer()->stop();
    ticket->form().quick_checkbox->setChecked(true);
  }
  ~World() {
    ticket.reset();
    s->stop();
  }
};

void BM_TicketTick(benchmark::State& state) {
  World w("ATM/OTM/ITM");
  for (auto _ : state) {
    w.ticket->counter();
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_TicketTick)->Unit(benchmark::kMicrosecond);

void BM_TickBaselineCopiesEverything(benchmark::State& state) {
  World w("ATM/OTM/ITM");
  for (auto _ : state) {
    ProcessData copy = w.s->g.read([](const ProcessData& d) { return d; });
    auto book = w.s->dff.snapshot();
    double sum = 0;
    for (const auto& r : book)
      if (auto q = w.s->last_ltp.get(r.token)) sum += q->price;
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(sum);
    w.ticket->counter();
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_TickBaselineCopiesEverything)->Unit(benchmark::kMicrosecond);

void BM_SymbolLoadWithLadder(benchmark::State& state) {
  World w("Strike Prices");
  for (auto _ : state) {
    w.ticket->load_strikes("NIFTY");
    QCoreApplication::processEvents();  // the replaced boxes are deleted
  }
}
BENCHMARK(BM_SymbolLoadWithLadder)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
