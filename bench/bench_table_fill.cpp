// Filling the terminal's tables: 500 rows x 13 columns with and without bulk_fill, a panel's
// once-a-second rewrite of the rows in view outside any fill, a refill that changes one row, a
// rebuild of rows that host buttons, and a logs view refresh of 500 lines on the GUI thread (every
// row new, then nothing changed).
// Run offscreen: QT_QPA_PLATFORM=offscreen build/bin/bench_table_fill

#include "ui/wendrel/common.h"
#include "ui/wendrel/logs_view.h"
#include "ui/wendrel/row_fill.h"

#include <QApplication>
#include <QPushButton>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <memory>

using namespace velmora::ui::wendrel;

namespace {

constexpr int ROWS = 500;
constexpr int COLUMNS = 13;

QStringList headers() {
  QStringList h;
  for (int c = 0; c < COLUMNS; ++c) h << QStringLiteral("Column %1").arg(c);
  return h;
}

void fill(QTableWidget* t, int salt) {
  t->setRowCount(ROWS);
  for (int r = 0; r < ROWS; ++r)
    for (int c = 0; c < COLUMNS; ++c)
      t->setItem(r, c,
                 cell(fmt((r + 1) * 1000.25 + c + salt), QStringLiteral("#10b981"), c == 3, QStringLiteral("right"),
                      c % 2 == 0));
}

void BM_FillPlain(benchmark::State& state) {
  std::unique_ptr<QTableWidget> t(make_table(headers()));
  t->resize(1200, 700);
  t->show();
  int salt = 0;
  for (auto _ : state) {
    fill(t.get(), ++salt);
    QCoreApplication::processEvents();  // the columns measure themselves here
  }
}
// Without bulk_fill every cell re-measures its column: one iteration takes tens of seconds.
BENCHMARK(BM_FillPlain)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FillBulk(benchmark::State& state) {
  std::unique_ptr<QTableWidget> t(make_table(headers()));
  t->resize(1200, 700);
  t->show();
  int salt = 0;
  for (auto _ : state) {
    bulk_fill(t.get(), [&] { fill(t.get(), ++salt); });
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_FillBulk)->Unit(benchmark::kMillisecond)->Iterations(20);

std::unique_ptr<QTableWidget> shown_table() {
  std::unique_ptr<QTableWidget> t(make_table(headers()));
  t->resize(1200, 700);
  t->show();
  bulk_fill(t.get(), [&] { fill(t.get(), 0); });
  QCoreApplication::processEvents();
  return t;
}

// A repaint on a price tick: the texts of the rows in view rewritten in place, same lengths, no
// fill around them (as the chain and the panels' price passes do).
void BM_TickWritesInPlace(benchmark::State& state) {
  auto t = shown_table();
  int salt = 0;
  for (auto _ : state) {
    ++salt;
    for (int r = 0; r < 20; ++r)
      for (int c = 0; c < COLUMNS; ++c) t->item(r, c)->setText(fmt(100000.25 + r * 10 + c + salt % 7));
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_TickWritesInPlace)->Unit(benchmark::kMillisecond)->Iterations(2);

// A refill that finds one row changed: the cost is mostly the repaint that follows.
void BM_RefillOneRowChanged(benchmark::State& state) {
  std::unique_ptr<QTableWidget> t(make_table(headers()));
  t->resize(1200, 700);
  t->show();
  std::vector<RowContent> shown;
  std::vector<RowContent> rows(ROWS, RowContent(COLUMNS));
  for (int r = 0; r < ROWS; ++r)
    for (int c = 0; c < COLUMNS; ++c) rows[r][c].text = fmt((r + 1) * 1000.25 + c);
  apply_rows(t.get(), shown, rows);
  QCoreApplication::processEvents();
  int salt = 0;
  for (auto _ : state) {
    rows[3][2].text = fmt(1000.0 + (++salt % 9));
    apply_rows(t.get(), shown, rows);
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_RefillOneRowChanged)->Unit(benchmark::kMillisecond)->Iterations(200);

// A shape change on a panel: every row's button replaced inside a fill.
void BM_RebuildButtons(benchmark::State& state) {
  constexpr int N = 60;
  std::unique_ptr<QTableWidget> t(make_table(headers()));
  t->resize(1200, 700);
  t->show();
  int salt = 0;
  for (auto _ : state) {
    ++salt;
    bulk_fill(t.get(), [&] {
      clear_cell_widgets(t.get());
      t->setRowCount(N);
      for (int r = 0; r < N; ++r) {
        for (int c = 0; c + 1 < COLUMNS; ++c) t->setItem(r, c, cell(fmt(r * 10.0 + c + salt)));
        t->setCellWidget(r, COLUMNS - 1, cell_host(small_button(QStringLiteral("Exit"))));
      }
    });
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}
BENCHMARK(BM_RebuildButtons)->Unit(benchmark::kMillisecond)->Iterations(20);

class Lines : public ActivitySource {
 public:
  std::vector<velmora::base::ActivityRecord> activity_rows(std::optional<std::string>) override { return {}; }
};

std::vector<velmora::base::ActivityRecord> day(int salt) {
  std::vector<velmora::base::ActivityRecord> out;
  for (int i = 0; i < ROWS; ++i) {
    velmora::base::ActivityRecord r;
    r.at = "2026-12-14T10:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + (i + salt) % 50);
    r.mode = i % 3 ? "live" : "paper";
    r.scope = i % 17 ? "app" : "platform";
    r.severity = i % 11 ? "info" : "error";
    r.message = "Bought 75 NIFTY 18 Dec 24000 CE at " + std::to_string(100 + i + salt);
    out.push_back(std::move(r));
  }
  return out;
}

// What the GUI thread does with one reply: rows from records, then drawing them.
void BM_LogsRefreshAllNew(benchmark::State& state) {
  LogsView view(std::make_shared<Lines>());
  view.resize(1200, 800);
  int salt = 0;
  for (auto _ : state) {
    view.draw(LogsView::rows_for(day(++salt), QStringLiteral("all")));
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_LogsRefreshAllNew)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LogsRefreshUnchanged(benchmark::State& state) {
  LogsView view(std::make_shared<Lines>());
  view.resize(1200, 800);
  const auto records = day(1);
  view.draw(LogsView::rows_for(records, QStringLiteral("all")));
  for (auto _ : state) {
    view.draw(LogsView::rows_for(records, QStringLiteral("all")));
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_LogsRefreshUnchanged)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
