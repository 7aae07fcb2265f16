#pragma once

// What a tool window shows, measured as the trader sees it: the inputs a notice lies over, and the
// order buttons that are cut or overlap. Each finding is one line naming the widgets; none is empty.

#include "ui/kit/input_guard.h"
#include "ui/kit/notices.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QWidget>
#include <QWindow>

#include <vector>

namespace velmora::ui_test {

inline QRect in_window(const QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

inline bool inside_notices(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget())
    if (qobject_cast<const ui::kit::InfoBar*>(p) || qobject_cast<const ui::kit::NoticeArea*>(p)) return true;
  return false;
}

inline QString name_of(const QWidget* w) {
  const QString text =
      qobject_cast<const QAbstractButton*>(w) ? static_cast<const QAbstractButton*>(w)->text() : QString();
  return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char('#') + w->objectName() +
         (text.isEmpty() ? QString() : QStringLiteral("'") + text + QLatin1Char('\''));
}

inline bool is_viewport(const QWidget* w) {
  const auto* area = w->parentWidget() ? qobject_cast<const QScrollArea*>(w->parentWidget()) : nullptr;
  return area && area->viewport() == w;
}

// The part of `w` on screen: its rectangle clipped by every widget it is drawn in.
inline QRect shown_part(const QWidget* w) {
  QRect shown = in_window(w);
  for (const QWidget* p = w->parentWidget(); p && !shown.isEmpty(); p = p->parentWidget()) {
    shown &= in_window(p);
    if (p->isWindow()) break;
  }
  return shown;
}

inline bool scrolls(const QWidget* w) {
  for (const QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget())
    if (is_viewport(p)) return true;
  return false;
}

// Inputs and buttons of `window` on screen that a notice of the window lies over.
inline QStringList inputs_under_notices(QWidget* window) {
  QStringList out;
  const auto bars = ui::kit::InfoBar::bars_of(window);
  for (QWidget* w : window->findChildren<QWidget*>()) {
    const bool input = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                       qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                       qobject_cast<QAbstractItemView*>(w);
    if (!input || !w->isVisible() || w->window() != window || inside_notices(w)) continue;
    const QRect at = shown_part(w);
    if (at.isEmpty()) continue;
    for (auto* bar : bars) {
      if (!bar->isVisible()) continue;
      if (shown_part(bar).intersects(at)) out << name_of(w) + QStringLiteral(" under ") + bar->title();
    }
  }
  return out;
}

// Order buttons of `window` on screen that are cut (narrower or lower than their words, or clipped by
// what they are drawn in) or that overlap another. A row a scroll area holds partly out of sight is
// the area's to scroll; across, it is cut like any other.
inline QStringList order_buttons_not_whole(QWidget* window) {
  QStringList out;
  QList<QRect> seen;
  QStringList names;
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    if (!ui::kit::is_one_press(b) || !b->isVisible() || b->window() != window) continue;
    const QRect at = in_window(b);
    const QRect shown = shown_part(b);
    if (shown.isEmpty()) continue;
    // Room for its words: a button narrower or lower than them shows them cut.
    const QSize need(b->fontMetrics().horizontalAdvance(b->text()) + 4, b->fontMetrics().height());
    if (b->width() < need.width() || b->height() < need.height())
      out << name_of(b) + QStringLiteral(" squeezed to %1x%2").arg(b->width()).arg(b->height());
    else if (shown.width() != at.width() || (!scrolls(b) && shown.height() != at.height()))
      out << name_of(b) + QStringLiteral(" cut at the edge");
    for (int i = 0; i < seen.size(); ++i)
      if (seen[i].intersects(shown)) out << name_of(b) + QStringLiteral(" over ") + names[i];
    seen << shown;
    names << name_of(b);
  }
  return out;
}

// Whether `bar` is wholly in view in its band, or once the band is scrolled to it (a band at its
// bound scrolls what it cannot hold); the band is scrolled back to its top after.
inline bool whole_or_a_scroll_away(ui::kit::NoticeArea* band, QWidget* bar) {
  if (shown_part(bar) == in_window(bar)) return true;
  band->ensureWidgetVisible(bar, 0, 0);
  QCoreApplication::processEvents();
  const bool whole = shown_part(bar) == in_window(bar);
  band->ensureWidgetVisible(band->widget(), 0, 0);
  band->verticalScrollBar()->setValue(0);
  QCoreApplication::processEvents();
  return whole;
}

// Standing alarms of `window` not wholly in view as the band stands now, unscrolled: each named with
// how much of it shows.
inline QStringList alarms_out_of_view(QWidget* window) {
  QStringList out;
  for (auto* bar : ui::kit::InfoBar::bars_of(window)) {
    if (!bar->standing() || bar->isHidden()) continue;
    if (shown_part(bar) != in_window(bar))
      out << bar->title() + QStringLiteral(" %1 of %2 px shown").arg(shown_part(bar).height()).arg(bar->height());
  }
  return out;
}

// Standing alarms of `window` whose line does not say, whole and in view on the window and its screen,
// what happened, to which contract on which account: each named with what is wrong. An alarm with no
// headline (its line is its title and cut words) counts as one.
inline QStringList alarm_lines_not_whole(QWidget* window) {
  QStringList out;
  const QRect screen = window->screen()->availableGeometry();
  for (auto* bar : ui::kit::InfoBar::bars_of(window)) {
    if (!bar->standing() || bar->isHidden()) continue;
    const QString name = bar->title() + QStringLiteral(" (") + bar->headline() + QLatin1Char(')');
    auto* line = bar->findChild<QLabel*>(QStringLiteral("vl_info_bar_line"));
    if (bar->headline().isEmpty() || !line) {
      out << name + QStringLiteral(" has no line naming its contract");
      continue;
    }
    if (!line->isVisible() || line->text() != bar->headline())
      out << name + QStringLiteral(" shows '") + line->text() + QLatin1Char('\'');
    else if (shown_part(line) != in_window(line))
      out << name + QStringLiteral(" %1 of %2 px in view").arg(shown_part(line).height()).arg(line->height());
    else if (line->height() < line->heightForWidth(line->width()))
      out << name + QStringLiteral(" cut to %1 of %2 px").arg(line->height()).arg(line->heightForWidth(line->width()));
    else if (!screen.contains(QRect(line->mapToGlobal(QPoint(0, 0)), line->size())))
      out << name + QStringLiteral(" past the screen");
  }
  return out;
}

// The pointer off every window, so no band waits for it to leave before it grows.
inline void pointer_away() {
  QCursor::setPos(QPoint(-10000, -10000));
  QCoreApplication::processEvents();
}

// The sizes a 1366 x 768 screen under a 40-px task bar lets a window take, from its floor (asked for
// far below it) to all of the program's room there, and one of a taller screen.
inline std::vector<QSize> laptop_sizes() {
  return {QSize(1, 1), QSize(1000, 640), QSize(1366, 680), QSize(1600, 900)};
}

// The room a window's client area has on a 1366 x 768 screen: less a 40-px task bar and a 30-px
// title bar.
inline QSize laptop_room() { return QSize(1366, 768 - 40 - 30); }

// Sized as a bare window system sizes it, maximised or not, with no window manager to hold it to
// its minimum (the window's own resize is held there by Qt).
inline void force_size(QWidget* window, QSize size) {
  window->windowHandle()->resize(size);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

// Of `buttons`, those not wholly in sight in their window: hidden, scrolled away or cut by what they
// are drawn in.
inline QStringList out_of_sight(const QList<QAbstractButton*>& buttons) {
  QStringList out;
  for (QAbstractButton* b : buttons) {
    if (!b) continue;
    if (!b->isVisible())
      out << name_of(b) + QStringLiteral(" hidden");
    else if (shown_part(b) != in_window(b))
      out << name_of(b) + QStringLiteral(" not wholly in sight");
  }
  return out;
}

}  // namespace velmora::ui_test
