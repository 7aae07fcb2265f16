// The standalone TradeBook window's refresh offscreen over 500 records (50 open with moving prices,
// 10 waiting entries, 440 closed): a pass where only prices moved, and a pass after a new record
// arrived on top. Baseline: the straightforward pass on a table of the same shape, rewriting every
// cell, rebuilding every open row's widgets when the count changed and a new "Cancel Now" each pass.
//
// Run offscreen: QT_QPA_PLATFORM=offscreen bench_standalone_tradebook

#include "standalone/engine/scalper.h"
#include "standalone/engine/trade_engine.h"
#include "standalone/ui/trade_window.h"
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace velmora::standalone;

constexpr int OPEN = 50, WAITING = 10, CLOSED = 440;

struct Book {
  std::unique_ptr<Scalper> s;
  std::unique_ptr<TradeEngine> engine;
  int tick = 0;

  Book() {
    s = std::make_unique<Scalper>(std::filesystem::temp_directory_path(), std::make_shared<SystemClock>(),
                                  std::make_shared<RealSleeper>(), [](int) {});
    s->set_account("Dhan", "BENCH", true);
    engine = std::make_unique<TradeEngine>(*s, nullptr);
    for (int i = 0; i < CLOSED; ++i) add(STATUS_FINISHED, "C" + std::to_string(i));
    for (int i = 0; i < WAITING; ++i) add(STATUS_PENDING, "W" + std::to_string(i));
    for (int i = 0; i < OPEN; ++i) add(STATUS_CURRENT, "O" + std::to_string(i));
    move_prices();
  }
  std::size_t add(const char* status, const std::string& token) {
    TradeRecord r;
    r.idx = s->new_idx();
    r.SYMBOL = "NIFTY";
    r.STRIKE = Value::of("22500");
    r.CE_PE = "CE";
    r.BUY_SELL = "BUY";
    r.QTY = 50;
    r.token = token;
    r.status = status;
    r.ENTRY_TIME = "09:20:00";
    r.ENTRY = status == std::string(STATUS_PENDING) ? Value::of("") : Value::of(100.0);
    r.Stop_Loss = 90;
    if (status == std::string(STATUS_FINISHED)) {
      r.EXIT = Value::of(95.5);
      r.Exit_Time = "09:30:00";
      r.EXIT_TYPE = "STOPLOSS";
      r.PNL = -225;
    }
    return s->dff.append(r);
  }
  void move_prices() {
    ++tick;
    const auto now = s->mono_ns();
    for (int i = 0; i < OPEN; ++i) s->last_ltp.set("O" + std::to_string(i), 100 + (tick % 20) * 0.5 + i * 0.05, now);
  }
};

// The straightforward pass, for comparison.
struct Baseline {
  QTableWidget table;
  int old_len = 0;
  Baseline() { table.setColumnCount(19); }
  void pass(Scalper& s) {
    const int n = static_cast<int>(s.dff.size());
    table.setRowCount(n);
    for (int row = 0; row < n; ++row) {
      const std::size_t i = static_cast<std::size_t>(n - 1 - row);
      TradeRecord r = s.dff.copy(i);
      if (auto q = s.last_ltp.get(r.token)) {
        r.LTP = q->price;
        if (r.status == STATUS_CURRENT) r.PNL = hd_round((q->price - r.ENTRY.num()) * static_cast<double>(r.QTY));
        s.dff.update(i, [&](TradeRecord& x) {
          x.LTP = r.LTP;
          x.PNL = r.PNL;
        });
      }
      const std::string texts[] = {r.ENTRY_TIME, r.SYMBOL, as_held(r.STRIKE), r.CE_PE, std::to_string(r.QTY),
                                   r.BUY_SELL, as_held(r.ENTRY), r.status == STATUS_CURRENT ? as_held(r.LTP) : "-",
                                   as_held(r.Stop_Loss), as_held(r.Target), as_held(r.EXIT), r.Exit_Time};
      for (int c = 0; c < 12; ++c) table.setItem(row, c, new QTableWidgetItem(QString::fromStdString(texts[c])));
      table.setItem(row, 13, new QTableWidgetItem(QString::number(r.PNL, 'f', 2)));
      if (r.status == STATUS_CURRENT) {
        if (table.cellWidget(row, 18) == nullptr || n != old_len) {
          table.setCellWidget(row, 14, new velmora::ui::kit::PushButton("Exit"));
          table.setCellWidget(row, 15, new velmora::ui::kit::PushButton("Half Exit"));
          table.setCellWidget(row, 16, new velmora::ui::kit::PushButton("Partial Exit"));
          table.setCellWidget(row, 17, new velmora::ui::kit::PushButton("EDIT"));
          table.setCellWidget(row, 18, new velmora::ui::kit::CheckBox());
        }
      } else {
        for (int c = 14; c <= 18; ++c) table.removeCellWidget(row, c);
      }
      if (r.status == STATUS_PENDING && !r.cancel_pending) {
        table.setItem(row, 12, new QTableWidgetItem(QString()));
        table.setCellWidget(row, 12, new velmora::ui::kit::PushButton("Cancel Now"));
      } else {
        table.removeCellWidget(row, 12);
        table.setItem(row, 12, new QTableWidgetItem(QString::fromStdString(r.EXIT_TYPE)));
      }
    }
    old_len = n;
  }
};

template <class Setup, class Pass>
void timed(benchmark::State& state, Setup setup, Pass pass) {
  for (auto _ : state) {
    setup();
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    const auto t1 = std::chrono::steady_clock::now();
    QCoreApplication::processEvents();  // deferred deletes of replaced widgets, outside the timing
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_TradeBookPricesMoving(benchmark::State& state) {
  Book b;
  velmora::standalone::ui::TradeWindow w(*b.s, *b.engine, nullptr, nullptr);
  w.trade_updater();
  timed(state, [&] { b.move_prices(); }, [&] { w.trade_updater(); });
}
BENCHMARK(BM_TradeBookPricesMoving)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_TradeBookNewRecord(benchmark::State& state) {
  Book b;
  velmora::standalone::ui::TradeWindow w(*b.s, *b.engine, nullptr, nullptr);
  w.trade_updater();
  timed(
      state,
      [&] {
        b.move_prices();
        b.add(STATUS_CURRENT, "O0");
      },
      [&] { w.trade_updater(); });
}
BENCHMARK(BM_TradeBookNewRecord)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_BaselinePricesMoving(benchmark::State& state) {
  Book b;
  Baseline base;
  base.pass(*b.s);
  timed(state, [&] { b.move_prices(); }, [&] { base.pass(*b.s); });
}
BENCHMARK(BM_BaselinePricesMoving)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_BaselineNewRecord(benchmark::State& state) {
  Book b;
  Baseline base;
  base.pass(*b.s);
  timed(
      state,
      [&] {
        b.move_prices();
        b.add(STATUS_CURRENT, "O0");
      },
      [&] { base.pass(*b.s); });
}
BENCHMARK(BM_BaselineNewRecord)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
