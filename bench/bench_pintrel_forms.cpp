// Time to build each scalper form on a bare host: the launcher builds a new ticket and window on every
// open. Run offscreen: QT_QPA_PLATFORM=offscreen build/bin/bench_pintrel_forms
#include "ui/pintrel/layout/editwindow_ui.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/opt2_ui.h"
#include "ui/pintrel/layout/partialex_window_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"
#include "ui/pintrel/layout/segmentwindow_ui.h"
#include "ui/pintrel/layout/settingwindow_ui.h"
#include "ui/pintrel/layout/tradewindow_ui.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

namespace {

namespace layout = velmora::ui::pintrel::layout;

template <class Form>
void build_once() {
  QWidget host;
  Form form;
  form.setupUi(&host);
  benchmark::DoNotOptimize(host.layout());
}

// One form per run, host destroyed with it, as a screen is built and closed.
template <class Form>
void BM_Build(benchmark::State& state) {
  for (auto _ : state) build_once<Form>();
}

// All eight, as the window and its pages and dialogs would build them.
void BM_BuildAllEight(benchmark::State& state) {
  for (auto _ : state) {
    build_once<layout::M2_ui::Ui_Form>();
    build_once<layout::editwindow_ui::Ui_Form>();
    build_once<layout::opt2_ui::Ui_Form>();
    build_once<layout::partialex_window_ui::Ui_Form>();
    build_once<layout::scalpwindow_ui::Ui_Form>();
    build_once<layout::segmentwindow_ui::Ui_Form>();
    build_once<layout::settingwindow_ui::Ui_Form>();
    build_once<layout::tradewindow_ui::Ui_Form>();
  }
}

// The Home form shown once: polish and first layout pass, where per-widget style sheets are parsed.
void BM_HomeBuildAndShow(benchmark::State& state) {
  for (auto _ : state) {
    QWidget host;
    layout::M2_ui::Ui_Form form;
    form.setupUi(&host);
    host.show();
    QApplication::processEvents();
  }
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Build, layout::M2_ui::Ui_Form)->Name("BM_Build/home")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Build, layout::editwindow_ui::Ui_Form)->Name("BM_Build/edit")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Build, layout::opt2_ui::Ui_Form)->Name("BM_Build/option_chain")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Build, layout::partialex_window_ui::Ui_Form)
    ->Name("BM_Build/partial_exit")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Build, layout::scalpwindow_ui::Ui_Form)
    ->Name("BM_Build/scalping_mode")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Build, layout::segmentwindow_ui::Ui_Form)
    ->Name("BM_Build/segment_chooser")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Build, layout::settingwindow_ui::Ui_Form)->Name("BM_Build/settings")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Build, layout::tradewindow_ui::Ui_Form)->Name("BM_Build/trade_book")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAllEight)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HomeBuildAndShow)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
