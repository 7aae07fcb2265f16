// Filling the terminal's tables: 500 rows x 13 columns with and without bulk_fill, and a logs view
// refresh of 500 lines on the GUI thread (every row new, then nothing changed).
// Run offscreen: QT_QPA_PLATFORM=offscreen build/bin/bench_table_fill

#include "ui/wendrel/common.h"
#include "ui/wendrel/logs_view.h"
#include "ui/wendrel/row_fill.h"

#include <QApplication>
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
