// The standalone ticket's entry press: the GUI thread's part (field checks, strike, contract
// lookup, hand-off to the worker) with the contract's price present; a paper slice from the
// hand-off to its record appended and its monitor started; and, as the baseline, the older path
// that ran the price read and every slice's fill on the GUI thread.
#include "standalone/engine/entry_service.h"
#include "standalone/engine/trade_engine.h"
#include "standalone/ui/entries.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace {
using namespace velmora::standalone;

std::shared_ptr<const MarketTables> day() {
  auto m = std::make_shared<MarketTables>();
  velmora::legacy::brokerapi::OptionMapEntry nifty;
  nifty.key = "NIFTY";
  for (int strike = 22000; strike <= 25000; strike += 50)
    for (const char* type : {"CE", "PE"}) {
      const std::string token = std::to_string(strike) + type;
      nifty.options.push_back({"2026-03-26", static_cast<double>(strike), type,
                               {token, "NIFTY26MAR" + token, "NFO", std::nullopt, std::nullopt}});
    }
  m->all_scripts.push_back(nifty);
  m->current_expiry["NIFTY"] = "2026-03-26";
  return m;
}

struct World {
  std::unique_ptr<Scalper> s;
  std::unique_ptr<TradeEngine> engine;
  QWidget widget;
  velmora::ui::pintrel::layout::M2_ui::Ui_Form form;
  std::unique_ptr<ui::TicketEntries> entries;

  World() {
    s = std::make_unique<Scalper>(std::filesystem::temp_directory_path(), std::make_shared<SystemClock>(),
                                  std::make_shared<RealSleeper>(), [](int) {});
    s->set_account("Dhan", "BENCH", true);
    s->g.write([](ProcessData& d) {
      d.lotsize["NIFTY"] = 25;
      d.atmN = "23450";
      d.nf_price = {true, 23460, false};
    });
    for (int strike = 22000; strike <= 25000; strike += 50)
      for (const char* type : {"CE", "PE"}) s->last_ltp.set(std::to_string(strike) + type, 100.0, s->mono_ns());
    engine = std::make_unique<TradeEngine>(*s, nullptr);
    form.setupUi(&widget);
    form.symbol->addItem("NIFTY");
    form.strike->addItems({"2 OTM"});
    for (auto* box : {form.target_pts_mtm, form.sl_pts_mtm}) box->addItems({"PTS", "MTM", "PERC(%)"});
    form.sl_pts_mtm1->addItems({"PERC(%)", "PTS"});
    form.ordertype_dropdown->addItems({"MIS", "NRML"});
    form.mkt_lmt_box->addItems({"MARKET"});
    form.buysell->setText("BUY");
    form.cepe->setText("CE");
    form.qty->setText("1");
    form.target->setText("20");
    form.sl->setText("10");
    entries = std::make_unique<ui::TicketEntries>(form, *s, *engine, deps());
  }
  ~World() {
    entries.reset();
    engine.reset();
  }
  EntryDeps deps() {
    EntryDeps d;
    d.market = [m = day()] { return m; };
    d.subscribe = [](const std::string&, const std::string&) {};
    return d;
  }
  void settle() {
    while (!entries->idle()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QCoreApplication::processEvents();
  }
};

std::map<std::string, Value> exits() {
  std::map<std::string, Value> d = blank_data_dict();
  d["target"] = Value::of(20.0);
  d["target_type"] = Value::of("PTS");
  d["sl"] = Value::of(10.0);
  d["sl_type"] = Value::of("PTS");
  return d;
}

TradeRecord slice(Scalper& s) {
  TradeRecord r;
  r.idx = s.new_idx();
  r.SYMBOL = "NIFTY";
  r.STRIKE = Value::of(23550.0);
  r.CE_PE = "CE";
  r.BUY_SELL = "BUY";
  r.QTY = 25;
  r.max_qty = 1800;
  r.status = STATUS_CURRENT;
  r.OrderType = "I";
  r.token = "23550CE";
  r.tradingsymbol = "NIFTY26MAR23550CE";
  r.Exchange = "NFO";
  return r;
}

// The press on the GUI thread: everything up to the worker's hand-off.
void BM_PressGuiPart(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    w.entries->entered(0);
    state.PauseTiming();
    w.settle();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(w.s->dff.size());
}
BENCHMARK(BM_PressGuiPart)->Iterations(300)->Unit(benchmark::kMicrosecond);

// One paper slice on its worker: filled at the price, levels, appended, monitor started. Slices
// come as presses do, with the scalper's spare threads back in place between them.
void BM_PaperSlice(benchmark::State& state) {
  World w;
  EntryService service(*w.s, *w.engine, w.deps());
  const auto dict = exits();
  const EntryService::Status quiet = [](const std::string&) {};
  w.s->spawn([] {});  // in the program the start-up threads (main loop, ladders) come first
  for (auto _ : state) {
    state.PauseTiming();
    TradeRecord r = slice(*w.s);
    while (w.s->waiting_threads() < SPARE_THREADS) std::this_thread::sleep_for(std::chrono::microseconds(100));
    state.ResumeTiming();
    service.fill_slice(std::move(r), [&] { return dict; }, dict, quiet);
  }
  service.close();
}
BENCHMARK(BM_PaperSlice)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Slices back to back, more than the spares: the later ones start threads of their own.
void BM_PaperSliceBackToBack(benchmark::State& state) {
  World w;
  EntryService service(*w.s, *w.engine, w.deps());
  const auto dict = exits();
  const EntryService::Status quiet = [](const std::string&) {};
  for (auto _ : state) {
    state.PauseTiming();
    TradeRecord r = slice(*w.s);
    state.ResumeTiming();
    service.fill_slice(std::move(r), [&] { return dict; }, dict, quiet);
  }
  service.close();
}
BENCHMARK(BM_PaperSliceBackToBack)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The slice's own steps without the monitor's thread: price read, paper fill, levels, append.
void BM_PaperSliceRecordOnly(benchmark::State& state) {
  World w;
  const auto dict = exits();
  for (auto _ : state) {
    state.PauseTiming();
    TradeRecord r = slice(*w.s);
    state.ResumeTiming();
    const auto q = w.s->last_ltp.get(r.token);
    r.ENTRY = Value::of(hd_round(q->price));
    r.data_dict = dict;
    ticket_levels(r);
    benchmark::DoNotOptimize(w.s->dff.append(std::move(r)));
  }
}
BENCHMARK(BM_PaperSliceRecordOnly)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Baseline: the older path held the GUI thread for the press, the price read and the slice's fill.
void BM_BaselinePressAndFillOnGui(benchmark::State& state) {
  World w;
  w.form.qty->setText("0");  // the worker of the press stops after its price read: the fill is timed here
  EntryService service(*w.s, *w.engine, w.deps());
  const auto dict = exits();
  const EntryService::Status quiet = [](const std::string&) {};
  for (auto _ : state) {
    w.entries->entered(0);  // the GUI part as above
    TradeRecord r = slice(*w.s);
    (void)service.wait_price(r.token, r.SYMBOL);
    service.fill_slice(std::move(r), [&] { return dict; }, dict, quiet);
    state.PauseTiming();
    w.settle();
    state.ResumeTiming();
  }
  service.close();
}
BENCHMARK(BM_BaselinePressAndFillOnGui)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
