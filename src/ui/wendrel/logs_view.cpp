/*
 * Shows today's activity lines in a table and keeps it fresh while on screen. Reads run on a
 * worker through the source, one at a time: refresh either starts one or notes that another is
 * wanted, and start_read runs that one when the current ends. The filter works in two steps,
 * severity inside the source and book afterwards in narrowed, both for the table and for Copy.
 * last_rows_ keeps the drawn content for a theme change, and shutdown stops a finishing read from
 * starting another.
 */
#include "ui/wendrel/logs_view.h"

#include "base/log.h"
#include "ui/kit/widgets.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace velmora::ui::wendrel {

namespace {

QString time_of(const std::string& at) { return india_time(at, QStringLiteral("HH:mm:ss")); }

// Only Problems is narrowed by the source, so the line limit counts errors alone there; the two
// books read mixed lines and are cut down in narrowed.
std::optional<std::string> severity_for(const QString& filter) {
  if (filter == QLatin1String("error")) return std::string("error");
  return std::nullopt;
}

std::vector<base::ActivityRecord> narrowed(std::vector<base::ActivityRecord> records, const QString& filter) {
  // The source's 500-line limit has applied already: a book shows its lines among the newest 500.
  if (filter == QLatin1String("live") || filter == QLatin1String("paper")) {
    const std::string mode = filter.toStdString();
    // A record without a mode belongs to neither book, so it shows under All, or under Problems if
    // it is an error.
    std::erase_if(records, [&](const base::ActivityRecord& r) { return !r.mode || *r.mode != mode; });
  }
  return records;
}

}  // namespace

const QStringList LogsView::HEADERS{QStringLiteral("Time"), QStringLiteral("Book"), QStringLiteral("What happened")};
const std::vector<std::pair<QString, QString>> LogsView::FILTERS{
    {QStringLiteral("all"), QStringLiteral("All")},
    {QStringLiteral("live"), QStringLiteral("Live")},
    {QStringLiteral("paper"), QStringLiteral("Forward Testing")},
    {QStringLiteral("error"), QStringLiteral("Problems")}};

DiaryActivitySource::DiaryActivitySource(std::string app_type, base::ActivityLog* log)
    : app_type_(std::move(app_type)), log_(log) {}

std::vector<base::ActivityRecord> DiaryActivitySource::activity_rows(std::optional<std::string> severity) {
  // A null log stands for the shared activity_log(), looked up at each read rather than in the
  // constructor.
  base::ActivityLog& log = log_ ? *log_ : base::activity_log();
  std::optional<std::string_view> sev;
  if (severity) sev = *severity;
  return log.today(app_type_, std::nullopt, sev, LogsView::LINE_LIMIT);
}

LogsView::LogsView(std::shared_ptr<ActivitySource> source, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 8, 8, 8);
  outer->setSpacing(8);

  header = new QFrame(this);
  header->setObjectName(QStringLiteral("logsHeader"));
  auto* bar = new QHBoxLayout(header);
  bar->setContentsMargins(10, 6, 10, 6);
  title_label = new QLabel(QStringLiteral("Activity Logs"), header);
  note = new QLabel(QStringLiteral("Today only. All shows every line; Live and Forward Testing show that book alone."),
                    header);
  filters = new kit::SegmentedWidget(header);
  for (const auto& [key, label] : FILTERS) filters->add_item(key, label);
  // Set before the handler is connected, so building the view starts no read.
  filters->set_current_item(QStringLiteral("all"));
  copy_btn = small_button(QStringLiteral("Copy"), theme::MUTED, false, 0, 26);
  copy_btn->setParent(header);
  copy_btn->setToolTip(QStringLiteral("Copy today's lines, to paste into a support message"));
  bar->addWidget(title_label);
  bar->addWidget(note);
  bar->addStretch(1);
  bar->addWidget(filters);
  bar->addWidget(copy_btn);
  outer->addWidget(header);

  panel = new Panel(QStringLiteral("Today"), this);
  table = make_table(HEADERS, 26);
  panel->body->addWidget(table, 1);
  fill_width(table, QStringLiteral("What happened"));
  empty = new QLabel(QStringLiteral("Nothing has happened yet today."), panel);
  empty->setAlignment(Qt::AlignCenter);
  empty->hide();
  panel->body->addWidget(empty, 1);
  outer->addWidget(panel, 1);

  timer = new QTimer(this);
  timer->setInterval(REFRESH_MS);
  connect(timer, &QTimer::timeout, this, &LogsView::refresh);
  connect(filters, &kit::SegmentedWidget::current_item_changed, this, [this](const QString& key) {
    if (key == filter_) return;
    filter_ = key;
    refresh();
  });
  connect(copy_btn, &QPushButton::clicked, this, &LogsView::copy);
  _style();
}

void LogsView::set_filter(const QString& key) {
  filters->set_current_item(key);
  // If the widget's signal has already run the handler, filter_ equals key by now and a second
  // read is skipped.
  if (filter_ != key) {
    filter_ = key;
    refresh();
  }
}

void LogsView::refresh() {
  if (in_flight_) {
    // Calls during a read fold into one: three timer ticks while it runs lead to a single further
    // read.
    pending_ = true;
    return;
  }
  start_read();
}

void LogsView::start_read() {
  pending_ = false;
  ++reads_started_;
  in_flight_ = true;
  // Remembers which filter this read serves, as filter_ may change before the answer comes.
  const QString asked = filter_;
  const auto finish = [this] {
    in_flight_ = false;
    worker_.clear();
    if (pending_ && !shut_down_) start_read();
  };
  // The worker shares ownership of the source, so closing the window mid-read frees nothing it uses.
  worker_ = shell::run_in_thread(
      this, [source = source_, severity = severity_for(asked)] { return source->activity_rows(severity); },
      [this, asked, finish](std::vector<base::ActivityRecord> records) {
        // Say Live is asked and the trader moves to Problems: the Live lines are not drawn, and
        // finish reads again with the new filter.
        if (asked == filter_)
          draw(rows_for(records, asked));
        else
          pending_ = true;  // the filter moved on: read again for the new one
        finish();
      },
      [this, finish](const QString& error) {
        // A failed read leaves the last lines on the table; while the view is shown, the timer's
        // next tick tries again.
        VL_WARN("ui", "logs view: read failed: {}", error.toStdString());
        finish();
      });
}

std::vector<RowContent> LogsView::rows_for(const std::vector<base::ActivityRecord>& records, const QString& filter) {
  std::vector<RowContent> rows;
  for (const auto& r : narrowed(records, filter)) {
    CellContent time{time_of(r.at), QStringLiteral("MUTED"), false, QStringLiteral("center"), true, {}};
    CellContent book;
    book.align = QStringLiteral("center");
    // A platform line belongs to no book, so its Book cell stays blank.
    if (r.scope != "platform") {
      const bool live = r.mode && *r.mode == "live";
      book.text = live ? QStringLiteral("LIVE") : QStringLiteral("FWD");
      book.color = live ? INDIGO : QStringLiteral("MUTED");
    }
    CellContent what;
    what.text = QString::fromStdString(r.message);
    what.color = r.severity == "error" ? ROSE : r.severity == "warning" ? AMBER_TXT : QStringLiteral("TEXT");
    rows.push_back(RowContent{time, book, what});
  }
  return rows;
}

void LogsView::draw(const std::vector<RowContent>& rows) {
  last_rows_ = rows;
  const bool none = rows.empty();
  empty->setVisible(none);
  table->setVisible(!none);
  panel->subtitle->setText(QStringLiteral("%1 line(s)").arg(rows.size()));
  apply_rows(table, shown_, rows);
}

void LogsView::on_show() {
  filters->set_current_item(QStringLiteral("all"));
  filter_ = QStringLiteral("all");
  refresh();
}

void LogsView::shutdown() {
  // finish tests this flag, so a read still under way ends without a successor. The read itself is
  // not cancelled.
  shut_down_ = true;
  pending_ = false;
  timer->stop();
}

void LogsView::copy() {
  if (copying_) return;  // one copy at a time
  copying_ = true;
  const QString asked = filter_;
  // Reads the source again instead of copying the table, so the text is current even between
  // ticks. The worker uses its own copies of the source pointer and the filter, not the view's
  // members.
  copy_worker_ = shell::run_in_thread(
      this,
      [source = source_, asked] {
        QStringList lines;
        for (const auto& r : narrowed(source->activity_rows(severity_for(asked)), asked))
          lines << time_of(r.at) + QStringLiteral("  ") + QString::fromStdString(r.message);
        return lines;
      },
      [this](QStringList lines) {
        copying_ = false;
        copy_worker_.clear();
        // Done here and not in the worker, because Qt's clipboard belongs to the GUI thread.
        QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
        panel->subtitle->setText(QStringLiteral("%1 line(s) copied").arg(lines.size()));
        Q_EMIT copied(static_cast<int>(lines.size()));
      },
      [this](const QString& error) {
        // Without this reset a single failure would leave Copy dead for the rest of the view's
        // life.
        copying_ = false;
        copy_worker_.clear();
        VL_ERROR("app", "logs view: copy failed: {}", error.toStdString());
      });
}

void LogsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shut_down_) return;
  timer->start();
  // The timer's first tick comes only after a full interval, so the first read is asked for at
  // once.
  refresh();
}

void LogsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer->stop();
}

void LogsView::_style() {
  header->setStyleSheet(
      QStringLiteral("QFrame#logsHeader { background: %1; border: 1px solid %2; border-radius: 8px; }")
          .arg(theme::SURFACE, theme::BORDER));
  title_label->setStyleSheet(
      QStringLiteral("color: %1; font-size: 15px; font-weight: 700; background: transparent;").arg(theme::TEXT));
  note->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(theme::MUTED));
  panel->_style();  // first: it paints the panel's plain labels, the empty-state one included
  empty->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(theme::MUTED));
  empty->setProperty("vl_painted", false);
  // The lines are the same but their colours may not be. Emptying shown_ takes away what
  // apply_rows would compare with, so the table is written again.
  shown_.clear();
  if (!last_rows_.empty()) apply_rows(table, shown_, last_rows_);
}

}  // namespace velmora::ui::wendrel
