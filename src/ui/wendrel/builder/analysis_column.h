#pragma once

// The right-hand column of the strategy builder: the metrics strip, the payoff chart with the P&L
// and greeks tables, the target price and days-ahead sliders and the all-legs IV change. It keeps
// nothing but its controls: every recompute starts from the sheet's pricing legs.
//
// GUI thread only. The one background job is the margin poll behind FUNDS: the strip shows the
// service's cached figures and, when they are stale, starts at most one poll owned by the
// application (it outlives the column; its result is only seen by the next recompute).

#include "builder/state.h"
#include "engine/clock.h"
#include "shell/workers.h"
#include "ui/wendrel/row_fill.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTableWidget;

namespace velmora::runtime {
class WendrelService;
}
namespace velmora::ui::kit {
class SegmentedWidget;
}

namespace velmora::ui::wendrel {

class Panel;
class PayoffChart;

class AnalysisColumn : public QWidget {
  Q_OBJECT
 public:
  static const QStringList PNL_HEADERS;
  static const QStringList GREEK_HEADERS;

  // One caption over one value of the metrics strip.
  struct Metric {
    QLabel* caption = nullptr;
    QLabel* value = nullptr;
    QString color;  // the value's colour as last written ("MUTED", "TEXT" or "#rrggbb")
  };
  enum MetricIndex {
    MAX_PROFIT,
    MAX_LOSS,
    BREAKEVEN,
    REWARD_RISK,
    NET,
    POP,
    INTRINSIC,
    TIME_VALUE,
    FUNDS,
    METRIC_COUNT
  };

  // The resolver and clock are the page's, so a recompute of its own prices the sheet as the page does.
  AnalysisColumn(runtime::WendrelService& service, builder::BuilderState& state, builder::LegResolver resolve,
                 engine::Clock clock, QWidget* parent = nullptr);
  // Shares the service's ownership with the margin poll, which the application owns and never waits for.
  void keep_alive(std::shared_ptr<runtime::WendrelService> service) { keep_ = std::move(service); }

  // The page's refresh hands over what it priced; the column's own controls price the sheet afresh.
  void recompute();
  void recompute(const std::vector<builder::PricingLeg>& legs, std::optional<double> spot);

  // The IV slider as a change of volatility (0.01 is one point).
  double iv_offset() const;
  bool payoff_shown() const;
  // Sliders to 0, every leg's IV override cleared, recomputed at once.
  void reset();
  Q_INVOKABLE void _style();

  // The handle of the last margin poll, to know whether it still runs.
  const shell::WorkerHandle& margin_worker() const { return margin_worker_; }
  int margin_polls_started() const { return margin_polls_started_; }

  Panel* metrics_panel = nullptr;
  Panel* analysis_panel = nullptr;
  Panel* target_panel = nullptr;
  Panel* iv_panel = nullptr;
  std::vector<Metric> metrics;
  QLabel* breakevens_label = nullptr;
  QComboBox* breakevens_box = nullptr;
  kit::SegmentedWidget* view_switch = nullptr;
  PayoffChart* chart = nullptr;
  QTableWidget* pnl_table = nullptr;
  QTableWidget* greeks_table = nullptr;
  QLabel* target_label = nullptr;
  QSlider* target_slider = nullptr;
  QLabel* days_label = nullptr;
  QSlider* days_slider = nullptr;
  QLabel* iv_label = nullptr;
  QSlider* iv_slider = nullptr;
  QPushButton* reset_btn = nullptr;

 Q_SIGNALS:
  // The analysis view changed: the page runs its forced refresh.
  void tab_changed(const QString& tab);

 private:
  std::vector<builder::PricingLeg> price_sheet(double spot) const;
  void show_tab(const QString& tab);
  void clear_all(std::optional<double> spot);
  void set_metric(int index, const QString& text, const QString& color);
  void render_funds();
  void write_slider_labels(std::optional<double> target_price);
  void on_hover(std::optional<double> price, std::optional<double> pnl);

  runtime::WendrelService& service_;
  std::shared_ptr<runtime::WendrelService> keep_;  // shared with the margin poll; none on a reference
  builder::BuilderState& state_;
  builder::LegResolver resolve_;
  engine::Clock clock_;
  shell::WorkerHandle margin_worker_;
  int margin_polls_started_ = 0;
  std::vector<RowContent> shown_pnl_;
  std::vector<RowContent> shown_greeks_;
};

}  // namespace velmora::ui::wendrel
