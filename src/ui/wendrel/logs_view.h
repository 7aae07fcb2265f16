#pragma once

// A tool's Activity Logs: today's diary lines, newest first, with the time and the book of each.
// Read on a worker every 2 seconds while the view is on screen; the GUI thread only draws.

#include "base/activity_log.h"
#include "shell/workers.h"
#include "ui/wendrel/row_fill.h"

#include <QFrame>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace velmora::ui::kit {
class SegmentedWidget;
}

namespace velmora::ui::wendrel {

class Panel;

// Whatever offers a tool's diary rows: today's lines of the tool and the platform-wide ones,
// newest first, at most 500, optionally of one severity. Called on worker threads.
class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  virtual std::vector<base::ActivityRecord> activity_rows(std::optional<std::string> severity) = 0;
};

// The process diary seen by one tool.
class DiaryActivitySource : public ActivitySource {
 public:
  // No log: the process-wide diary.
  explicit DiaryActivitySource(std::string app_type, base::ActivityLog* log = nullptr);
  std::vector<base::ActivityRecord> activity_rows(std::optional<std::string> severity) override;

 private:
  std::string app_type_;
  base::ActivityLog* log_;
};

class LogsView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int REFRESH_MS = 2000;
  static constexpr int LINE_LIMIT = 500;
  static const QStringList HEADERS;
  static const std::vector<std::pair<QString, QString>> FILTERS;

  explicit LogsView(std::shared_ptr<ActivitySource> source, QWidget* parent = nullptr);

  // Asks for a fresh read; one read at a time, asks meanwhile make one more with the latest filter.
  void refresh();
  // The host brings the view to the front: back to All, and a read at once.
  void on_show();
  void shutdown();
  void copy();
  Q_INVOKABLE virtual void _style();

  QString filter() const { return filter_; }
  void set_filter(const QString& key);
  bool reading() const { return in_flight_; }
  bool copying() const { return copying_; }
  int reads_started() const { return reads_started_; }
  // The rows a reply becomes under a filter (the book filter applies after the source's limit).
  static std::vector<RowContent> rows_for(const std::vector<base::ActivityRecord>& records, const QString& filter);
  void draw(const std::vector<RowContent>& rows);

  QFrame* header = nullptr;
  QLabel* title_label = nullptr;
  QLabel* note = nullptr;
  kit::SegmentedWidget* filters = nullptr;
  QPushButton* copy_btn = nullptr;
  Panel* panel = nullptr;
  QTableWidget* table = nullptr;
  QLabel* empty = nullptr;
  QTimer* timer = nullptr;

 Q_SIGNALS:
  void copied(int lines);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void start_read();

  std::shared_ptr<ActivitySource> source_;
  QString filter_ = QStringLiteral("all");
  shell::WorkerHandle worker_;
  shell::WorkerHandle copy_worker_;
  bool in_flight_ = false;
  bool copying_ = false;
  bool pending_ = false;
  bool shut_down_ = false;
  int reads_started_ = 0;
  std::vector<RowContent> shown_;
  std::vector<RowContent> last_rows_;
};

}  // namespace velmora::ui::wendrel
