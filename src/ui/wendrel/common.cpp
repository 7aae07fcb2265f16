#include "ui/wendrel/common.h"

#include "base/india_day.h"
#include "base/iso_time.h"
#include "engine/model.h"
#include "runtime/tool_rows.h"
#include "ui/kit/input_guard.h"

#include <QAbstractItemDelegate>
#include <QAbstractItemModel>
#include <QColor>
#include <QCursor>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStringList>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

namespace velmora::ui::wendrel {

QString WENDREL_RED, CYAN, AMBER_TXT, EMERALD, ROSE, INDIGO, SKY;

namespace {
const bool hues_follow_theme = [] {
  theme::follow_theme(&WENDREL_RED, QStringLiteral("#ef4444"));
  theme::follow_theme(&CYAN, QStringLiteral("#06b6d4"));
  theme::follow_theme(&AMBER_TXT, QStringLiteral("#f59e0b"));
  theme::follow_theme(&EMERALD, GAIN_WASH);
  theme::follow_theme(&ROSE, LOSS_WASH);
  theme::follow_theme(&INDIGO, QStringLiteral("#6366f1"));
  theme::follow_theme(&SKY, QStringLiteral("#0ea5e9"));
  return true;
}();
}  // namespace

QString placement_line(const QString& label, const std::vector<engine::PlaceResult>& accounts,
                       const std::string& message, const std::function<QString(const std::string&)>& who) {
  const auto name = [&](const std::string& key) {
    const QString n = who ? who(key) : QString();
    return n.isEmpty() ? QString::fromStdString(key) : n;
  };
  if (accounts.empty()) {
    return label + QStringLiteral(": not sent — ") +
           (message.empty() ? QStringLiteral("refused") : QString::fromStdString(message));
  }
  QStringList took;
  QStringList refused;
  for (const auto& a : accounts) {
    if (a.ok) {
      took << name(a.account_key);
    } else {
      refused << name(a.account_key) + QStringLiteral(" — ") +
                     (a.message.empty() ? QStringLiteral("rejected") : QString::fromStdString(a.message));
    }
  }
  QStringList parts;
  if (!took.isEmpty()) parts << QStringLiteral("placed on ") + took.join(QStringLiteral(", "));
  if (!refused.isEmpty()) parts << QStringLiteral("refused by ") + refused.join(QStringLiteral("; refused by "));
  return label + QStringLiteral(": ") + parts.join(QStringLiteral("; "));
}
namespace {

// Thousands commas into a plain fixed-point text ("-1234567.89" -> "-1,234,567.89").
QString group(const char* begin, const char* end) {
  std::string s(begin, end);
  std::size_t start = (!s.empty() && s[0] == '-') ? 1 : 0;
  std::size_t dot = s.find('.');
  if (dot == std::string::npos) dot = s.size();
  std::string out = s.substr(0, start);
  const std::size_t digits = dot - start;
  for (std::size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) out += ',';
    out += s[start + i];
  }
  out += s.substr(dot);
  return QString::fromStdString(out);
}

QString fixed(double v, int dp) {
  // 309 integer digits and the decimals asked for fit; a dp beyond reason is clamped.
  dp = std::clamp(dp, 0, 20);
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, dp);
  if (res.ec != std::errc()) return QStringLiteral("--");
  // A tiny loss rounds to zero: "0.00", never "-0.00".
  const char* from = buf;
  if (*from == '-' && std::all_of(buf + 1, res.ptr, [](char c) { return c == '0' || c == '.'; })) ++from;
  return group(from, res.ptr);
}

QString escape(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

// Calls `f` whenever rows or columns of `m` are added, removed or moved, or the model is reset
// or laid out again: anything that moves cells.
template <typename F>
void on_reshape(QAbstractItemModel* m, QObject* context, const F& f) {
  QObject::connect(m, &QAbstractItemModel::rowsInserted, context, f);
  QObject::connect(m, &QAbstractItemModel::rowsRemoved, context, f);
  QObject::connect(m, &QAbstractItemModel::rowsMoved, context, f);
  QObject::connect(m, &QAbstractItemModel::columnsInserted, context, f);
  QObject::connect(m, &QAbstractItemModel::columnsRemoved, context, f);
  QObject::connect(m, &QAbstractItemModel::columnsMoved, context, f);
  QObject::connect(m, &QAbstractItemModel::modelReset, context, f);
  QObject::connect(m, &QAbstractItemModel::layoutChanged, context, f);
}

// Keeps one column at the larger of its content width and the table's spare width.
class GrowKeeper : public QObject {
 public:
  GrowKeeper(QTableWidget* table, int column, bool within)
      : QObject(table), table_(table), column_(column), within_(within) {
    setObjectName(QStringLiteral("vl_fill_width"));
    timer_.setSingleShot(true);
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, &GrowKeeper::refit);
    auto* header = table->horizontalHeader();
    header->setSectionResizeMode(column, QHeaderView::Interactive);
    table->viewport()->installEventFilter(this);
    connect(header, &QHeaderView::sectionResized, this, [this](int logical, int, int) {
      if (logical != column_) refit();
    });
    auto* model = table->model();
    const auto later = [this] {
      if (!timer_.isActive()) timer_.start();
    };
    connect(model, &QAbstractItemModel::rowsInserted, this, later);
    connect(model, &QAbstractItemModel::rowsRemoved, this, later);
    connect(model, &QAbstractItemModel::dataChanged, this, later);
    connect(model, &QAbstractItemModel::modelReset, this, later);
    refit();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The type first: the viewport also reports to us while the table is being destroyed.
    if (event->type() == QEvent::Resize && watched == table_->viewport()) refit();
    return QObject::eventFilter(watched, event);
  }

  void refit() {
    if (busy_ || column_ >= table_->columnCount()) return;
    busy_ = true;
    auto* header = table_->horizontalHeader();
    const int content =
        std::max(static_cast<QAbstractItemView*>(table_)->sizeHintForColumn(column_), header->sectionSizeHint(column_));
    int others = 0;
    for (int c = 0; c < table_->columnCount(); ++c) {
      if (c != column_ && !header->isSectionHidden(c)) others += header->sectionSize(c);
    }
    const int left = table_->viewport()->width() - others;
    // Within the view, a longer text is elided (its tool tip holds it) so the columns after it stay
    // on screen; otherwise the column is never narrower than its text.
    header->resizeSection(column_,
                          within_ ? std::max(header->sectionSizeHint(column_), left) : std::max(content, left));
    busy_ = false;
  }

 private:
  QTableWidget* table_;
  int column_;
  bool within_;
  QTimer timer_;
  bool busy_ = false;
};

// What make_table makes. The header asks a size-to-contents column for its content width on every
// cell written, and the view answers by measuring every row of it; this table keeps each column's
// answer until something that can change it happens. It also keeps the header's minimum section
// size as a number: left to the style, it is worked out again from the style sheet each time.
class Table : public QTableWidget {
 public:
  explicit Table(int columns) : QTableWidget(0, columns) {
    auto* m = model();
    connect(m, &QAbstractItemModel::dataChanged, this, &Table::changed);
    const auto all = [this] { forget_all(); };
    on_reshape(m, this, all);
    // A row hidden or shown is left out of, or taken into, the measure.
    connect(verticalHeader(), &QHeaderView::sectionResized, this, all);
    viewport()->installEventFilter(this);
    horizontalHeader()->installEventFilter(this);
    forget_all();
  }
  ~Table() override {
    // The base class still clears the model and its children after this: nothing reaches members
    // that are gone by then.
    model()->disconnect(this);
    verticalHeader()->disconnect(this);
    viewport()->removeEventFilter(this);
    horizontalHeader()->removeEventFilter(this);
  }

  int sizeHintForColumn(int column) const override {
    const int precision = horizontalHeader()->resizeContentsPrecision();
    // Past the precision the view measures the rows around the scroll position: nothing to keep.
    if (column < 0 || column >= static_cast<int>(widths_.size()) || precision <= 0 || rowCount() > precision)
      return QTableWidget::sizeHintForColumn(column);
    int& width = widths_[static_cast<std::size_t>(column)];
    if (width < 0) {
      if (!lengths_known_) take_lengths();
      width = QTableWidget::sizeHintForColumn(column);
    }
    return width;
  }

  // Inside a fill a column is looked at cell by cell only until that would cost more than
  // measuring it once: past that it is simply measured again afterwards.
  void begin_fill(const std::vector<int>& modes) {
    if (filling_++ == 0) {
      looked_.assign(widths_.size(), 0);
      fill_modes_ = modes;
    }
  }
  void end_fill() {
    if (filling_ > 0) --filling_;
  }

  void forget_all() {
    widths_.assign(static_cast<std::size_t>(std::max(0, columnCount())), -1);
    stale_.assign(widths_.size(), false);
    lengths_known_ = false;
  }

  // The header's minimum as the style gives it for the font in force, kept as a number; left
  // alone once a caller has set a minimum of its own.
  void keep_min_section() {
    QHeaderView* header = horizontalHeader();
    if (min_section_ >= 0 && header->minimumSectionSize() != min_section_) return;
    header->setMinimumSectionSize(-1);
    min_section_ = header->minimumSectionSize();
    header->setMinimumSectionSize(min_section_);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ChildAdded:
      case QEvent::ChildRemoved:
      case QEvent::LayoutRequest:
        // A hosted widget came, went or changed its size hint.
        if (watched == viewport()) forget_all();
        break;
      case QEvent::FontChange:
      case QEvent::StyleChange:
        if (watched == horizontalHeader()) keep_min_section();
        break;
      default:
        break;
    }
    return QTableWidget::eventFilter(watched, event);
  }

  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) forget_all();
    QTableWidget::changeEvent(event);
  }

 private:
  static bool leaves_width(int role) {
    switch (role) {
      case Qt::ForegroundRole:
      case Qt::BackgroundRole:
      case Qt::ToolTipRole:
      case Qt::StatusTipRole:
      case Qt::WhatsThisRole:
      case Qt::TextAlignmentRole:
        return true;
      default:
        return false;
    }
  }

  int text_length(int row, int column) const {
    const QTableWidgetItem* it = item(row, column);
    return it ? static_cast<int>(it->text().size()) : -1;
  }

  void take_lengths() const {
    const int rows = rowCount();
    const int columns = columnCount();
    lengths_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns), -1);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) lengths_[static_cast<std::size_t>(r) * columns + c] = text_length(r, c);
    lengths_known_ = true;
  }

  int cell_width(const QModelIndex& index) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const int width = itemDelegateForIndex(index)->sizeHint(option, index).width();
    return showGrid() ? width + 1 : width;
  }

  void changed(const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles) {
    if (!roles.isEmpty() && std::all_of(roles.begin(), roles.end(), &Table::leaves_width)) return;
    // Unknown lengths mean every width is forgotten already.
    if (!lengths_known_) return;
    const int columns = columnCount();
    if (static_cast<std::size_t>(rowCount()) * static_cast<std::size_t>(columns) != lengths_.size() ||
        widths_.size() != static_cast<std::size_t>(columns)) {
      forget_all();
      return;
    }
    if (filling_ > 0 && looked_.size() != widths_.size()) looked_.assign(widths_.size(), 0);
    if (stale_.size() != widths_.size()) stale_.assign(widths_.size(), false);
    const int budget = std::max(8, rowCount() / 16);
    for (int c = top_left.column(); c <= bottom_right.column() && c < columns; ++c) {
      const auto column = static_cast<std::size_t>(c);
      int& width = widths_[column];
      bool remeasure = false;
      for (int r = top_left.row(); r <= bottom_right.row(); ++r) {
        int& known = lengths_[static_cast<std::size_t>(r) * columns + c];
        const int length = text_length(r, c);
        if (length != known) {
          known = length;
          remeasure = true;
        } else if (width >= 0 && !remeasure && !stale_[column]) {
          // Nothing measures a column of another mode on a write: forgotten, it costs nothing
          // until its owner asks (after a length change, on a timer).
          if (!sized_by_header(c) || (filling_ > 0 && ++looked_[column] > budget)) {
            remeasure = true;
          } else if (cell_width(model()->index(r, c)) > width) {
            // The same length can still be wider (another font, wider letters): one cell says so.
            remeasure = true;
          }
        }
      }
      if (!remeasure || width < 0) continue;
      if (filling_ == 0 && sized_by_header(c)) {
        // The header sizes such a column itself, on every write, before the change reaches us: it
        // keeps the old width until the writes of this turn are done, then measures once, before
        // anything is painted (the paint request is posted at a lower priority).
        stale_[column] = true;
        if (!refit_posted_) {
          refit_posted_ = true;
          QMetaObject::invokeMethod(
              this, [this] { refit(); }, Qt::QueuedConnection);
        }
      } else {
        // Measured when a fill ends or when its owner asks: forgotten now.
        width = -1;
      }
    }
  }

  bool sized_by_header(int column) const {
    if (filling_ == 0) return horizontalHeader()->sectionResizeMode(column) == QHeaderView::ResizeToContents;
    return column < static_cast<int>(fill_modes_.size()) &&
           fill_modes_[static_cast<std::size_t>(column)] == QHeaderView::ResizeToContents;
  }

  void refit() {
    refit_posted_ = false;
    bool any = false;
    for (std::size_t c = 0; c < stale_.size() && c < widths_.size(); ++c) {
      if (stale_[c]) {
        widths_[c] = -1;
        any = true;
      }
    }
    stale_.assign(widths_.size(), false);
    if (any) QMetaObject::invokeMethod(horizontalHeader(), "resizeSections");
  }

  int filling_ = 0;
  std::vector<int> looked_;      // cells looked at per column in the current fill
  std::vector<int> fill_modes_;  // the columns' resize modes before the current fill
  std::vector<bool> stale_;      // size-to-contents columns to measure once this turn's writes are done
  bool refit_posted_ = false;
  int min_section_ = -1;
  mutable std::vector<int> widths_;   // per column; -1: measure when asked
  mutable std::vector<int> lengths_;  // text length per cell (row-major) when the widths were taken
  mutable bool lengths_known_ = false;
};

void enable_updates_quietly(QWidget* widget) {
  widget->setAttribute(Qt::WA_UpdatesDisabled, false);
  for (QObject* child : widget->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w && !w->isWindow() && !w->testAttribute(Qt::WA_ForceUpdatesDisabled) &&
        w->testAttribute(Qt::WA_UpdatesDisabled))
      enable_updates_quietly(w);
  }
}

std::vector<QWidget*> shown_cell_widgets(QTableWidget* table) {
  std::vector<QWidget*> out;
  for (QObject* child : table->viewport()->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w && !w->isHidden()) out.push_back(w);
  }
  return out;
}

}  // namespace

// While a fill runs the table paints nothing; what it changed is noted here so that its end can
// repaint only those cells. Anything that moves cells or widgets makes it repaint all.
struct BulkFill::Repaint : QObject {
  explicit Repaint(QTableWidget* t) : table(t), widgets(shown_cell_widgets(t)) {
    auto* m = t->model();
    // Plain coordinates: anything that would move them repaints the whole table anyway.
    connect(m, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& a, const QModelIndex& b) {
      if (whole) return;
      if (cells.size() >= MAX_RANGES) {
        whole = true;
        return;
      }
      cells.push_back({a.row(), a.column(), b.row(), b.column()});
    });
    const auto all = [this] { whole = true; };
    on_reshape(m, this, all);
    for (QHeaderView* h : {t->horizontalHeader(), t->verticalHeader()}) {
      connect(h, &QHeaderView::sectionResized, this, all);
      connect(h, &QHeaderView::sectionMoved, this, all);
    }
    for (QScrollBar* bar : {t->horizontalScrollBar(), t->verticalScrollBar()}) {
      connect(bar, &QScrollBar::valueChanged, this, all);
      connect(bar, &QScrollBar::rangeChanged, this, all);
    }
    t->viewport()->installEventFilter(this);
  }
  ~Repaint() override { table->viewport()->removeEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::Move:
      case QEvent::Show:
      case QEvent::Hide:
        whole = true;
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

  // Updates back on. Turning them on the usual way repaints the table and everything in it.
  void finish() {
    if (whole || !table->isVisible() || shown_cell_widgets(table) != widgets) {
      table->setUpdatesEnabled(true);
      return;
    }
    table->setAttribute(Qt::WA_ForceUpdatesDisabled, false);
    enable_updates_quietly(table);
    // What turning updates on would repaint, less the cells left as they were: the header, the
    // scroll bars, and the hosted widgets, whose own changes went unpainted during the fill.
    table->horizontalHeader()->viewport()->update();
    table->verticalHeader()->viewport()->update();
    table->horizontalScrollBar()->update();
    table->verticalScrollBar()->update();
    for (QWidget* w : widgets) w->update();
    QWidget* viewport = table->viewport();
    const QAbstractItemModel* m = table->model();
    // A cell's rectangle from its row's and column's places, each looked up once: a view's own
    // lookup per cell costs more than the rest of a figures-only repaint.
    QHeaderView* across = table->horizontalHeader();
    QHeaderView* down = table->verticalHeader();
    const int grid = table->showGrid() ? 1 : 0;
    struct Place {
      int at = 0, size = 0;
      bool shown = false;
    };
    std::vector<std::optional<Place>> cols(static_cast<std::size_t>(std::max(0, m->columnCount())));
    std::vector<std::optional<Place>> rows(static_cast<std::size_t>(std::max(0, m->rowCount())));
    const auto place = [](std::vector<std::optional<Place>>& known, QHeaderView* h, int i) -> Place {
      if (i < 0 || i >= static_cast<int>(known.size())) return {};
      auto& at = known[static_cast<std::size_t>(i)];
      if (!at) at = h->isSectionHidden(i) ? Place{} : Place{h->sectionViewportPosition(i), h->sectionSize(i), true};
      return *at;
    };
    const auto cell_rect = [&](int row, int column) -> QRect {
      const Place c = place(cols, across, column);
      const Place r = place(rows, down, row);
      if (!c.shown || !r.shown) return {};
      return QRect(c.at, r.at, c.size - grid, r.size - grid);
    };
    for (const Range& r : cells) {
      const QModelIndex a = m->index(r.top, r.left);
      const QModelIndex b = m->index(r.bottom, r.right);
      if (a.isValid() && b.isValid()) viewport->update(cell_rect(r.top, r.left) | cell_rect(r.bottom, r.right));
    }
  }

  struct Range {
    int top, left, bottom, right;
  };
  static constexpr std::size_t MAX_RANGES = 256;
  QTableWidget* table;
  std::vector<QWidget*> widgets;  // the cell widgets shown when the fill began
  std::vector<Range> cells;
  bool whole = false;
};

QString fmt(Value value, int dp) {
  if (!value || !std::isfinite(*value)) return QStringLiteral("--");
  return fixed(*value, dp);
}

QString fmt(const QString& text, int dp) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok) return QStringLiteral("--");
  return fmt(v, dp);
}

QString fmt_int(Value value) {
  if (!value || !std::isfinite(*value)) return QStringLiteral("--");
  const double t = std::trunc(*value);
  return fixed(t == 0.0 ? 0.0 : t, 0);  // -0.9 truncates to 0, never "-0"
}

QString india_time(const std::string& stamp, const QString& format) {
  const auto wall = base::parse_local_iso(stamp);
  if (!wall) return QString::fromStdString(stamp);
  const auto utc = base::from_india(*wall);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(utc.time_since_epoch()).count();
  const QDateTime india = QDateTime::fromMSecsSinceEpoch(
      ms, QTimeZone(static_cast<int>(std::chrono::seconds(base::INDIA_UTC_OFFSET).count())));
  return QLocale::c().toString(india, format);
}

QString pnl_color(Value value) {
  if (!value || std::isnan(*value)) return theme::MUTED;
  return *value >= 0 ? EMERALD : ROSE;
}

// ---- Panel ----------------------------------------------------------------------------------

Panel::~Panel() { kit::quiet_teardown(this); }

Panel::Panel(const QString& title_text, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("wendrelPanel"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 8, 10, 8);
  outer->setSpacing(6);

  title_row = new QHBoxLayout();
  title_row->setSpacing(8);
  title = new QLabel(title_text, this);
  subtitle = new QLabel(this);
  figure_label = new QLabel(this);
  figure_value = new QLabel(this);
  figure_value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  title_gap = new QSpacerItem(18, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  figure_gap = new QSpacerItem(6, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  right = new QHBoxLayout();
  right->setSpacing(6);
  title_row->addWidget(title);
  title_row->addWidget(subtitle);
  title_row->addItem(title_gap);
  title_row->addWidget(figure_label);
  title_row->addItem(figure_gap);
  title_row->addWidget(figure_value);
  title_row->addStretch(1);
  title_row->addLayout(right);
  outer->addLayout(title_row);

  body = new QVBoxLayout();
  body->setSpacing(6);
  outer->addLayout(body, 1);
  _style();
}

void Panel::_style() {
  theme::paint_labels(this);
  setStyleSheet(QStringLiteral("QFrame#wendrelPanel { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(theme::SURFACE, theme::BORDER));
  const auto own = [](QLabel* label, const QString& sheet) {
    if (!label) return;
    label->setStyleSheet(sheet);
    label->setProperty("vl_painted", false);  // a colour of its own from here on
  };
  own(title, QStringLiteral("color: %1; font-size: 14px; font-weight: 600; background: transparent;").arg(theme::TEXT));
  own(subtitle, QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(theme::MUTED));
  own(figure_label, QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(theme::MUTED));
  if (figure_label) figure_label->setText(figure_label->text());
  drawn_.clear();  // the theme's colours are in the texts
  if (figures_) draw_figures();
  for (QTableWidget* table : findChildren<QTableWidget*>()) {
    // Tables inside a nested panel are that panel's.
    QWidget* up = table->parentWidget();
    while (up && !qobject_cast<Panel*>(up)) up = up->parentWidget();
    if (up != this) continue;
    const QVariant px = table->property("headerPx");
    style_table(table, px.isValid() ? px.toInt() : 10);
  }
}

void Panel::set_figures(const QString& label, const std::vector<FigureItem>& given, const ColorOf& color_of, int dp,
                        const ColorBy& color_by) {
  figures_ = Figures{label, given, color_of, dp, color_by};
  draw_figures();
}

void Panel::set_figures_wrap(bool wrap) {
  figures_wrap_ = wrap;
  figure_floor_ = 0;
  if (figures_) draw_figures();
}

void Panel::draw_figures() {
  const auto& [label, given, color_of, dp, color_by] = *figures_;
  figure_label->setText(label.toUpper());
  std::vector<FigureItem> items = given;
  if (items.empty()) items.push_back(FigureItem{"none", "", std::nullopt});
  const bool single = items.size() == 1;

  QStringList parts, template_parts, tips;
  QString single_colour;
  for (const auto& item : items) {
    const QString text = item.value ? fmt(item.value, dp) : QStringLiteral("--");
    QString colour;
    if (color_by) colour = color_by(item);
    if (colour.isEmpty() && color_of) colour = color_of(item.value);
    if (colour.isEmpty()) colour = theme::TEXT;
    if (single) single_colour = colour;
    if (!single && !item.label.empty()) {
      // Client ids come from the platform: text, never markup. Wrapped, an account's figure breaks
      // nowhere inside.
      const QString gap = figures_wrap_ ? QStringLiteral("&nbsp;") : QStringLiteral(" ");
      QString name = escape(item.label);
      if (figures_wrap_) name.replace(QLatin1Char(' '), gap);
      parts << QStringLiteral("<span style=\"color:%1\">%2:</span>%5<span style=\"color:%3\">%4</span>")
                   .arg(theme::TEXT, name, colour, text.toHtmlEscaped(), gap);
      template_parts << QString::fromStdString(item.label) + QStringLiteral(": -9,99,999");
    } else {
      parts << QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour, text.toHtmlEscaped());
      template_parts << QStringLiteral("-9,99,999");
    }
    tips << (item.label.empty() ? QStringLiteral("--") : QString::fromStdString(item.label)) + QStringLiteral(": ") +
                (item.value ? fmt(item.value, 2) : QStringLiteral("--"));
  }

  QString real;
  if (single) {
    real = items.front().value ? fmt(items.front().value, dp) : QStringLiteral("--");
  } else {
    real = QStringLiteral("<b>") +
           parts.join(figures_wrap_ ? QStringLiteral("&nbsp;&nbsp; ") : QStringLiteral("&nbsp;&nbsp;&nbsp;")) +
           QStringLiteral("</b>");
  }
  const QString sheet =
      QStringLiteral("color: %1; font-size: 14px; font-weight: 700; font-family: %2; background: transparent;")
          .arg(single ? single_colour : theme::TEXT, MONO_CSS);
  const QString templ = template_parts.join(QStringLiteral("   "));
  const QString tip = tips.join(QLatin1Char('\n'));
  // A repaint with the same figures sets nothing: a style sheet and two text measures each second
  // cost more than the rest of a books refresh.
  QString drawn = label.toUpper() + QChar(0x1e) + (single ? QStringLiteral("1") : QStringLiteral("n")) + QChar(0x1e) +
                  real + QChar(0x1e) + sheet + QChar(0x1e) + templ + QChar(0x1e) + tip;
  if (drawn == drawn_ && figure_value->text() == real && figure_value->styleSheet() == sheet) return;
  drawn_ = std::move(drawn);
  figure_value->setTextFormat(single ? Qt::PlainText : Qt::RichText);
  figure_value->setStyleSheet(sheet);
  figure_value->setProperty("vl_painted", false);

  // The floor: the widest of a worst-case template, the real text and every earlier width; wrapped,
  // of one account's.
  figure_value->setWordWrap(false);
  figure_value->setTextFormat(Qt::PlainText);
  int template_w = 0;
  for (const QString& part : figures_wrap_ ? template_parts : QStringList{templ}) {
    figure_value->setText(part);
    template_w = std::max(template_w, figure_value->sizeHint().width());
  }
  figure_value->setTextFormat(single ? Qt::PlainText : Qt::RichText);
  figure_value->setText(real);
  const int real_w = figures_wrap_ && !single ? 0 : figure_value->sizeHint().width();
  figure_value->setWordWrap(figures_wrap_ && !single);
  figure_floor_ = std::max({figure_floor_, template_w, real_w});
  figure_value->setMinimumWidth(figure_floor_);
  figure_value->setToolTip(tip);
}

// ---- buttons and boxes ------------------------------------------------------------------------

namespace {

void style_small(QPushButton* b, const QString& color, bool filled, int pad) {
  const QString base = color.isEmpty() ? theme::MUTED : color;
  if (filled) {
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: 4px;"
                                    " font-size: 11px; font-weight: 700; padding: 0 %2px; }"
                                    "QPushButton:disabled { background: %3; color: %4; }")
                         .arg(theme::under_white(base))
                         .arg(pad)
                         .arg(theme::SURFACE_2, theme::MUTED));
  } else {
    const QString c = theme::readable(base);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                    " border-radius: 4px; font-size: 11px; font-weight: 700; padding: 0 %2px; }"
                                    "QPushButton:hover { background: %3; }"
                                    "QPushButton:disabled { color: %4; border: 1px solid %5; }")
                         .arg(c)
                         .arg(pad)
                         .arg(QColor(c).name() + QStringLiteral("22"), theme::MUTED, theme::BORDER));
  }
}

}  // namespace

QPushButton* small_button(const QString& text, const QString& color, bool filled, int width, int height, int pad) {
  auto* b = new QPushButton(text);
  b->setFixedHeight(height);
  if (width > 0) b->setFixedWidth(width);
  b->setCursor(Qt::PointingHandCursor);
  style_small(b, color, filled, pad);
  // A button lives across theme changes: its hue is made readable on the new grounds.
  QObject::connect(&theme::bus(), &theme::ThemeBus::changed, b, [b, color, filled, pad] {
    const auto shell = theme::shell_palette_for(b);  // a tool's view on a shell page keeps the shell's
    style_small(b, color, filled, pad);
  });
  return b;
}

QPushButton* mouse_only(QPushButton* b) {
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  b->setDefault(false);
  kit::one_press(b);
  return b;
}

QWidget* hbox(std::initializer_list<QWidget*> widgets, int spacing, Margins m) {
  auto* host = new QWidget();
  auto* row = new QHBoxLayout(host);
  row->setSpacing(spacing);
  row->setContentsMargins(m.left, m.top, m.right, m.bottom);
  for (QWidget* w : widgets) {
    if (w)
      row->addWidget(w);
    else
      row->addStretch(1);
  }
  return host;
}

QWidget* cell_host(QWidget* widget, Margins margins) {
  QWidget* host = hbox({widget}, 6, margins);
  host->setMinimumWidth(host->sizeHint().width() + ITEM_PAD_PX);
  return host;
}

// ---- tables ----------------------------------------------------------------------------------

QTableWidget* make_table(const QStringList& headers, int row_height) {
  auto* t = new Table(static_cast<int>(headers.size()));
  // Style sheets cannot upper-case a header, so the items carry it; the given text stays as data.
  for (int c = 0; c < headers.size(); ++c) {
    auto* h = new QTableWidgetItem(headers[c].toUpper());
    h->setData(Qt::UserRole, headers[c]);
    t->setHorizontalHeaderItem(c, h);
  }
  t->verticalHeader()->setVisible(false);
  t->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  t->verticalHeader()->setDefaultSectionSize(row_height);
  t->verticalHeader()->setMinimumSectionSize(1);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setSelectionMode(QAbstractItemView::NoSelection);
  t->setFocusPolicy(Qt::NoFocus);
  t->setShowGrid(false);
  t->setAlternatingRowColors(true);
  t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  t->horizontalHeader()->setStretchLastSection(false);
  style_table(t);
  t->keep_min_section();
  return t;
}

void style_table(QTableWidget* table, int header_px) {
  if (!table) return;
  using namespace theme;
  table->setProperty("headerPx", header_px);
  table->setStyleSheet(
      QStringLiteral(
          "QTableWidget { background: transparent; border: none; font-size: 12px; color: %1;"
          " alternate-background-color: %2; gridline-color: %3; }"
          "QHeaderView { background: transparent; border: none; }"
          "QHeaderView::section { background: transparent; color: %4; font-size: %5px; font-weight: 700; border: none;"
          " border-bottom: 1px solid %3; padding: 4px 6px; }"
          "QTableCornerButton::section { background: transparent; border: none; }"
          "QTableWidget::item { padding: 0px 6px; border: none; }"
          "QTableWidget QLineEdit { background: %6; color: %1; border: 1px solid %3; border-radius: 4px;"
          " padding: 1px 4px; selection-background-color: %7; }"
          "QTableWidget QLineEdit:disabled { color: %4; }"
          "QTableWidget QComboBox { background: %6; color: %1; border: 1px solid %3; border-radius: 4px;"
          " padding: 1px 4px; }"
          "QTableWidget QComboBox:disabled { color: %4; }"
          "QTableWidget QComboBox QAbstractItemView { background: %8; color: %1; selection-background-color: %2;"
          " selection-color: %1; }")
          .arg(TEXT, SURFACE_2, BORDER, MUTED)
          .arg(header_px)
          .arg(INPUT, ACCENT, SURFACE) +
      scrollbars());
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void fill_width(QTableWidget* table, const QString& grow, bool within_view) {
  if (!table) return;
  if (auto* old = table->findChild<QObject*>(QStringLiteral("vl_fill_width"), Qt::FindDirectChildrenOnly)) delete old;
  int column = -1;
  for (int c = 0; c < table->columnCount(); ++c) {
    auto* h = table->horizontalHeaderItem(c);
    if (h && (h->data(Qt::UserRole).toString() == grow || h->text() == grow)) {
      column = c;
      break;
    }
  }
  if (column < 0) {
    table->horizontalHeader()->setStretchLastSection(true);
    return;
  }
  new GrowKeeper(table, column, within_view);
}

void clear_cell_widgets(QTableWidget* table) {
  if (!table) return;
  for (int r = 0; r < table->rowCount(); ++r) {
    for (int c = 0; c < table->columnCount(); ++c) {
      if (QWidget* w = table->cellWidget(r, c)) {
        // Hidden now: the view deletes it only on a later turn of the event loop, and until then it
        // would show (and take clicks) over the row that replaces it.
        w->hide();
        table->removeCellWidget(r, c);
      }
    }
  }
  if (auto* t = dynamic_cast<Table*>(table)) t->forget_all();
}

QTableWidgetItem* cell(const QString& text, const QString& color, bool bold, const QString& align, bool mono,
                       const QString& valign) {
  auto* item = new QTableWidgetItem(text);
  if (!color.isEmpty()) item->setForeground(QColor(color));
  // Only family and weight are set: the size and the rest resolve against the table's own font.
  QFont f;
  if (mono) f.setFamilies(MONO_FAMILIES);
  f.setBold(bold);
  item->setFont(f);
  Qt::Alignment a;
  if (align == QLatin1String("right"))
    a = Qt::AlignRight;
  else if (align == QLatin1String("center"))
    a = Qt::AlignHCenter;
  else
    a = Qt::AlignLeft;
  if (align == QLatin1String("center"))
    a |= Qt::AlignVCenter;
  else
    a |= valign == QLatin1String("bottom") ? Qt::AlignBottom : Qt::AlignVCenter;
  item->setTextAlignment(a);
  return item;
}

BulkFill::BulkFill(QTableWidget* table) : table_(table) {
  if (!table_) return;
  auto* header = table_->horizontalHeader();
  modes_.reserve(table_->columnCount());
  for (int c = 0; c < table_->columnCount(); ++c) modes_.push_back(header->sectionResizeMode(c));
  if (auto* t = dynamic_cast<Table*>(table_)) t->begin_fill(modes_);
  // Updates already off belong to an enclosing fill (or a theme switch), which turns them on.
  if (table_->updatesEnabled()) {
    repaint_ = std::make_unique<Repaint>(table_);
    table_->setUpdatesEnabled(false);
  }
  for (int c = 0; c < table_->columnCount(); ++c) header->setSectionResizeMode(c, QHeaderView::Interactive);
}

BulkFill::~BulkFill() {
  if (!table_) return;
  if (auto* t = dynamic_cast<Table*>(table_)) t->end_fill();
  auto* header = table_->horizontalHeader();
  const int n = std::min<int>(table_->columnCount(), static_cast<int>(modes_.size()));
  for (int c = 0; c < n; ++c) header->setSectionResizeMode(c, static_cast<QHeaderView::ResizeMode>(modes_[c]));
  if (repaint_) repaint_->finish();
}

void bulk_fill(QTableWidget* table, const std::function<void()>& fill) {
  BulkFill scope(table);
  fill();
}

QString exit_word(const runtime::LegExit& exit) {
  if (exit.pressable) return QStringLiteral("Exit");
  if (exit.state == runtime::ExitState::square_off) return QStringLiteral("In square-off\u2026");
  return QStringLiteral("Exit sent\u2026");
}

}  // namespace velmora::ui::wendrel
