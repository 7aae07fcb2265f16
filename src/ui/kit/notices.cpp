#include "ui/kit/notices.h"

#include "ui/kit/icons.h"
#include "ui/kit/input_guard.h"
#include "ui/kit/kit_theme.h"
#include "ui/kit/widgets.h"
#include "ui/screen.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QEvent>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace velmora::ui::kit {
namespace {

// Keeps one window's notices laid out under each other, and re-lays them when the window resizes.
class InfoBarStack : public QObject {
 public:
  static constexpr int FOLLOW_MS = 200;

  explicit InfoBarStack(QWidget* host) : QObject(host), host_(host) {
    setObjectName(QStringLiteral("vl_info_bar_stack"));
    host->installEventFilter(this);
    // The buttons under the notices move with the window's pages and panels, which tell the window
    // nothing: while a notice is up its place is checked again a few times a second.
    follow_ = new QTimer(this);
    follow_->setInterval(FOLLOW_MS);
    connect(follow_, &QTimer::timeout, this, [this] { layout_bars(false); });
  }

  static InfoBarStack* of(QWidget* host) {
    if (auto* s = host->findChild<InfoBarStack*>(QStringLiteral("vl_info_bar_stack"), Qt::FindDirectChildrenOnly)) {
      return s;
    }
    return new InfoBarStack(host);
  }

  void add(InfoBar* bar) {
    bars_.append(bar);
    // The dying bar is dropped by its QObject address: it is no InfoBar any more at this point.
    QObject::connect(bar, &QObject::destroyed, this, [this](QObject* gone) {
      bars_.removeIf([gone](const QPointer<QObject>& b) { return b.data() == gone; });
      layout_bars();
    });
    layout_bars();
  }

  QList<InfoBar*> bars() const {
    QList<InfoBar*> out;
    for (const auto& b : bars_) {
      if (b) out.append(static_cast<InfoBar*>(b.data()));
    }
    return out;
  }

  // `raise`: over everything else of the window again (not on the follow-up checks, which would only
  // repaint).
  void layout_bars(bool raise = true) {
    bars_.removeAll(QPointer<QObject>());
    if (bars_.isEmpty()) {
      follow_->stop();
      return;
    }
    if (!follow_->isActive()) follow_->start();
    const QList<QRect> clear = order_buttons();
    int y = InfoBar::TOP_MARGIN;
    const int width = std::min(InfoBar::MAX_WIDTH, std::max(200, host_->width() - 48));
    for (const auto& o : bars_) {
      if (!o) continue;
      auto* b = static_cast<InfoBar*>(o.data());
      b->setFixedWidth(width);
      b->adjustSize();
      QRect place((host_->width() - width) / 2, y, width, b->height());
      // Below every order button it would cover; each step moves it down, so this ends.
      for (bool moved = true; moved;) {
        moved = false;
        for (const QRect& button : clear) {
          if (!place.intersects(button)) continue;
          place.moveTop(button.bottom() + 1 + InfoBar::SPACING);
          moved = true;
        }
      }
      if (b->pos() != place.topLeft()) b->move(place.topLeft());
      if (raise) b->raise();
      y = place.bottom() + 1 + InfoBar::SPACING;
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == host_ && event->type() == QEvent::Resize) layout_bars();
    return false;
  }

 private:
  // The places of the window's order buttons on screen now. A table's own row buttons are not kept
  // clear: a table fills its part of the window, and its rows scroll.
  QList<QRect> order_buttons() const {
    QList<QRect> out;
    for (QAbstractButton* b : host_->findChildren<QAbstractButton*>()) {
      if (!is_one_press(b) || b->window() != host_ || !b->isVisible()) continue;
      bool in_table = false;
      for (QWidget* p = b->parentWidget(); p && p != host_ && !in_table; p = p->parentWidget())
        in_table = qobject_cast<QAbstractItemView*>(p) != nullptr;
      if (in_table) continue;
      out.append(QRect(b->mapTo(host_, QPoint(0, 0)), b->size()));
    }
    return out;
  }

  QWidget* host_;
  QList<QPointer<QObject>> bars_;  // InfoBars, held as QObjects so a dying one is never cast
  QTimer* follow_ = nullptr;
};

// A notice's title: it asks for the room of its words, takes less where a band sets notices side by
// side, and shows them cut to the room it has.
class NoticeTitle : public StrongBodyLabel {
 public:
  NoticeTitle(const QString& words, QWidget* parent) : StrongBodyLabel(words, parent), words_(words) {}
  const QString& words() const { return words_; }
  QSize sizeHint() const override {
    QSize hint = StrongBodyLabel::sizeHint();
    hint.setWidth(fontMetrics().horizontalAdvance(words_) + 2 * margin() + 2);
    return hint;
  }
  QSize minimumSizeHint() const override {
    QSize least = sizeHint();
    // A few of its first letters at least.
    least.setWidth(std::min(least.width(), 8 * fontMetrics().averageCharWidth()));
    return least;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    StrongBodyLabel::resizeEvent(event);
    const QString shown = fontMetrics().elidedText(words_, Qt::ElideRight, std::max(0, width() - 2 * margin()));
    if (text() != shown) setText(shown);
  }

 private:
  QString words_;
};

QColor level_colour(InfoLevel level, bool dark) {
  switch (level) {
    case InfoLevel::information:
      return dark ? QColor(0x60, 0xcd, 0xff) : QColor(0x00, 0x5f, 0xb8);
    case InfoLevel::success:
      return dark ? QColor(0x6c, 0xcb, 0x5f) : QColor(0x0f, 0x7b, 0x0f);
    case InfoLevel::warning:
      return dark ? QColor(0xfc, 0xe1, 0x00) : QColor(0x9d, 0x5d, 0x00);
    case InfoLevel::error:
      return dark ? QColor(0xff, 0x99, 0xa4) : QColor(0xc4, 0x2b, 0x1c);
  }
  return {};
}

Icon level_icon(InfoLevel level) {
  switch (level) {
    case InfoLevel::information:
      return Icon::info;
    case InfoLevel::success:
      return Icon::success;
    case InfoLevel::warning:
      return Icon::warning;
    case InfoLevel::error:
      return Icon::error;
  }
  return Icon::info;
}

// An alarm's whole words, opened from its line in a band: a popup inside the screen, so the band
// and the window keep their size. The press that closes it (anywhere outside) presses nothing else.
class NoticeWords : public QFrame {
 public:
  NoticeWords(QWidget* bar, const QString& title, const QString& text, const QColor& tone) : QFrame(bar, Qt::Popup) {
    setObjectName(QStringLiteral("vl_info_bar_words"));
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_NoMouseReplay);
    setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(6);
    auto* head = new StrongBodyLabel(title, this);
    head->setTextFormat(Qt::PlainText);
    head->setWordWrap(true);
    head->setVisible(!title.isEmpty());
    column->addWidget(head);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    words_ = new BodyLabel(text, scroll);
    words_->setObjectName(QStringLiteral("vl_info_bar_words_text"));
    words_->setTextFormat(Qt::PlainText);
    words_->setWordWrap(true);
    words_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    words_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll->setWidget(words_);
    column->addWidget(scroll, 1);
    const KitColours c = colours(bar);
    setStyleSheet(QStringLiteral("QFrame#vl_info_bar_words { background: %1; border: 1px solid %2; border-radius: 6px; }"
                                 "QFrame#vl_info_bar_words QLabel { background: transparent; color: %3; }")
                      .arg(css(c.surface), css(tone), css(c.text)));
  }

  // As wide as `across` (the band's width) and as tall as its words, under `under` (the bar) or over
  // it where the screen has no room below; never past the screen's available area.
  void place(const QRect& under, int across) {
    QScreen* screen = parentWidget() ? parentWidget()->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(under.topLeft(), QSize(across, 600));
    const int width = std::clamp(across, std::min(360, area.width()), area.width());
    const QMargins m = layout()->contentsMargins();
    const int inner = width - m.left() - m.right();
    int height = m.top() + m.bottom() + layout()->spacing() + words_->heightForWidth(inner) + 4;
    if (auto* head = findChild<StrongBodyLabel*>(); head && !head->isHidden()) height += head->heightForWidth(inner);
    // Never below what its layout holds it to: the show would grow it past the place chosen here.
    ensurePolished();
    layout()->activate();
    height = std::min(std::max(height, minimumSizeHint().height()), area.height());
    int x = std::clamp(under.left(), area.left(), area.right() + 1 - width);
    int y = under.bottom() + 1;
    if (y + height > area.bottom() + 1) y = under.top() - height;
    y = std::clamp(y, area.top(), area.bottom() + 1 - height);
    setGeometry(x, y, width, height);
  }

 private:
  QLabel* words_;
};

}  // namespace

InfoBar::InfoBar(QWidget* parent, InfoLevel level, const QString& title, const QString& text, int duration_ms)
    : QFrame(parent), level_(level), duration_(duration_ms) {
  setObjectName(QStringLiteral("vl_info_bar"));
  setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 8, 10);
  row->setSpacing(10);
  icon_ = new QLabel(this);
  icon_->setFixedSize(18, 18);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* words = new QVBoxLayout();
  words->setSpacing(2);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  title_ = new NoticeTitle(title, this);
  title_->setObjectName(QStringLiteral("vl_info_bar_title"));
  title_->setTextFormat(Qt::PlainText);
  title_->setVisible(!title.isEmpty());
  head->addWidget(title_);
  // Never wider than the room it is given: its words are cut to it.
  line_ = new BodyLabel(QString(), this);
  line_->setObjectName(QStringLiteral("vl_info_bar_line"));
  line_->setTextFormat(Qt::PlainText);
  line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  line_->setMinimumWidth(0);
  line_->hide();
  line_->installEventFilter(this);
  head->addWidget(line_, 1);
  words->addLayout(head);
  text_ = new BodyLabel(text, this);
  text_->setObjectName(QStringLiteral("vl_info_bar_text"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setVisible(!text.isEmpty());
  words->addWidget(text_);
  row->addLayout(words, 1);
  auto* more = new ToolButton(this);
  more->setObjectName(QStringLiteral("vl_info_bar_more"));
  more->setToolButtonStyle(Qt::ToolButtonTextOnly);
  more->setText(QStringLiteral("More"));
  more->hide();
  more_ = more;
  connect(more, &QToolButton::clicked, this, [this] {
    if (compact_)
      open_words();
    else
      set_one_line(!one_line_);
  });
  row->addWidget(more, 0, Qt::AlignTop);
  auto* closer = new ToolButton(Icon::close, this);
  closer_ = closer;
  closer->setObjectName(QStringLiteral("vl_info_bar_close"));
  connect(closer, &QToolButton::clicked, this, &InfoBar::close_bar);
  row->addWidget(closer, 0, Qt::AlignTop);
  restyle();
  connect(&theme(), &Theme::changed, this, [this] { restyle(); });
  if (duration_ms >= 0) QTimer::singleShot(duration_ms, this, &InfoBar::close_bar);
}

QAbstractButton* InfoBar::more_button() const { return more_; }

bool InfoBar::headed() const { return compact_ && one_line_ && !headline_.isEmpty(); }

bool InfoBar::hasHeightForWidth() const { return headed() || QFrame::hasHeightForWidth(); }

// A headline wraps to the room left beside the icon and the buttons: the bar is as tall as its lines.
int InfoBar::heightForWidth(int width) const {
  if (!headed()) return QFrame::heightForWidth(width);
  const QMargins m = layout()->contentsMargins();
  const int gap = layout()->spacing();
  int used = m.left() + m.right() + icon_->width() + gap;
  for (const QWidget* b : std::initializer_list<const QWidget*>{more_, closer_})
    if (!b->isHidden()) used += gap + b->sizeHint().width();
  const int text = line_->heightForWidth(std::max(1, width - used));
  return m.top() + m.bottom() + std::max({text, more_->sizeHint().height(), closer_->sizeHint().height(), icon_->height()});
}

QSize InfoBar::minimumSizeHint() const {
  QSize least = QFrame::minimumSizeHint();
  if (headed()) {
    const QMargins m = layout()->contentsMargins();
    least.setHeight(m.top() + m.bottom() + std::max({line_->fontMetrics().height(), more_->sizeHint().height(),
                                                     closer_->sizeHint().height(), icon_->height()}));
  }
  return least;
}
QWidget* InfoBar::words_popup() const { return popup_; }

void InfoBar::set_headline(const QString& headline) {
  headline_ = headline;
  if (compact_) set_one_line(one_line_);
}

void InfoBar::open_words() {
  if (popup_) {
    popup_->close();
    return;
  }
  auto* words = new NoticeWords(this, title(), text(), level_colour(level_, theme().is_dark_for(this)));
  popup_ = words;
  QWidget* band = parentWidget();
  while (band && !qobject_cast<NoticeArea*>(band)) band = band->parentWidget();
  const QRect at(mapToGlobal(QPoint(0, 0)), size());
  const int across = band ? band->width() : width();
  const QPoint left = band ? band->mapToGlobal(QPoint(0, 0)) : at.topLeft();
  words->place(QRect(QPoint(left.x(), at.top()), QSize(across, at.height())), across);
  words->show();
}

void InfoBar::set_one_line(bool one_line) {
  compact_ = true;
  one_line_ = one_line;
  const bool words = !text_->text().isEmpty();
  const bool headed = one_line && !headline_.isEmpty();
  // A headline says the title itself, whole: wrapped where its cell is narrower, never cut.
  title_->setVisible(!headed && !title().isEmpty());
  line_->setWordWrap(headed);
  line_->setVisible(headed || (one_line && words));
  // A few of the line's first words at least, beside a title cut to its own least.
  line_->setMinimumWidth(one_line && words ? 8 * line_->fontMetrics().averageCharWidth() : 0);
  text_->setVisible(!one_line && words);
  layout()->setContentsMargins(one_line ? QMargins(10, 1, 4, 1) : QMargins(14, 10, 8, 10));
  static_cast<QToolButton*>(more_)->setText(one_line ? QStringLiteral("More") : QStringLiteral("Less"));
  fit_line();
  updateGeometry();
  Q_EMIT reshaped();
}

void InfoBar::fit_line() {
  if (!compact_) return;
  if (!one_line_) {
    more_->setVisible(true);
    return;
  }
  const QString full = text_->text();
  if (!headline_.isEmpty()) {
    if (line_->text() != headline_) line_->setText(headline_);
    more_->setVisible(!full.isEmpty());
    return;
  }
  const QString first = full.section(QLatin1Char('\n'), 0, 0);
  const QString shown = line_->fontMetrics().elidedText(first, Qt::ElideRight, std::max(0, line_->width()));
  if (line_->text() != shown) line_->setText(shown);
  more_->setVisible(shown != full);
}

bool InfoBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == line_ && event->type() == QEvent::Resize) fit_line();
  return false;
}

InfoBar* InfoBar::show_on(QWidget* parent, InfoLevel level, const QString& title, const QString& text,
                          int duration_ms) {
  if (!parent) return nullptr;
  QWidget* host = parent->window();
  if (NoticeArea* area = NoticeArea::of(host)) {
    auto* bar = new InfoBar(area->column_, level, title, text, duration_ms);
    bar->set_one_line(true);
    area->add(bar);
    return bar;
  }
  auto* bar = new InfoBar(host, level, title, text, duration_ms);
  InfoBarStack::of(host)->add(bar);
  bar->show();
  InfoBarStack::of(host)->layout_bars();
  return bar;
}

QList<InfoBar*> InfoBar::bars_of(QWidget* parent) {
  if (!parent) return {};
  QWidget* host = parent->window();
  if (NoticeArea* area = NoticeArea::of(host)) return area->bars();
  auto* s = host->findChild<InfoBarStack*>(QStringLiteral("vl_info_bar_stack"), Qt::FindDirectChildrenOnly);
  return s ? s->bars() : QList<InfoBar*>{};
}

QString InfoBar::title() const { return static_cast<NoticeTitle*>(title_)->words(); }
QString InfoBar::text() const { return text_->text(); }

void InfoBar::close_bar() {
  hide();
  Q_EMIT closed();
  deleteLater();
}

void InfoBar::restyle() {
  const bool dark = theme().is_dark_for(this);
  const QColor tone = level_colour(level_, dark);
  QColor ground = colours(this).surface;
  QColor tint = tone;
  tint.setAlpha(dark ? 40 : 28);
  // The text colour is named here: a window's own style sheet would otherwise paint the labels in its
  // colour, dark on a dark bar.
  setStyleSheet(QStringLiteral("QFrame#vl_info_bar { background: %1; border: 1px solid %2; border-radius: 6px; }"
                               "QFrame#vl_info_bar > QLabel { background: transparent; color: %3; }")
                    .arg(css(ground), css(tone), css(colours(this).text)));
  icon_->setPixmap(icon_pixmap(level_icon(level_), 18, tone));
}

NoticeArea::NoticeArea(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("vl_notice_area"));
  setFixedHeight(HEIGHT);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // On the window's own ground.
  viewport()->setAutoFillBackground(false);
  column_ = new QWidget(this);
  column_->setObjectName(QStringLiteral("vl_notice_column"));
  column_->setAutoFillBackground(false);
  list_ = new QVBoxLayout(column_);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(SPACING);
  alarms_ = new QGridLayout();
  alarms_->setContentsMargins(0, 0, 0, 0);
  alarms_->setSpacing(SPACING);
  list_->addLayout(alarms_);
  passing_ = new QVBoxLayout();
  passing_->setContentsMargins(0, 0, 0, 0);
  passing_->setSpacing(SPACING);
  list_->addLayout(passing_);
  list_->addStretch(1);
  setWidget(column_);
}

NoticeArea* NoticeArea::of(QWidget* window) {
  if (!window) return nullptr;
  for (NoticeArea* area : window->findChildren<NoticeArea*>())
    if (area->window() == window) return area;
  return nullptr;
}

void NoticeArea::add(InfoBar* bar) {
  order_.append(bar);
  bar->show();
  connect(bar, &InfoBar::reshaped, this, [this, shown = QPointer<InfoBar>(bar)] {
    arrange();
    // One opened for its words is brought into view once the band is laid out again.
    QTimer::singleShot(0, this, [this, shown] {
      if (shown) ensureWidgetVisible(shown, 0, 0);
    });
  });
  connect(bar, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, [this] { arrange(); }); });
  arrange();
  // The alarms head the band, and the newest passing notice sits right under them.
  QTimer::singleShot(0, this, [this] { verticalScrollBar()->setValue(0); });
}

void NoticeArea::set_folds_when_empty(bool folds) {
  folds_ = folds;
  arrange();
}

void NoticeArea::set_under_content(bool under) {
  under_ = under;
  arrange();
}

void NoticeArea::arrange() {
  if (!list_) return;
  order_.removeAll(QPointer<InfoBar>());
  QList<InfoBar*> alarms, passing;
  for (const auto& bar : order_) {
    if (bar->isHidden()) continue;  // closed, going at the next turn
    if (bar->standing())
      alarms.append(bar);
    else
      passing.prepend(bar);  // newest first
  }
  // The alarms' rows in `columns` columns: each row as tall as its tallest alarm at that width.
  const int width = std::max(1, viewport()->width());
  const auto height_in = [&](int columns) {
    const int column_width = std::max(1, (width - (columns - 1) * SPACING) / columns);
    // Side by side only where each alarm's cell holds its least: its line would be cut to nothing.
    if (columns > 1)
      for (InfoBar* bar : alarms)
        if (column_width < bar->minimumSizeHint().width()) return std::numeric_limits<int>::max();
    int height = 0;
    for (int row = 0; row * columns < alarms.size(); ++row) {
      int tallest = 0;
      for (int i = row * columns; i < std::min<int>(alarms.size(), (row + 1) * columns); ++i) {
        InfoBar* bar = alarms[i];
        const int h = bar->hasHeightForWidth() ? bar->heightForWidth(column_width) : bar->sizeHint().height();
        tallest = std::max({tallest, h, bar->minimumSizeHint().height()});
      }
      height += tallest + SPACING;
    }
    return height;
  };
  // Side by side where that makes the band lower (a headline wrapped in a narrow cell may not).
  int columns = 1;
  int rows_h = height_in(1);
  const int widest = std::max<int>(1, std::min<int>(alarms.size(), width / ALARM_WIDTH));
  for (int c = 2; c <= widest; ++c) {
    const int h = height_in(c);
    if (h < rows_h) {
      columns = c;
      rows_h = h;
    }
  }
  // Oldest first, row by row.
  for (int i = 0; i < alarms.size(); ++i) {
    int at = alarms_->indexOf(alarms[i]);
    int row = -1, column = -1, rs = 0, cs = 0;
    if (at >= 0) alarms_->getItemPosition(at, &row, &column, &rs, &cs);
    if (row == i / columns && column == i % columns) continue;
    if (at >= 0) alarms_->removeWidget(alarms[i]);
    passing_->removeWidget(alarms[i]);
    alarms_->addWidget(alarms[i], i / columns, i % columns);
  }
  for (int c = 0; c < alarms_->columnCount(); ++c) alarms_->setColumnStretch(c, c < columns ? 1 : 0);
  for (int i = 0; i < passing.size(); ++i) {
    if (passing_->indexOf(passing[i]) == i) continue;
    passing_->removeWidget(passing[i]);
    passing_->insertWidget(i, passing[i]);
  }
  // The alarms' rows stay in view at the band's least height. Room for the newest passing notice's
  // line is asked for under them, and given where the window has it.
  // As the grid itself lays them out, where it asks for more than the estimate.
  const int laid = alarms.isEmpty() ? 0
                   : alarms_->hasHeightForWidth() ? alarms_->totalHeightForWidth(width)
                                                   : alarms_->totalSizeHint().height();
  const int rows_height = std::max(rows_h, alarms.isEmpty() ? 0 : laid + SPACING);
  // Under a window's content the holder bounds the band; elsewhere the band is part of the floor.
  const int least = std::max(HEIGHT, under_ ? rows_height : std::min(rows_height, ALARM_ROOM));
  const int most = std::max(least, rows_height > 0 ? rows_height + HEIGHT : HEIGHT);
  const bool shown = !folds_ || !alarms.isEmpty() || !passing.isEmpty();
  // Over the window's content, the pointer keeps what it rests on where it is: the band takes its new
  // height once the pointer leaves the window or comes onto the band. A band under the content moves
  // nothing above it.
  held_ = !folds_ && !under_ && pointer_rests() && (least != minimumHeight() || most != maximumHeight());
  if (held_) {
    watch_pointer();
    // Meanwhile the newest alarm is brought into the band's view.
    if (!alarms.isEmpty())
      QTimer::singleShot(0, this, [this, newest = QPointer<InfoBar>(alarms.last())] {
        if (newest) ensureWidgetVisible(newest, 0, 0);
      });
    return;
  }
  if (shown != isVisibleTo(parentWidget())) setVisible(shown);
  if (minimumHeight() != least) setMinimumHeight(least);
  if (maximumHeight() != most) setMaximumHeight(most);
  if (hint_ != most) {
    hint_ = most;
    updateGeometry();
  }
}

bool NoticeArea::pointer_rests() const {
  const QWidget* w = window();
  return w && w != this && w->isVisible() && w->underMouse() && !underMouse();
}

void NoticeArea::watch_pointer() {
  if (watching_) return;
  watching_ = true;
  window()->installEventFilter(this);
  installEventFilter(this);
}

bool NoticeArea::eventFilter(QObject* watched, QEvent* event) {
  const bool left = watched == window() && (event->type() == QEvent::Leave || event->type() == QEvent::Hide);
  const bool onto = watched == this && event->type() == QEvent::Enter;
  if (held_ && (left || onto)) QTimer::singleShot(0, this, [this] { arrange(); });
  return QScrollArea::eventFilter(watched, event);
}

QSize NoticeArea::sizeHint() const {
  QSize hint = QScrollArea::sizeHint();
  hint.setHeight(std::max(hint_, minimumHeight()));
  return hint;
}

bool NoticeArea::viewportEvent(QEvent* event) {
  const bool handled = QScrollArea::viewportEvent(event);
  // Opened alarms wrap their words to the band's width, and a new width may set alarms side by side.
  if (event->type() == QEvent::Resize) arrange();
  return handled;
}

QList<InfoBar*> NoticeArea::bars() const {
  QList<InfoBar*> out;
  QList<InfoBar*> alarms;
  for (int i = 0; i < alarms_->count(); ++i)
    if (auto* bar = qobject_cast<InfoBar*>(alarms_->itemAt(i)->widget())) alarms.append(bar);
  // Oldest first, as they were raised.
  std::stable_sort(alarms.begin(), alarms.end(), [this](InfoBar* a, InfoBar* b) {
    return order_.indexOf(QPointer<InfoBar>(a)) < order_.indexOf(QPointer<InfoBar>(b));
  });
  out << alarms;
  for (int i = 0; i < passing_->count(); ++i)
    if (auto* bar = qobject_cast<InfoBar*>(passing_->itemAt(i)->widget())) out.append(bar);
  return out;
}

NoticeHost::NoticeHost(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setObjectName(QStringLiteral("vl_notice_host"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  clip_ = new QWidget(this);
  clip_->setObjectName(QStringLiteral("vl_notice_host_clip"));
  content_->setParent(clip_);
  content_->show();
  band_ = new NoticeArea(this);
  band_->set_under_content(true);
  // The content's own changes of size come to its parent, which has no layout of its own.
  clip_->installEventFilter(this);
  band_->installEventFilter(this);
}

int NoticeHost::content_least() const {
  const QSizePolicy policy = content_->sizePolicy();
  int least = content_->minimumHeight();
  if (policy.verticalPolicy() != QSizePolicy::Ignored) least = std::max(least, content_->minimumSizeHint().height());
  return least;
}

QSize NoticeHost::minimumSizeHint() const {
  const QSize content = content_->minimumSizeHint().expandedTo(content_->minimumSize());
  const int least = content_least();
  // The alarms' rows as far as the screen has room under the window's top: a window at its floor
  // grows down for them (nothing on it moves), never past the screen; past that they take the
  // content's lowest strip.
  int band = NoticeArea::HEIGHT;
  const QWidget* w = window();
  const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (w != this && screen && band_->isVisibleTo(this)) {
    const QRect area = screen->availableGeometry();
    const int frame_below = w->frameGeometry().bottom() - w->geometry().bottom();
    // What the window has besides this host, read while the host lies wholly inside it (a window
    // sized below its floor lays the host out past its bottom edge).
    if (height() > 0 && y() >= 0 && geometry().bottom() < w->height()) chrome_ = w->height() - height();
    // Within the room a window may take on that screen too (its frame's allowance kept).
    const auto usable = available_size(w);
    const int most = usable ? usable->height() : area.height();
    const int room = std::min(area.bottom() + 1 - frame_below - w->geometry().top(), most) - chrome_ - least;
    band = std::clamp(band_->minimumHeight(), NoticeArea::HEIGHT, std::max(NoticeArea::HEIGHT, room));
  }
  return QSize(std::max(content.width(), band_->minimumSizeHint().width()), least + band);
}

QSize NoticeHost::sizeHint() const {
  const QSize content = content_->sizeHint().expandedTo(content_->minimumSize());
  return QSize(content.width(), content.height() + band_->sizeHint().height());
}

bool NoticeHost::pointer_on_content() const {
  const QWidget* w = window();
  return w && w != this && w->isVisible() && w->underMouse() && !band_->underMouse();
}

void NoticeHost::place() {
  if (placing_) return;
  placing_ = true;
  const QSize now = size();
  const int least = content_least();
  int band_h = 0;
  if (band_->isVisibleTo(this)) {
    const int lo = band_->minimumHeight();
    const int hi = std::max(lo, std::min(band_->maximumHeight(), band_->sizeHint().height()));
    band_h = std::clamp(now.height() - least, lo, hi);
    // Never more than half the window's room past what the content leaves: further alarms scroll.
    band_h = std::min(band_h, std::max({now.height() - least, now.height() / 2, NoticeArea::HEIGHT}));
    band_h = std::min(band_h, now.height());
  }
  const int room = now.height() - band_h;
  int content_h = std::max(room, least);
  // The band's change is held, and a window growing down for it; a new width is the trader's doing.
  held_ = now.width() == placed_.width() && content_->height() > 0 && content_->height() != content_h &&
          pointer_on_content();
  if (held_) {
    content_h = content_->height();
    if (!watching_ && window() != this) {
      watching_ = true;
      window()->installEventFilter(this);
    }
  }
  clip_->setGeometry(0, 0, now.width(), room);
  content_->setGeometry(0, 0, now.width(), content_h);
  band_->setGeometry(0, room, now.width(), band_h);
  placed_ = now;
  placing_ = false;
}

bool NoticeHost::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  } else if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
    place();
  }
  return handled;
}

bool NoticeHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == clip_ && event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  const bool left = watched == window() && (event->type() == QEvent::Leave || event->type() == QEvent::Hide);
  const bool onto = watched == band_ && event->type() == QEvent::Enter;
  if (held_ && (left || onto)) QTimer::singleShot(0, this, [this] { place(); });
  return QWidget::eventFilter(watched, event);
}

ProgressTip::ProgressTip(const QString& title, const QString& content, QWidget* parent)
    : QFrame(parent ? parent->window() : nullptr) {
  setObjectName(QStringLiteral("vl_progress_tip"));
  setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 10, 14, 12);
  column->setSpacing(4);
  title_ = new StrongBodyLabel(title, this);
  title_->setTextFormat(Qt::PlainText);
  content_ = new CaptionLabel(content, this);
  content_->setTextFormat(Qt::PlainText);
  content_->setWordWrap(true);
  auto* bar = new QProgressBar(this);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(3);
  busy_ = bar;
  column->addWidget(title_);
  column->addWidget(content_);
  column->addWidget(bar);
  setFixedWidth(300);
  restyle();
  connect(&theme(), &Theme::changed, this, [this] { restyle(); });
  if (parentWidget()) {
    parentWidget()->installEventFilter(this);
    place();
    show();
    raise();
  }
}

QString ProgressTip::title() const { return title_->text(); }
QString ProgressTip::content() const { return content_->text(); }

void ProgressTip::set_content(const QString& text) { content_->setText(text); }

void ProgressTip::set_done(const QString& text) {
  if (done_) return;
  done_ = true;
  content_->setText(text);
  busy_->hide();
  QTimer::singleShot(DONE_LINGER_MS, this, [this] {
    hide();
    deleteLater();
  });
}

void ProgressTip::place() {
  adjustSize();
  if (QWidget* host = parentWidget()) move(host->width() - width() - 24, 24);
}

bool ProgressTip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return false;
}

void ProgressTip::restyle() {
  const KitColours c = colours(this);
  setStyleSheet(QStringLiteral("QFrame#vl_progress_tip { background: %1; border: 1px solid %2; border-radius: 6px; }"
                               "QProgressBar { background: transparent; border: none; }"
                               "QProgressBar::chunk { background: %3; }")
                    .arg(css(c.surface), css(c.border), css(theme().accent())));
}

}  // namespace velmora::ui::kit
