#pragma once

// One window of a tool's trading (or of every tool's): the filter bar, 25 headline cards, the equity
// curve with its drawdown, the daily P&L bars, the breakdowns and the closed trades. The source is
// read on a worker, one read at a time; the GUI thread only draws. No timer: the view reads when its
// host shows it, when a filter changes and on Refresh.

#include "analytics/metrics.h"
#include "engine/clock.h"
#include "shell/workers.h"
#include "ui/wendrel/row_fill.h"

#include <QFrame>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;
class QScrollArea;
class QTableWidget;

namespace velmora::ui::wendrel {

class Panel;

// One window's ask. mode: "live", "paper" or none; symbol: empty for all; app_type: none for every
// tool (only a source that spans every tool is given one).
struct AnalyticsQuery {
  std::string start;  // YYYY-MM-DD, included
  std::string end;    // YYYY-MM-DD, included
  std::optional<std::string> mode;
  std::string symbol;
  std::optional<std::string> app_type;

  bool operator==(const AnalyticsQuery&) const = default;
};

// Whatever offers the summary of a window: a tool's service, or the shell's source over every tool.
// `analytics_summary` and `analytics_symbols` are called on worker threads and may throw.
class AnalyticsSource {
 public:
  virtual ~AnalyticsSource() = default;
  // The tool the source serves; none when it spans every tool (the view then offers the product picker).
  virtual std::optional<std::string> app_type() const = 0;
  // GUI thread, just before a read starts: copy whatever the read needs from objects the GUI owns.
  virtual void before_read() {}
  virtual analytics::Summary analytics_summary(const AnalyticsQuery& query) = 0;
  // Every symbol the source has daily statistics for, ascending.
  virtual std::vector<std::string> analytics_symbols() = 0;
};

// A caption over a value.
class MetricCard : public QFrame {
  Q_OBJECT
 public:
  explicit MetricCard(const QString& caption, QWidget* parent = nullptr);
  void set_value(const QString& text, const QString& color);
  void _style();

  QLabel* caption = nullptr;
  QLabel* value = nullptr;
  // The colour the value was last written in (empty before the first value).
  QString value_color;
};

class EquityChart : public QWidget {
  Q_OBJECT
 public:
  static const QString EMPTY_TEXT;
  static const QString ONE_DAY_TEXT;
  explicit EquityChart(QWidget* parent = nullptr);
  void set_points(std::vector<analytics::EquityPoint> points);
  // What the chart says instead of a curve: the curve has one point per day, so closed trades on a
  // single day (however many) are not enough either. Empty while a curve is drawn.
  QString empty_text() const;
  const std::vector<analytics::EquityPoint>& points() const { return points_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<analytics::EquityPoint> points_;
};

class DailyBars : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::size_t MAX_BARS = 40;
  static const QString EMPTY_TEXT;
  explicit DailyBars(QWidget* parent = nullptr);
  // Keeps the last MAX_BARS days.
  void set_days(const std::vector<analytics::DayTotal>& days);
  const std::vector<analytics::DayTotal>& days() const { return days_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<analytics::DayTotal> days_;
};

// How a card's value reads.
enum class CardKind { money_signed, whole, percent, money, ratio, decimal, minutes };

struct CardSpec {
  const char* key;
  const char* title;
  CardKind kind;
};

// The value's text and colour (a colour name as row_fill resolves it: "TEXT", "MUTED" or "#rrggbb").
// No value reads "--".
std::pair<QString, QString> card_text(CardKind kind, std::optional<double> value);

class AnalyticsView : public QWidget {
  Q_OBJECT
 public:
  using Choice = std::pair<QString, QString>;  // (key, label); an empty key means "every"
  static const std::vector<Choice> RANGES;
  static const std::vector<Choice> MODES;
  static const std::vector<Choice> PRODUCTS;
  static const QStringList BREAKDOWN_HEADERS;
  static const QStringList DETAIL_HEADERS;
  static const std::vector<CardSpec> CARDS;

  // clock: "today" for the window and the date boxes' last day.
  explicit AnalyticsView(std::shared_ptr<AnalyticsSource> source, QWidget* parent = nullptr, engine::Clock clock = {});
  ~AnalyticsView() override;

  // Asks for a fresh read: one read runs at a time; asks meanwhile make one more with the latest
  // filters, and a reply for filters that have since changed is not drawn.
  void refresh();
  void on_show();
  void shutdown();
  Q_INVOKABLE void _style();

  // The window and filters the screen asks for now.
  AnalyticsQuery query() const;
  bool reading() const { return in_flight_; }
  int reads_started() const { return reads_started_; }
  int draws() const { return draws_; }
  void draw(const analytics::Summary& summary, const std::vector<std::string>& symbols);

  QFrame* header = nullptr;
  QLabel* title_label = nullptr;
  QComboBox* range_box = nullptr;
  QDateEdit* from_date = nullptr;
  QLabel* to_label = nullptr;
  QDateEdit* to_date = nullptr;
  QComboBox* mode_box = nullptr;
  QComboBox* product_box = nullptr;  // null over a source of one tool
  QComboBox* symbol_box = nullptr;
  QPushButton* refresh_btn = nullptr;
  QScrollArea* scroll = nullptr;
  Panel* performance = nullptr;
  Panel* equity_panel = nullptr;
  Panel* breakdown_panel = nullptr;
  Panel* details_panel = nullptr;
  std::vector<MetricCard*> cards;
  EquityChart* equity = nullptr;
  QLabel* daily_caption = nullptr;
  DailyBars* bars = nullptr;
  QLabel* symbol_caption = nullptr;
  QLabel* broker_caption = nullptr;
  QTableWidget* by_symbol = nullptr;
  QTableWidget* by_broker = nullptr;
  QTableWidget* trades = nullptr;
  QLabel* detail_note = nullptr;

 private:
  void start_read();
  void on_dates_changed(bool from_moved);
  void set_symbols(const std::vector<std::string>& symbols);

  std::shared_ptr<AnalyticsSource> source_;
  engine::Clock clock_;
  shell::WorkerHandle worker_;
  bool in_flight_ = false;
  bool pending_ = false;
  bool shut_down_ = false;
  int reads_started_ = 0;
  void paint_cards();
  int draws_ = 0;
  std::vector<std::optional<double>> card_values_;  // the figures drawn last, drawn again on a theme change
  std::vector<RowContent> shown_symbols_;
  std::vector<RowContent> shown_brokers_;
  std::vector<RowContent> shown_trades_;
};

}  // namespace velmora::ui::wendrel
